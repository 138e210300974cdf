// One IPC call as the shell hands it to the invoke handler, and the reply that answers it.
//
// A call carries the command name, its payload (a JSON value of named arguments, or a raw body with its
// parameters in headers), the labels of the calling window and webview, the calling page's origin and a
// Responder. JSON results travel as encoded text made by the record writers, so the host splices them into
// its own protocol unchanged. A Responder answers its call exactly once and may be used from any thread.
#pragma once

#include <nlohmann/json.hpp>

#include <atomic>
#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "core/command_error.h"

namespace qm::shell {

// Name/value pairs in the order received.
using Headers = std::vector<std::pair<std::string, std::string>>;
using Bytes = std::vector<std::uint8_t>;

// The payload: one JSON value (normally an object; nlohmann::json keeps members sorted by name, the
// order in which the argument decoders visit them), or the raw body of a raw-body command.
using InvokeBody = std::variant<nlohmann::json, Bytes>;

// Resolves the call with this encoded JSON value ("null" for a body that gives no value).
struct OkJson {
  std::string json;
  // Set by whoever wrote `json` with a Writer that put down no byte outside ASCII
  // (json::Writer::wrote_non_ascii; ok_encoded in shell/ok_encoded.h): such a text is valid UTF-8
  // outright, and the hosts hand it on without reading it again. False says nothing: the host reads the
  // text once before handing it on.
  bool ascii = false;
};
// Resolves the call with raw bytes (the page receives an array buffer).
struct OkBytes {
  Bytes bytes;
};
// Rejects the call with a plain text (a JSON string on the page side).
struct RejectText {
  std::string text;
};
// A CommandError rejects the call with the JSON object {"code", "message"}.
using Reply = std::variant<OkJson, OkBytes, CommandError, RejectText>;

inline OkJson ok_null() { return OkJson{"null", true}; }

// A plain-text rejection (the page receives a JSON string, not a {code, message} object). Thrown by
// handlers whose failures are texts, and by argument decoding.
class TextRejection : public std::exception {
 public:
  explicit TextRejection(std::string text) : text(std::move(text)) {}
  const char* what() const noexcept override { return text.c_str(); }
  std::string text;
};

// The reply channel of one call. Movable, not copyable; respond() may be called from any thread. The first
// respond() delivers; a later one is a programming fault: it is dropped and logged at error level.
class Responder {
 public:
  using Deliver = std::function<void(Reply)>;

  Responder() = default;
  explicit Responder(Deliver deliver);
  Responder(Responder&&) noexcept = default;
  Responder& operator=(Responder&&) noexcept = default;
  Responder(const Responder&) = delete;
  Responder& operator=(const Responder&) = delete;

  void respond(Reply reply);
  // Whether this responder can still deliver (it has a channel and has not answered).
  bool pending() const;

 private:
  struct Channel {
    Deliver deliver;
    std::atomic<bool> answered{false};
  };
  std::shared_ptr<Channel> channel_;
};

struct InvokeRequest {
  std::string cmd;             // compared byte for byte with the command table
  InvokeBody body;             // arguments, or the raw body
  Headers headers;             // read only by the raw-body commands
  std::string window;          // label of the calling window
  std::string webview;         // label of the calling webview (the window's label for a webview window)
  bool webview_window = true;  // false: the caller is a webview that is not a webview window
  std::string origin;          // origin of the calling page
  Responder responder;
};

// The JSON text a rejecting reply hands the page: {"code":…,"message":…} for a CommandError, a JSON string
// for a RejectText; empty for a resolving reply. For the hosts and for tests.
std::string rejection_json(const Reply& reply);

// Every text a host hands on (a reply, an event's payload, a callback's argument) is valid UTF-8: WebKit
// drops a script that is not, which leaves the call it settles waiting for ever, and the headless peer
// reads JSON. Whatever the engine let through, the hosts check the text once here before they write it.
//
// When the reply `reply` to the call of `cmd` would be handed on as text that is not valid UTF-8: the reply
// that goes in its place. A result becomes the CommandError "internal" "The reply to {cmd} is not valid
// UTF-8", logged at error level. A rejection whose message (a CommandError's, or a plain text) is not
// keeps its code and goes with U+FFFD in place of each ill-formed sequence, logged at warning level: the
// call settles as the command meant it to, and the page still acts on the code (an error that quotes a
// path below a home named in ISO-8859-1 stays "fs/not-found"). A code that is not UTF-8, which the engine
// never makes, is refused as a result is. The log says where the first bad byte is, never the text (a
// reply may hold a secret). Nothing when the reply may go as it is. Any thread.
std::optional<Reply> non_utf8_reply_replacement(std::string_view cmd, const Reply& reply);

// When `value`, which the host is about to hand on as `what` (followed by `name` when that is not empty:
// "the payload of the event" "resize", "a page callback's argument"), is not valid UTF-8: the same text
// with each ill-formed sequence replaced by U+FFFD, logged at warning level; nothing when it may go as it
// is. No call waits on such a text, so it is mended rather than dropped: a dropped one would leave its
// listener unheard, and a channel's later messages waiting behind its missing index. The writers put
// bytes outside ASCII only inside strings, and an ill-formed sequence never takes in an ASCII byte, so the
// mended text is the same JSON value with those strings mended. Any thread.
std::optional<std::string> mended_utf8_json(const OkJson& value, std::string_view what,
                                            std::string_view name = {});

}  // namespace qm::shell
