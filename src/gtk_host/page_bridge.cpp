#include "gtk_host/page_bridge.h"

#include <nlohmann/json.hpp>

#include <fmt/format.h>

#include <algorithm>
#include <cstdint>
#include <span>

#include "context/shell_names.h"
#include "core/base64.h"
#include "json/value.h"
#include "json/encode.h"

namespace qm::gtk_host {

namespace {

// The bridge. `@LABELS@` and the names are spliced in as JSON string literals. It captures everything it
// relies on (the way to its channel, JSON.stringify, the random source) before page code runs, and defines
// its two globals as read-only properties so that later page code cannot swap them.
//
// A call goes to the channel as the text of a cancelable event dispatched on the window, which the channel
// cancels as it takes it. Which of the two scripts WebKit runs first is not said: calls made before the
// channel listens wait, in order, until its ready event.
//
// Call numbers count from 1 per page load; the host drops the replies of an earlier page. Callback ids
// are random 32-bit numbers, unique among the live callbacks. The bridge remembers which callback an
// event listener was registered with (the result of "plugin:event|listen" is its event id), so that the
// event bridge can drop the page-side handler of a listener by event name and event id.
constexpr std::string_view kBridgeTemplate = R"JS((function () {
  "use strict";
  var internalsName = @INTERNALS@;
  var eventsName = @EVENTS@;
  if (Object.prototype.hasOwnProperty.call(window, internalsName)) return;
  var dispatch = window.dispatchEvent.bind(window);
  var CallEvent = CustomEvent;
  var waiting = [];
  function deliver(text) {
    return !dispatch(new CallEvent(@CALL_EVENT@, { detail: text, cancelable: true }));
  }
  window.addEventListener(@READY_EVENT@, function () {
    while (waiting.length > 0 && deliver(waiting[0])) waiting.shift();
  }, true);
  function post(text) {
    if (waiting.length > 0 || !deliver(text)) waiting.push(text);
  }
  var stringify = JSON.stringify;
  var randomValues = crypto.getRandomValues.bind(crypto);

  var callbacks = new Map();
  var calls = new Map();
  var listeners = new Map();
  var nextCall = 1;

  function transformCallback(callback, once) {
    var id;
    do {
      id = randomValues(new Uint32Array(1))[0];
    } while (id === 0 || callbacks.has(id));
    callbacks.set(id, { fn: callback, once: once === true });
    return id;
  }

  function unregisterCallback(id) {
    callbacks.delete(id);
  }

  function runCallback(id, argument) {
    var entry = callbacks.get(id);
    if (!entry) return;
    if (entry.once) callbacks.delete(id);
    if (typeof entry.fn === "function") entry.fn(argument);
  }

  function rawBody(args) {
    if (args instanceof ArrayBuffer) return new Uint8Array(args);
    if (ArrayBuffer.isView(args)) return new Uint8Array(args.buffer, args.byteOffset, args.byteLength);
    if (Array.isArray(args)) return Uint8Array.from(args);
    return null;
  }

  function toBase64(bytes) {
    var parts = [];
    for (var i = 0; i < bytes.length; i += 0x8000) {
      parts.push(String.fromCharCode.apply(null, bytes.subarray(i, i + 0x8000)));
    }
    return btoa(parts.join(""));
  }

  function fromBase64(text) {
    var binary = atob(text);
    var bytes = new Uint8Array(binary.length);
    for (var i = 0; i < binary.length; ++i) bytes[i] = binary.charCodeAt(i);
    return bytes.buffer;
  }

  function headerList(headers) {
    if (headers === undefined || headers === null) return [];
    var pairs;
    if (typeof Headers !== "undefined" && headers instanceof Headers) pairs = Array.from(headers.entries());
    else if (Array.isArray(headers)) pairs = headers;
    else pairs = Object.entries(headers);
    return pairs.map(function (pair) { return [String(pair[0]), String(pair[1])]; });
  }

