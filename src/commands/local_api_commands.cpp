/*
 * Gives the local API service what it needs from the application and turns its answers into
 * command replies. Five of the six handlers go through with_local_api, which checks the window,
 * looks up the managed LocalApi state and builds a fresh environment for that one call.
 * local_api_complete only passes a reply back to the state, so it does without an environment and
 * makes the window check itself.
 */
#include "commands/local_api_commands.h"

#include "commands/command_call.h"
#include "commands/main_window.h"
#include "db/data_dir.h"
#include "db/db.h"
#include "db/execution.h"
#include "core/command_error.h"
#include "local_api/local_api_service.h"
#include "secrets/secret_store.h"
#include "shell/ok_encoded.h"

namespace qm::commands {

local_api::LocalApiEnvironment local_api_environment(shell::App& app, const local_api::LocalApi& api) {
  local_api::LocalApiEnvironment env;
  // value_or evaluates its argument in either case, so local_api_port runs even when the options
  // already carry a port.
  env.port = api.options().port.value_or(local_api::local_api_port(app.identifier()));
  env.reply_timeout = api.options().reply_timeout;
  env.new_request_id = api.options().new_request_id;
  // This callback and write_credentials hold the application by plain reference and must not run
  // after it is gone; emit_request guards against that with a weak handle.
  env.read_credentials = [&app] {
    std::optional<std::string> stored;
    auto body = [&] {
      stored = secrets::read_secret(app.body_state<db::Db>(), app.body_state<db::DataDir>().path(),
                                    local_api::kConnectionSecret);
    };
    db::run_own_blocking_body(app.blocking_pool(), "secret_get", body);
    return stored;
  };
  env.write_credentials = [&app](const std::string& config_json) {
    auto body = [&] {
      secrets::write_secret(app.body_state<db::Db>(), app.body_state<db::DataDir>().path(),
                            local_api::kConnectionSecret, config_json, false, std::nullopt);
    };
    db::run_own_blocking_body(app.blocking_pool(), "secret_set", body);
  };
  // An environment kept by the server must not keep the application alive, so only a weak pointer
  // is captured. Once the application is gone, lock() gives null and the caller gets an error
  // instead of a silent loss.
  env.emit_request = [weak = std::weak_ptr<shell::App>(app.handle())](std::string payload) {
    // On the server's thread, where a last handle let go never ends the application (App::handle).
    const auto live = weak.lock();
    if (!live) throw CommandError::local_api_unavailable("Quiremark is not ready.");
    live->emit_to(kMainWindowLabel, "local-api-request", shell::OkJson{std::move(payload)});
  };
  return env;
}

namespace {

// The window check, then the state and the environment of one call.
template <class F>
shell::Reply with_local_api(commands::CommandCall& call, F&& f) {
  require_main_window(call);
  auto& api = call.app.state<local_api::LocalApi>();
  // The environment is a local of this call and f gets it by reference, so whatever has to outlive
  // the reply must be copied out of it.
  const auto env = local_api_environment(call.app, api);
  return std::forward<F>(f)(api, env);
}

shell::Reply status_reply(const local_api::LocalApiStatus& status) {
  return shell::OkJson{local_api::encode_local_api_status_json(status)};
}

}  // namespace

shell::Reply local_api_status(commands::CommandCall& call) {
  return with_local_api(call, [](auto& api, const auto& env) { return status_reply(local_api::local_api_status(api, env)); });
}

shell::Reply local_api_token(commands::CommandCall& call) {
  return with_local_api(call, [](auto& api, const auto& env) {
    return shell::Reply(shell::ok_encoded(local_api::local_api_token(api, env)));
  });
}

shell::Reply local_api_set_enabled(commands::CommandCall& call) {
  const bool enabled = call.args().required<bool>("enabled");
  return with_local_api(call, [&](auto& api, const auto& env) {
    return status_reply(local_api::local_api_set_enabled(api, env, enabled));
  });
}

shell::Reply local_api_rotate_token(commands::CommandCall& call) {
  return with_local_api(call, [](auto& api, const auto& env) {
    return status_reply(local_api::local_api_rotate_token(api, env));
  });
}

shell::Reply local_api_attach(commands::CommandCall& call) {
  const auto session = call.args().required<std::string>("session");
  return with_local_api(call, [&](auto& api, const auto& env) {
    return status_reply(local_api::local_api_attach(api, env, session));
  });
}

shell::Reply local_api_complete(commands::CommandCall& call) {
  const auto args = call.args();
  const auto session = args.required<std::string>("session");
  const auto id = args.required<std::string>("id");
  // Not const, so that the decoded reply can be moved into the state below.
  auto reply = args.required<local_api::Reply>("reply");
  require_main_window(call);
  local_api::local_api_complete(call.app.state<local_api::LocalApi>(), session, id, std::move(reply));
  return shell::ok_null();
}

}  // namespace qm::commands
