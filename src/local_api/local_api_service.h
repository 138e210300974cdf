// LocalApi: the managed state of the loopback API — the attached bridge session, the cached credentials,
// the code of the last failed server start and the running server — and the operations that move it:
// loading and storing the credentials, the status record, starting and stopping the server, and what the
// six local API commands do once their arguments are decoded and their window checked.
//
// LocalApi::with holds the state's fair lock for the whole operation, so the commands take effect one at
// a time in arrival order, across the secret read and write, the bind and the end of a stopped server. The
// commands themselves run on the state's own line (commands()), one thread that takes them in the order
// they arrived: a call waiting for its turn holds no thread at all, so a slow stop holds no command
// thread of the application's either. The HTTP handlers never take the lock; they share only the
// server's `ServerShared` (local_api_server.h). Order of locks: this one first, a server's `bridge` second.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "core/blocking_pool.h"
#include "core/fair_mutex.h"
#include "local_api/local_api_records.h"
#include "local_api/local_api_server.h"

namespace qm::local_api {

// What a program or a test may set: the listening port in place of the identifier's rule (tests use a
// free one), how long a request waits for the web application's reply, and where request ids come from
// (empty: fresh random version-4 UUIDs).
struct LocalApiOptions {
  std::optional<std::uint16_t> port;
  std::chrono::milliseconds reply_timeout{30000};
  std::function<std::string()> new_request_id = {};
};

struct LocalApiInner {
  std::string session;                    // empty: no bridge attached
  std::optional<Config> config;           // absent until loaded, and after a stored value proved invalid
  std::optional<std::string> error_code;  // of the last failed start
  std::optional<ServerHandle> server;
};

class LocalApi {
 public:
  LocalApi() = default;
  explicit LocalApi(LocalApiOptions options) : options_(options) {}

  const LocalApiOptions& options() const { return options_; }
  // The line the local API commands run on: one thread, jobs in the order they were submitted.
  BlockingPool& commands() { return commands_; }

  // Runs `f(inner)` with the lock held; waiters are served in arrival order.
  template <class F>
  decltype(auto) with(F&& f) {
    std::lock_guard guard(lock_);
    return std::forward<F>(f)(inner_);
  }

 private:
  LocalApiOptions options_;
  FairMutex lock_;
  LocalApiInner inner_;
  // Last: its thread, which may be running a command on the state above, is joined first.
  BlockingPool commands_{1};
};

// The application's side of the operations, supplied by the command layer.
struct LocalApiEnvironment {
  std::uint16_t port = 0;
  std::chrono::milliseconds reply_timeout{30000};
  std::function<std::string()> new_request_id;  // empty: fresh random version-4 UUIDs
  // The plain text of the secret "local-api.connection" (absent without an entry), and its write (kept
  // on this device, no source). Both run on the blocking pool and throw CommandError.
  std::function<std::optional<std::string>()> read_credentials;
  std::function<void(const std::string& config_json)> write_credentials;
  RequestEmitter emit_request;
};

// ---- state and lifecycle (the caller holds the lock) ----------------------------------------------------
// Fills `config` once per run from the secret entry (none: disabled, empty token) and checks it; a stored
// value that fails leaves `config` absent and throws "secrets/unavailable" "Invalid local API credentials".
void load_local_api_credentials(const LocalApiEnvironment& env, LocalApiInner& inner);
void store_local_api_credentials(const LocalApiEnvironment& env, const Config& config);
LocalApiStatus local_api_status_record(const LocalApiEnvironment& env, const LocalApiInner& inner);
// Takes `server` out, marks it stopped, drops every waiting request's channel, aborts the task and waits
// for its end. Nothing without a server; cannot fail.
void stop_local_api_server(LocalApiInner& inner);
// Succeeds at once while a server runs; otherwise stops an ended one, refuses without a bridge session
// ("local-api/unavailable" "Domain bridge is not ready") or when the port cannot be bound
// ("local-api/bind"), and on success keeps the new server and clears `error_code`.
void start_local_api_server(const LocalApiEnvironment& env, LocalApiInner& inner, std::string_view token);

// ---- the commands' own steps, after the window check (each takes the lock itself) ------------------------
LocalApiStatus local_api_status(LocalApi& api, const LocalApiEnvironment& env);
std::string local_api_token(LocalApi& api, const LocalApiEnvironment& env);
LocalApiStatus local_api_set_enabled(LocalApi& api, const LocalApiEnvironment& env, bool enabled);
LocalApiStatus local_api_rotate_token(LocalApi& api, const LocalApiEnvironment& env);
// Refuses a session that is not a UUID ("local-api/invalid-input" "Invalid bridge session") before the
// lock; keeps it byte for byte.
LocalApiStatus local_api_attach(LocalApi& api, const LocalApiEnvironment& env, const std::string& session);
// Delivers the reply to the waiting request `id` when `session` is the attached one; otherwise, and for an
// id nobody waits for, nothing happens.
void local_api_complete(LocalApi& api, std::string_view session, std::string_view id, Reply reply);

}  // namespace qm::local_api