  function invoke(cmd, args, options) {
    if (args === undefined) args = {};
    return new Promise(function (resolve, reject) {
      var id = nextCall++;
      var message = { id: id, cmd: String(cmd), headers: headerList(options && options.headers) };
      var bytes = rawBody(args);
      if (bytes) message.bodyBase64 = toBase64(bytes);
      else message.args = args;
      var text;
      try {
        text = stringify(message);
      } catch (error) {
        reject(error);
        return;
      }
      calls.set(id, { resolve: resolve, reject: reject, cmd: message.cmd, args: args });
      try {
        post(text);
      } catch (error) {
        calls.delete(id);
        reject(error);
      }
    });
  }

  function rememberListener(call, result) {
    if (call.cmd !== "plugin:event|listen" || typeof result !== "number") return;
    var args = call.args;
    if (!args || typeof args.event !== "string" || typeof args.handler !== "number") return;
    var byId = listeners.get(args.event);
    if (!byId) listeners.set(args.event, byId = new Map());
    byId.set(result, args.handler);
  }

  // The bytes of a long raw reply that come before its settle, decoded as they come.
  var parts = new Map();

  function settlePart(id, text) {
    if (!calls.has(id)) return;
    var list = parts.get(id);
    if (!list) parts.set(id, list = []);
    list.push(fromBase64(text));
  }

  function joined(buffers) {
    var size = 0;
    for (var i = 0; i < buffers.length; ++i) size += buffers[i].byteLength;
    var bytes = new Uint8Array(size);
    for (var j = 0, at = 0; j < buffers.length; at += buffers[j].byteLength, ++j) {
      bytes.set(new Uint8Array(buffers[j]), at);
    }
    return bytes.buffer;
  }

  // What the host evaluates: outcome 0 resolves with a JSON value, 1 with raw bytes given in Base64 (after
  // the parts settlePart gave, if any), 2 rejects with the rejection value.
  function settle(id, outcome, value) {
    var call = calls.get(id);
    var before = parts.get(id);
    parts.delete(id);
    if (!call) return;
    calls.delete(id);
    if (outcome === 0) {
      rememberListener(call, value);
      call.resolve(value);
    } else if (outcome === 1) {
      call.resolve(before ? joined(before.concat([fromBase64(value)])) : fromBase64(value));
    } else {
      call.reject(value);
    }
  }

  function unregisterListener(event, eventId) {
    var byId = listeners.get(event);
    if (!byId) return;
    var handler = byId.get(eventId);
    byId.delete(eventId);
    if (byId.size === 0) listeners.delete(event);
    if (handler !== undefined) unregisterCallback(handler);
  }

  function convertFileSrc(filePath, protocol) {
    if (protocol === undefined) protocol = "asset";
    return protocol + "://localhost/" + encodeURIComponent(filePath);
  }

  var internals = {
    invoke: invoke,
    transformCallback: transformCallback,
    unregisterCallback: unregisterCallback,
    runCallback: runCallback,
    convertFileSrc: convertFileSrc,
    metadata: {
      currentWindow: { label: @WINDOW@ },
      currentWebview: { windowLabel: @WINDOW@, label: @WEBVIEW@ }
    },
    plugins: { path: { sep: "/", delimiter: ":" } }
  };
  Object.defineProperty(internals, "settle", { value: settle });
  Object.defineProperty(internals, "settlePart", { value: settlePart });
  Object.defineProperty(window, internalsName, { value: internals, enumerable: true });
  Object.defineProperty(window, eventsName, {
    value: Object.freeze({ unregisterListener: unregisterListener }),
    enumerable: true
  });
  // Pages ask this marker whether they run inside the shell.
  Object.defineProperty(window, @MARKER@, { value: true, enumerable: true });
})();
)JS";

