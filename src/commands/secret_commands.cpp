/*
 * Serves stored secrets by key and moves restored credentials towards publication. The four secret
 * commands check for the main window before they decode anything, so a call from elsewhere is
 * refused whatever its arguments. Reading and writing a value need the data directory as well as
 * the database, and hand both to the store; deleting and listing work on the connection alone.
 */
#include "commands/secret_commands.h"

#include <nlohmann/json.hpp>

#include <optional>
#include <string>
#include <vector>

#include "commands/command_call.h"
#include "commands/db_task.h"
#include "commands/main_window.h"
#include "db/data_dir.h"
#include "db/db.h"
#include "events/event_row.h"
#include "secrets/credential_publications.h"
#include "secrets/secret_rows.h"
#include "secrets/secret_store.h"
#include "shell/ok_encoded.h"

namespace qm::commands {

shell::Reply secret_get(commands::CommandCall& call) {
  require_main_window(call);
  const auto key = call.args().required<std::string>("key");
  shell::App& app = call.app;
  // Uses call.blocking rather than with_db because read_secret takes the Db object and locks it
  // itself; wrapping it in with_db would already hold that lock.
  const auto value = call.blocking(
      [&] { return secrets::read_secret(app.body_state<db::Db>(), app.body_state<db::DataDir>().path(), key); });
  return shell::ok_encoded(value);
}

shell::Reply secret_set(commands::CommandCall& call) {
  require_main_window(call);
  const auto args = call.args();
  const auto key = args.required<std::string>("key");
  const auto value = args.required<std::string>("value");
  // An omitted roam counts as true, so a caller has to send false explicitly to turn it off.
  // secret_delete uses the same default.
  const bool roam = args.optional<bool>("roam").value_or(true);
  const auto source = args.optional<nlohmann::json>("source");
  shell::App& app = call.app;
  call.blocking([&] {
    secrets::write_secret(app.body_state<db::Db>(), app.body_state<db::DataDir>().path(), key, value, roam, source);
  });
  return shell::ok_null();
}

shell::Reply secret_delete(commands::CommandCall& call) {
  require_main_window(call);
  const auto args = call.args();
  const auto key = args.required<std::string>("key");
  const bool roam = args.optional<bool>("roam").value_or(true);
  const auto source = args.optional<nlohmann::json>("source");
  // The nullopt in place of a value is what makes this a delete; the key, roam and source still go
  // to the row function.
  with_db(call, [&](sql::Connection& conn) { secrets::store_secret_row(conn, key, std::nullopt, roam, source); });
  return shell::ok_null();
}

shell::Reply secret_keys(commands::CommandCall& call) {
  require_main_window(call);
  const auto prefix = call.args().required<std::string>("prefix");
  const auto names = with_db(call, [&](sql::Connection& conn) { return secrets::list_secret_keys(conn, prefix); });
  return shell::ok_encoded(names);
}

shell::Reply restored_credentials_pending(commands::CommandCall& call) {
  const auto slots = with_db(call, [](sql::Connection& conn) { return secrets::list_restored_credential_slots(conn); });
  return shell::ok_encoded(slots);
}

shell::Reply restored_credentials_publish(commands::CommandCall& call) {
  // The whole list is decoded first, so one malformed event rejects the call before the database
  // is touched.
  const auto events = call.args().required<std::vector<events::EventRow>>("events");
  shell::App& app = call.app;
  const auto reply = with_db(call, [&](sql::Connection& conn) {
    return secrets::publish_restored_credentials(conn, app.body_state<db::DataDir>().path(), events);
  });
  return shell::ok_encoded(reply);
}

shell::Reply restored_credentials_enqueue_current(commands::CommandCall& call) {
  // Has no default, unlike roam: a call without it fails.
  const bool only_unpublished = call.args().required<bool>("onlyUnpublished");
  with_db(call, [&](sql::Connection& conn) { secrets::enqueue_current_credentials(conn, only_unpublished); });
  return shell::ok_null();
}

}  // namespace qm::commands
