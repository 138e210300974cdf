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
#include <string>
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

inline OkJson ok_null() { return OkJson{"null"}; }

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

}  // namespace qm::shell