// The channel, in the bridge's own world of the top frame: the only script that reaches the host's message
// handler. It takes from the window's call events only texts, so that what it posts is what the bridge
// made of the call, and keeps them from the page's own listeners.
constexpr std::string_view kChannelTemplate = R"JS((function () {
  "use strict";
  if (location.protocol + "//" + location.host !== @ORIGIN@) return;
  var handlers = window.webkit && window.webkit.messageHandlers;
  var channel = handlers && handlers[@HANDLER@];
  if (!channel) return;
  var post = channel.postMessage.bind(channel);
  window.addEventListener(@CALL_EVENT@, function (event) {
    if (typeof event.detail !== "string") return;
    event.stopImmediatePropagation();
    event.preventDefault();
    post(event.detail);
  }, true);
  window.dispatchEvent(new CustomEvent(@READY_EVENT@));
})();
)JS";

// The events by which the bridge hands its calls to the channel, and the channel says it listens.
constexpr std::string_view kCallEvent = "quiremark-page-bridge-call";
constexpr std::string_view kReadyEvent = "quiremark-page-bridge-ready";

// A JavaScript string literal: the JSON text of the string.
std::string js_string(std::string_view text) { return json::encode_json_text(std::string(text)); }

void replace_all(std::string& text, std::string_view from, const std::string& to) {
  for (std::size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size())) {
    text.replace(at, from.size(), to);
  }
}

// Where the host's scripts reach the bridge: a page without it (a foreign page, a load in progress)
// ignores them.
constexpr std::string_view kBridgeRef = "window.__" QM_SHELL_NAME_UPPER "_INTERNALS__";

}  // namespace

std::string page_bridge_script(std::string_view window_label, std::string_view webview_label) {
  std::string script(kBridgeTemplate);
  replace_all(script, "@INTERNALS@", js_string(context::shell_names::kInternalsBridge));
  replace_all(script, "@EVENTS@", js_string(context::shell_names::kEventPluginBridge));
  replace_all(script, "@CALL_EVENT@", js_string(kCallEvent));
  replace_all(script, "@READY_EVENT@", js_string(kReadyEvent));
  replace_all(script, "@MARKER@", js_string(context::shell_names::kInsideShellMarker));
  replace_all(script, "@WINDOW@", js_string(window_label));
  replace_all(script, "@WEBVIEW@", js_string(webview_label));
  return script;
}

std::string page_channel_script(std::string_view app_origin) {
  std::string script(kChannelTemplate);
  replace_all(script, "@ORIGIN@", js_string(app_origin));
  replace_all(script, "@HANDLER@", js_string(kIpcHandler));
  replace_all(script, "@CALL_EVENT@", js_string(kCallEvent));
  replace_all(script, "@READY_EVENT@", js_string(kReadyEvent));
  return script;
}

std::optional<PageCall> parse_page_call(std::string_view message, std::string& problem) {
  nlohmann::json value;
  try {
    value = json::parse_json(message);
  } catch (const std::exception& e) {
    problem = fmt::format("the message is not JSON: {}", e.what());
    return std::nullopt;
  }
  if (!value.is_object()) {
    problem = "the message is not a JSON object";
    return std::nullopt;
  }
  const auto id = value.find("id");
  if (id == value.end() || !id->is_number_unsigned()) {
    problem = "the message has no call number";
    return std::nullopt;
  }
  PageCall call;
  call.id = id->get<std::uint64_t>();
  problem.clear();

  const auto cmd = value.find("cmd");
  if (cmd == value.end() || !cmd->is_string()) {
    problem = "\"cmd\" must be a string";
    return call;
  }
  call.cmd = cmd->get<std::string>();

  if (const auto headers = value.find("headers"); headers != value.end() && !headers->is_null()) {
    if (!headers->is_array()) {
      problem = "\"headers\" must be a list of [name, value] pairs";
      return call;
    }
    for (const auto& pair : *headers) {
      if (!pair.is_array() || pair.size() != 2 || !pair[0].is_string() || !pair[1].is_string()) {
        problem = "\"headers\" must be a list of [name, value] pairs";
        return call;
      }
      call.headers.emplace_back(pair[0].get<std::string>(), pair[1].get<std::string>());
    }
  }

  if (const auto body = value.find("bodyBase64"); body != value.end()) {
    std::optional<shell::Bytes> bytes;
    if (body->is_string()) bytes = base64_decode(body->get<std::string>());
    if (!bytes) {
      problem = "\"bodyBase64\" is not valid Base64";
      return call;
    }
    call.body = std::move(*bytes);
  } else if (const auto args = value.find("args"); args != value.end()) {
    call.body = *args;
  } else {
    call.body = nlohmann::json::object();
  }
  return call;
}

