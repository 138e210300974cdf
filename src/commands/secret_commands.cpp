#include "commands/secret_commands.h"

#include <vector>

#include "commands/command_call.h"
#include "commands/main_window.h"
#include "db/data_dir.h"
#include "db/db.h"
#include "events/event_row.h"
#include "json/encode.h"
#include "secrets/credential_publications.h"
#include "secrets/sealed_secret.h"
#include "secrets/secret_key_file.h"
#include "secrets/secret_rows.h"
#include "settings/settings_queries.h"

namespace qm::commands {

std::optional<std::string> read_secret(shell::App& app, std::string_view name) {
  const auto sealed = app.body_state<db::Db>().with(
      [&](sql::Connection& conn) { return settings::query_secret_value_json(conn, name); });
  if (!sealed) return std::nullopt;
  return secrets::open_stored_secret(app.body_state<db::DataDir>().path(), *sealed);
}

void write_secret(shell::App& app, std::string_view name, std::string_view value, bool roam,
                  const std::optional<nlohmann::json>& source) {
  std::optional<std::string> sealed;
  {
    const secrets::SecretCipher cipher = secrets::load_or_create_secret_key(app.body_state<db::DataDir>().path());
    sealed = secrets::encrypt_secret(cipher, value);
  }
  app.body_state<db::Db>().with(
      [&](sql::Connection& conn) { secrets::store_secret_row(conn, name, sealed, roam, source); });
}

shell::Reply secret_get(commands::CommandCall& call) {
  require_main_window(call);
  const auto key = call.args().required<std::string>("key");
  shell::App& app = call.app;
  const auto value = call.blocking([&] { return read_secret(app, key); });
  return shell::OkJson{json::encode_json_text(value)};
}

shell::Reply secret_set(commands::CommandCall& call) {
  require_main_window(call);
  const auto args = call.args();
  const auto key = args.required<std::string>("key");
  const auto value = args.required<std::string>("value");
  const bool roam = args.optional<bool>("roam").value_or(true);
  const auto source = args.optional<nlohmann::json>("source");
  shell::App& app = call.app;
  call.blocking([&] { write_secret(app, key, value, roam, source); });
  return shell::ok_null();
}

shell::Reply secret_delete(commands::CommandCall& call) {
  require_main_window(call);
  const auto args = call.args();
  const auto key = args.required<std::string>("key");
  const bool roam = args.optional<bool>("roam").value_or(true);
  const auto source = args.optional<nlohmann::json>("source");
  shell::App& app = call.app;
  call.blocking([&] {
    app.body_state<db::Db>().with(
        [&](sql::Connection& conn) { secrets::store_secret_row(conn, key, std::nullopt, roam, source); });
  });
  return shell::ok_null();
}

shell::Reply secret_keys(commands::CommandCall& call) {
  require_main_window(call);
  const auto prefix = call.args().required<std::string>("prefix");
  shell::App& app = call.app;
  const auto names = call.blocking([&] {
    return app.body_state<db::Db>().with(
        [&](sql::Connection& conn) { return secrets::list_secret_keys(conn, prefix); });
  });
  return shell::OkJson{json::encode_json_text(names)};
}

shell::Reply restored_credentials_pending(commands::CommandCall& call) {
  shell::App& app = call.app;
  const auto slots = call.blocking([&] {
    return app.body_state<db::Db>().with(
        [](sql::Connection& conn) { return secrets::list_restored_credential_slots(conn); });
  });
  return shell::OkJson{json::encode_json_text(slots)};
}

shell::Reply restored_credentials_publish(commands::CommandCall& call) {
  const auto events = call.args().required<std::vector<events::EventRow>>("events");
  shell::App& app = call.app;
  const auto reply = call.blocking([&] {
    const auto& data_dir = app.body_state<db::DataDir>();
    return app.body_state<db::Db>().with([&](sql::Connection& conn) {
      return secrets::publish_restored_credentials(conn, data_dir.path(), events);
    });
  });
  return shell::OkJson{json::encode_json_text(reply)};
}

shell::Reply restored_credentials_enqueue_current(commands::CommandCall& call) {
  const bool only_unpublished = call.args().required<bool>("onlyUnpublished");
  shell::App& app = call.app;
  call.blocking([&] {
    app.body_state<db::Db>().with(
        [&](sql::Connection& conn) { secrets::enqueue_current_credentials(conn, only_unpublished); });
  });
  return shell::ok_null();
}

}  // namespace qm::commands
