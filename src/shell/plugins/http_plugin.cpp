/*
 * Lets the page run HTTP requests as numbered resources that it drives step by step. A request is
 * checked against the scope and parked unsent; sending it starts a worker, and when the response
 * head arrives the request's resource gives way to one for the body, read chunk by chunk. Both
 * resources point to the same transfer, so cancelling through either stops it. The callbacks may
 * run on a worker thread and hold the App only weakly.
 */
#include "shell/plugins/http_plugin.h"

#include <fmt/format.h>

#include "context/command_authority.h"
#include "core/url.h"
#include "core/ascii.h"
#include "json/command_args.h"
#include "json/encode.h"
#include "shell/app.h"
#include "shell/context_config.h"
#include "shell/invoke.h"
#include "shell/plugins/http_transfer.h"

namespace qm::shell {
namespace {

// Either flag being true makes request_spec refuse the request; neither value is passed on to the
// transfer.
struct DangerSettings {
  bool accept_invalid_certs = false;
  bool accept_invalid_hostnames = false;
};

// The page's request as decoded, still unchecked; request_spec turns it into what the transfer
// runs.
struct ClientConfig {
  std::string method;
  std::string url;
  std::vector<std::pair<std::string, std::string>> headers;
  std::optional<std::vector<std::uint8_t>> data;
  std::optional<std::uint32_t> max_redirections;
  std::optional<std::uint64_t> connect_timeout;
  std::optional<nlohmann::json> proxy;
  std::optional<DangerSettings> danger;
};

constexpr auto describe_record(json::RecordTag<DangerSettings>) {
  using namespace json;
  return record<DangerSettings>("DangerousSettings", Unknown::ignore,
                                member_default("acceptInvalidCerts", &DangerSettings::accept_invalid_certs),
                                member_default("acceptInvalidHostnames", &DangerSettings::accept_invalid_hostnames));
}

constexpr auto describe_record(json::RecordTag<ClientConfig>) {
  using namespace json;
  return record<ClientConfig>("ClientConfig", Unknown::ignore, member("method", &ClientConfig::method),
                              member("url", &ClientConfig::url), member_default("headers", &ClientConfig::headers),
                              member("data", &ClientConfig::data),
                              member("maxRedirections", &ClientConfig::max_redirections),
                              member("connectTimeout", &ClientConfig::connect_timeout),
                              member("proxy", &ClientConfig::proxy), member("danger", &ClientConfig::danger));
}

bool is_token_char(char c) {
  if (is_ascii_alnum(c)) return true;
  return std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
}

// Used for methods and header names: X-Id passes, while an empty text or X Id fails.
bool is_token(std::string_view s) { return !s.empty() && std::ranges::all_of(s, is_token_char); }

bool is_header_value(std::string_view s) {
  // CR, LF or NUL in a value could end the header line early. The explicit length 3 is needed
  // because a view built from the literal alone would stop at the NUL.
  return s.find_first_of(std::string_view("\r\n\0", 3)) == std::string_view::npos;
}

// A request that waits to be sent or for its response head. close cancels in either state, while
// destruction cancels only an unsent one.
class FetchRequest final : public Resource {
 public:
  explicit FetchRequest(std::shared_ptr<HttpTransfer> transfer) : transfer(std::move(transfer)) {}
  // A sent request hands its transfer over to the response body; dropping the request then stops nothing.
  ~FetchRequest() override {
    if (!sent) transfer->cancel();
  }
  void close() override { transfer->cancel(); }

  std::shared_ptr<HttpTransfer> transfer;
  std::atomic<bool> sent{false};
};

// Keeps the transfer reachable once the head is out. Unlike with FetchRequest, destruction cancels
// unconditionally, which also frees a worker blocked on a full buffer.
class FetchBody final : public Resource {
 public:
  explicit FetchBody(std::shared_ptr<HttpTransfer> transfer) : transfer(std::move(transfer)) {}
  ~FetchBody() override { transfer->cancel(); }
  void close() override { transfer->cancel(); }