PageScriptParts settle_script_parts(std::uint64_t id, std::string_view cmd, const shell::Reply& given,
                                    std::size_t part_symbols) {
  const std::optional<shell::Reply> replaced = shell::non_utf8_reply_replacement(cmd, given);
  const shell::Reply& reply = replaced ? *replaced : given;
  // The script is written into one buffer sized up front: a reply of raw bytes may be hundreds of
  // megabytes, and its Base64 goes straight into the script as string literals (it needs no escaping).
  const auto* bytes = std::get_if<shell::OkBytes>(&reply);
  const auto* ok = std::get_if<shell::OkJson>(&reply);
  const int outcome = ok != nullptr ? 0 : bytes != nullptr ? 1 : 2;
  const std::string head = fmt::format("(function (b) {{ if (b && b.settle) b.settle({}, {}, ", id, outcome);
  const std::string part_head = fmt::format("(function (b) {{ if (b && b.settlePart) b.settlePart({}, ", id);
  const std::string tail = fmt::format("); }})({});", kBridgeRef);
  const std::string rejection = ok == nullptr && bytes == nullptr ? shell::rejection_json(reply) : std::string();
  // The bytes before the last part, a whole number of Base64 groups in each part.
  const std::size_t part_bytes = std::max<std::size_t>(part_symbols / 4, 1) * 3;
  const std::size_t leading_parts =
      bytes != nullptr && !bytes->bytes.empty() ? (bytes->bytes.size() - 1) / part_bytes : 0;
  const std::size_t value_size = ok != nullptr      ? ok->json.size()
                                 : bytes != nullptr ? base64_encoded_size(bytes->bytes.size()) + 2 * (leading_parts + 1)
                                                    : rejection.size();
  PageScriptParts out;
  std::string& script = out.text;
  script.reserve(leading_parts * (part_head.size() + tail.size()) + head.size() + value_size + tail.size());
  const auto append_base64 = [&](std::span<const std::uint8_t> piece) {
    script += '"';
    const std::size_t at = script.size();
    script.resize(at + base64_encoded_size(piece.size()));
    base64_encode_into(piece, std::span(script).subspan(at));
    script += '"';
  };
  for (std::size_t i = 0; i < leading_parts; ++i) {
    script += part_head;
    append_base64(std::span(bytes->bytes).subspan(i * part_bytes, part_bytes));
    script += tail;
    out.ends.push_back(script.size());
  }
  script += head;
  if (ok != nullptr) {
    script += ok->json;
  } else if (bytes != nullptr) {
    append_base64(std::span(bytes->bytes).subspan(leading_parts * part_bytes));
  } else {
    script += rejection;
  }
  script += tail;
  out.ends.push_back(script.size());
  return out;
}

std::string settle_script(std::uint64_t id, std::string_view cmd, const shell::Reply& reply) {
  return settle_script_parts(id, cmd, reply, SIZE_MAX).text;
}

std::string page_callback_script(std::uint64_t callback_id, const shell::OkJson& argument) {
  const std::optional<std::string> mended = shell::mended_utf8_json(argument, "a page callback's argument");
  return fmt::format("(function (b) {{ if (b && b.runCallback) b.runCallback({}, {}); }})({});", callback_id,
                     mended ? *mended : argument.json, kBridgeRef);
}

}  // namespace qm::gtk_host
