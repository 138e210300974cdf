#include "local_api/local_api_service.h"

#include "core/command_error.h"
#include "core/log.h"
#include "core/uuid.h"

namespace qm::local_api {

namespace {

bool server_running(const LocalApiInner& inner) { return inner.server && inner.server->shared->running.load(); }

}  // namespace

void load_local_api_credentials(const LocalApiEnvironment& env, LocalApiInner& inner) {
  if (inner.config) return;
  const std::optional<std::string> stored = env.read_credentials();
  // parse_local_api_config refuses before anything is cached, so an invalid value is read again next time.
  inner.config = stored ? parse_local_api_config(*stored) : Config{};
}

void store_local_api_credentials(const LocalApiEnvironment& env, const Config& config) {
  env.write_credentials(encode_local_api_config_json(config));
}

LocalApiStatus local_api_status_record(const LocalApiEnvironment& env, const LocalApiInner& inner) {
  return LocalApiStatus{inner.config && inner.config->enabled, server_running(inner), local_api_base_url(env.port),
                        inner.error_code};
}

void stop_local_api_server(LocalApiInner& inner) {
  if (!inner.server) return;
  ServerHandle server = std::move(*inner.server);
  inner.server.reset();
  server.shared->running.store(false);
  try {
    // Dropping the senders answers every waiting request at once.
    server.shared->bridge.with([](BridgeState& bridge) { bridge.pending.clear(); });
  } catch (const CommandError&) {
    // A poisoned lock: the map is left as it is.
  }
  server.task.reset();
}

void start_local_api_server(const LocalApiEnvironment& env, LocalApiInner& inner, std::string_view token) {
  if (server_running(inner)) return;
  stop_local_api_server(inner);
  if (inner.session.empty()) throw CommandError::local_api_unavailable("Domain bridge is not ready");
  auto shared = std::make_shared<ServerShared>();
  shared->emit = env.emit_request;
  shared->token_digest = Sha256().update(token).finish();
  shared->port = env.port;
  shared->reply_timeout = env.reply_timeout;
  shared->new_request_id = env.new_request_id;
  shared->bridge.with([&](BridgeState& bridge) { bridge.session = inner.session; });
  inner.server = spawn_local_api_server(std::move(shared));
  inner.error_code.reset();
}

LocalApiStatus local_api_status(LocalApi& api, const LocalApiEnvironment& env) {
  return api.with([&](LocalApiInner& inner) {
    load_local_api_credentials(env, inner);
    return local_api_status_record(env, inner);
  });
}

std::string local_api_token(LocalApi& api, const LocalApiEnvironment& env) {
  return api.with([&](LocalApiInner& inner) {
    load_local_api_credentials(env, inner);
    if (!inner.config->enabled) throw CommandError::local_api_unavailable("Local API is disabled");
    return inner.config->token;
  });
}

LocalApiStatus local_api_set_enabled(LocalApi& api, const LocalApiEnvironment& env, bool enabled) {
  return api.with([&](LocalApiInner& inner) {
    load_local_api_credentials(env, inner);
    const Config next{enabled, inner.config->token.empty() ? new_local_api_token() : inner.config->token};
    const bool had_server = inner.server.has_value();
    if (enabled) {
      try {
        start_local_api_server(env, inner, next.token);
      } catch (const CommandError& failure) {
        inner.error_code = failure.code;
        throw;
      }
    }
    try {
      store_local_api_credentials(env, next);
    } catch (const CommandError&) {
      // Undo a start made just now; a server that was already there stays.
      if (!had_server) stop_local_api_server(inner);
      throw;
    }
    if (!enabled) stop_local_api_server(inner);
    inner.config = next;
    inner.error_code.reset();
    return local_api_status_record(env, inner);
  });
}

LocalApiStatus local_api_rotate_token(LocalApi& api, const LocalApiEnvironment& env) {
  return api.with([&](LocalApiInner& inner) {
    load_local_api_credentials(env, inner);
    const Config next{inner.config->enabled, new_local_api_token()};
    store_local_api_credentials(env, next);
    stop_local_api_server(inner);
    inner.config = next;
    if (next.enabled) {
      try {
        start_local_api_server(env, inner, next.token);
      } catch (const CommandError& failure) {
        inner.error_code = failure.code;
        throw;
      }
    }
    return local_api_status_record(env, inner);
  });
}

LocalApiStatus local_api_attach(LocalApi& api, const LocalApiEnvironment& env, const std::string& session) {
  if (!parse_uuid(session)) throw CommandError::local_api_invalid_input("Invalid bridge session");
  return api.with([&](LocalApiInner& inner) {
    load_local_api_credentials(env, inner);
    inner.session = session;
    if (inner.server) {
      // A new page: the old page's waiting requests are answered at once and its replies no longer count.
      inner.server->shared->bridge.with([&](BridgeState& bridge) {
        bridge.session = session;
        bridge.pending.clear();
      });
    }
    if (inner.config->enabled) {
      try {
        start_local_api_server(env, inner, inner.config->token);
      } catch (const CommandError& failure) {
        log::error(kLocalApiLogTarget, "Local API startup failed: {}", failure.display());
        inner.error_code = failure.code;
      }
    }
    return local_api_status_record(env, inner);
  });
}

void local_api_complete(LocalApi& api, std::string_view session, std::string_view id, Reply reply) {
  api.with([&](LocalApiInner& inner) {
    if (!inner.server) return;
    inner.server->shared->bridge.with([&](BridgeState& bridge) {
      if (bridge.session != session) return;
      const auto it = bridge.pending.find(id);
      if (it == bridge.pending.end()) return;
      ReplySender sender = std::move(it->second);
      bridge.pending.erase(it);
      std::move(sender).send(std::move(reply));
    });
  });
}

}  // namespace qm::local_api