  std::shared_ptr<HttpTransfer> transfer;
};

// Validates the page's request and turns it into what the transfer runs.
HttpRequestSpec request_spec(App& app, const InvokeRequest& request, ClientConfig config) {
  // An unparsable URL, another scheme and a missing authority all end in the same refusal; the
  // order of the tests keeps an empty url or null authority from being dereferenced.
  const std::optional<Url> url = parse_url(config.url);
  const context::CommandAuthority* authority = app.config().command_authority.get();
  const bool in_scope = url && (url->scheme == "http" || url->scheme == "https") && authority != nullptr &&
                        context::url_in_scope(*authority, matched_commands(*authority, request), kHttpPluginName, *url);
  if (!in_scope) throw TextRejection("url not allowed on the configured scope: " + config.url);
  // Certificate and host-name checks stay on whatever the page asks.
  if (config.danger && (config.danger->accept_invalid_certs || config.danger->accept_invalid_hostnames)) {
    throw TextRejection("danger settings are not allowed: certificate and host name checks cannot be turned off");
  }
  if (!is_token(config.method)) throw TextRejection(fmt::format("invalid HTTP method: {}", config.method));
  for (const auto& [name, value] : config.headers) {
    if (!is_token(name)) throw TextRejection(fmt::format("invalid HTTP header name: {}", name));
    if (!is_header_value(value)) throw TextRejection(fmt::format("invalid HTTP header value of {}", name));
  }
  HttpRequestSpec transfer_request;
  transfer_request.method = std::move(config.method);
  // The URL sent is the parsed form that passed the scope check, not the page's raw text.
  transfer_request.url = url->to_string();
  transfer_request.headers = std::move(config.headers);
  transfer_request.body = std::move(config.data);
  transfer_request.max_redirections = config.max_redirections;
  transfer_request.connect_timeout_ms = config.connect_timeout;
  return transfer_request;
}

// The answer of fetch_send: the response head, headers as [name, value] pairs, and the body's resource.
struct FetchResponse {
  std::int64_t status;
  std::string status_text;
  std::string url;
  Headers headers;
  std::optional<std::uint64_t> rid;
};
constexpr auto describe_record(json::RecordTag<FetchResponse>) {
  using namespace json;
  return record<FetchResponse>("FetchResponse", Unknown::ignore, member("status", &FetchResponse::status),
                               member("statusText", &FetchResponse::status_text), member("url", &FetchResponse::url),
                               member("headers", &FetchResponse::headers), member("rid", &FetchResponse::rid));
}

std::string encode_head(const HttpResponseHead& head, std::optional<ResourceId> body_rid) {
  return json::encode_json_text(FetchResponse{head.status, head.status_text, head.url, head.headers, body_rid});
}

struct HttpPluginState {
  HttpWorkers workers;
};

}  // namespace

// A 200 with an empty body is not among these: it still gets a body resource, whose read then
// yields the end marker.
bool is_no_body_status(long status) {
  return status == 101 || status == 103 || status == 204 || status == 205 || status == 304;
}

std::vector<PluginCommand> http_plugin_commands() {
  // Only the fetch_send command holds this state, so the workers end with that command; the
  // completion callbacks do not capture it and cannot prolong it.
  auto state = std::make_shared<HttpPluginState>();
  std::vector<PluginCommand> out;

  out.push_back(inline_plugin_command("fetch", [](App& app, const InvokeRequest& request) -> Reply {
    const json::CommandArgs args(request.cmd, request.body);
    HttpRequestSpec transfer_request = request_spec(app, request, args.required<ClientConfig>("clientConfig"));
    // Nothing is sent yet; the transfer only waits in the resource table under this id.
    const ResourceId rid =
        app.resources().add(std::make_shared<FetchRequest>(std::make_shared<HttpTransfer>(std::move(transfer_request))));
    return OkJson{std::to_string(rid)};
  }));

  out.push_back(deferred_plugin_command("fetch_send", [state](App& app, InvokeRequest& request) {
    const json::CommandArgs args(request.cmd, request.body);
    const auto rid = args.required<std::uint64_t>("rid");
    auto fetch = app.resources().get<FetchRequest>(rid);
    // exchange lets exactly one send through. It comes before the responder is moved, so the
    // refusal can still be answered through the call.
    if (fetch->sent.exchange(true)) throw TextRejection(fmt::format("request {} was already sent", rid));
    auto responder = std::make_shared<Responder>(std::move(request.responder));
    std::weak_ptr<App> weak_app = app.handle();
    // The transfer stores this callback until the head is known; a strong pointer in it would make
    // the transfer own itself.
    std::weak_ptr<HttpTransfer> weak_transfer = fetch->transfer;
    state->workers.start(fetch->transfer, [weak_app, weak_transfer, rid, responder](
                                              std::expected<HttpResponseHead, std::string> head) {
      auto app = weak_app.lock();
      // The request is used up either way; its body (if any) gets a resource of its own.
      if (app) app->resources().remove(rid);
      if (!head) {
        responder->respond(RejectText{std::move(head.error())});
        return;
      }
      auto transfer = weak_transfer.lock();
      if (!app || !transfer) {
        responder->respond(RejectText{std::string(kRequestCancelled)});
        return;
      }
      std::optional<ResourceId> body_rid;
      if (is_no_body_status(head->status)) {
        // The head still goes out below; cancelling only ends a transfer that no resource will
        // read from. It takes the transfer's lock, which is why that lock must be free while this
        // callback runs.
        transfer->cancel();
      } else {
        body_rid = app->resources().add(std::make_shared<FetchBody>(transfer));
      }
      responder->respond(OkJson{encode_head(*head, body_rid)});
    });
  }));

  out.push_back(deferred_plugin_command("fetch_read_body", [](App& app, InvokeRequest& request) {
    const json::CommandArgs args(request.cmd, request.body);
    const auto rid = args.required<std::uint64_t>("rid");
    auto body = app.resources().get<FetchBody>(rid);
    auto responder = std::make_shared<Responder>(std::move(request.responder));
    std::weak_ptr<App> weak_app = app.handle();
    // Answers at once on this thread when bytes are buffered, otherwise later from the thread that
    // brings data, the end or a cancel.
    body->transfer->read([weak_app, rid, responder](std::expected<BodyChunk, std::string>&& chunk) {
      if (!chunk) {
        responder->respond(RejectText{std::move(chunk.error())});
        return;
      }
      // The end marker releases the body: nothing of it is left to read.
      if (chunk->size() == 1 && chunk->front() == 1) {
        if (auto app = weak_app.lock()) app->resources().remove(rid);
      }
      responder->respond(OkBytes{std::move(*chunk)});
    });
  }));

  out.push_back(inline_plugin_command("fetch_cancel", [](App& app, const InvokeRequest& request) -> Reply {
    const json::CommandArgs args(request.cmd, request.body);
    // If the request was sent and its head is still awaited, close makes the waiting fetch_send
    // answer with the cancellation text.
    app.resources().take<FetchRequest>(args.required<std::uint64_t>("rid"))->close();
    return ok_null();
  }));

  out.push_back(inline_plugin_command("fetch_cancel_body", [](App& app, const InvokeRequest& request) -> Reply {
    const json::CommandArgs args(request.cmd, request.body);
    // A read still waiting for data is rejected with the cancellation text, and a worker waiting
    // for buffer space is woken and stops.
    app.resources().take<FetchBody>(args.required<std::uint64_t>("rid"))->close();
    return ok_null();
  }));
  return out;
}

}  // namespace qm::shell
