// The loopback HTTP server of the local API: the record a started server shares with its request
// handlers and with the bridge commands (`ServerShared`, with the waiting requests in `BridgeState`), the
// one-shot reply channel of a waiting request, and the start and abort of the server task.
//
// The server listens on 127.0.0.1 only and sends every request, whatever its method and target, through
// the guard (local_api_guard.h) to the bridge handler, which emits the request to the web application
// and waits for its reply. It runs on a thread of its own; handlers of different connections run
// interleaved on it. A stop has no graceful phase: it answers the waiting requests, then closes the
// listener and every connection at once, busy or idle, so no client can hold it (or the program's exit)
// by never reading. The protocol machinery stays inside local_api_server.cpp. What any local process
// can make it hold is bounded: at most 64 connections are open at once (one more is closed as soon as it
// is accepted), each must send a request's whole head within 5 seconds, and a head over 64 KiB or of
// more than 128 fields is answered 431; a head with more than one Host field is answered 400.
//
// Locks: `bridge` is taken only for one map operation or a copy of `session`, never across a wait; where
// the local API's state lock is also taken (attach, completion, stop), that one is taken first.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <semaphore>
#include <string>

#include "core/locked.h"
#include "core/sha256.h"
#include "local_api/local_api_records.h"

namespace qm::local_api {

inline constexpr std::string_view kLocalApiLogTarget = "quire_mark_desktop_lib::local_api";
inline constexpr int kBridgePermits = 8;
// The largest reply body, as written, that a request is answered with.
inline constexpr std::size_t kMaxReplyBodyBytes = 2097152;

struct ReplySlot;  // the shared state of one channel (local_api_server.cpp)

// The sending end of a one-shot channel for one Reply. Dropping it unsent closes the channel, which the
// waiting request sees at once. Move-only; send() may be called from any thread.
class ReplySender {
 public:
  explicit ReplySender(std::shared_ptr<ReplySlot> slot);
  ReplySender(ReplySender&&) noexcept = default;
  ReplySender& operator=(ReplySender&& other) noexcept;
  ReplySender(const ReplySender&) = delete;
  ReplySender& operator=(const ReplySender&) = delete;
  ~ReplySender();

  void send(Reply reply) &&;

 private:
  std::shared_ptr<ReplySlot> slot_;
};

struct BridgeState {
  std::string session;
  std::map<std::string, ReplySender, std::less<>> pending;  // request id -> its reply channel
};

// Hands one "local-api-request" payload (JSON text) to the web application in the window "main";
// throws when it cannot be delivered.
using RequestEmitter = std::function<void(std::string payload_json)>;

// Shared by the server handle, the server task and every request handler; lives as long as the last.
struct ServerShared {
  RequestEmitter emit;
  Sha256Digest token_digest{};
  Locked<BridgeState> bridge;
  std::counting_semaphore<kBridgePermits> permits{kBridgePermits};
  std::uint16_t port = 0;
  std::atomic<bool> running{true};  // false once serving ended or the server was stopped; never true again
  std::chrono::milliseconds reply_timeout{30000};
  // Where the request ids come from; empty: a fresh random version-4 UUID each.
  std::function<std::string()> new_request_id;
};

class ServerTask;
struct ServerTaskDeleter {
  // Aborts the task (waiting requests answered, the listener and every connection closed) and waits for
  // its end.
  void operator()(ServerTask* task) const;
};

// A started server: its task and its shared record, present together.
struct ServerHandle {
  std::unique_ptr<ServerTask, ServerTaskDeleter> task;
  std::shared_ptr<ServerShared> shared;
};

// Binds 127.0.0.1:`shared->port` and starts serving. Throws "local-api/bind" "Loopback listener: " and
// the system's error text when the listener cannot be bound.
ServerHandle spawn_local_api_server(std::shared_ptr<ServerShared> shared);

}  // namespace qm::local_api
