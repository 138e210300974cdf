/*
 * Runs the steps of a plugin update against a journal reached through the database connection,
 * each update being named by the id its caller supplies. Begin, finish and rollback also need the
 * installed-plugins directory, so they enter the blocking pool and take `Db` by hand; the others
 * need the connection alone and use with_db. The order of the steps is not checked here: each call
 * goes straight to its journal function.
 */
#include "commands/plugin_update_commands.h"

#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "commands/command_call.h"
#include "commands/db_task.h"
#include "db/db.h"
#include "events/event_row.h"
#include "plugins/plugin_ids.h"
#include "plugins/plugin_update_journal.h"
#include "shell/ok_encoded.h"
#include "shell/paths.h"

namespace qm::commands {

namespace {

// The installed-plugins directory, resolved (and created) before the lock is taken; any failure is
// "plugin/recovery-required" with its text, and nothing else happens.
std::filesystem::path installed_plugins_dir(shell::App& app) {
  std::filesystem::path data_dir;
  try {
    data_dir = app.paths().app_data_dir();
  } catch (const shell::PathError& e) {
    throw CommandError::plugin_recovery_required(e.what());
  }
  auto dir = plugins::plugins_dir(data_dir);
  if (!dir) throw CommandError::plugin_recovery_required(std::move(dir.error()));
  return std::move(*dir);
}

}  // namespace

// Needs no installed-plugins directory, so the status can still be asked for when that directory
// does not resolve and begin, finish and rollback are refused.
shell::Reply plugins_recovery_status(commands::CommandCall& call) {
  const auto statuses = with_db(call, [&](sql::Connection& conn) { return plugins::plugin_recovery_statuses(conn); });
  return shell::ok_encoded(statuses);
}

shell::Reply plugins_update_begin(commands::CommandCall& call) {
  const auto args = call.args();
  const auto plugin_id = args.required<std::string>("pluginId");
  // An absent token stays an empty optional and is passed on as such; it does not reject the call.
  const auto candidate_token = args.optional<std::string>("candidateToken");
  const auto update_id = args.required<std::string>("updateId");
  shell::App& app = call.app;
  // The body may capture the decoded arguments by reference because blocking hands back its
  // result, so they are still alive while it runs.
  const auto entry = call.blocking([&] {
    const auto dir = installed_plugins_dir(app);
    // Not with_db: the directory is resolved in the same body before `Db` is taken.
    return app.body_state<db::Db>().with([&](sql::Connection& conn) {
      return plugins::begin_plugin_update(conn, dir, plugin_id, candidate_token, update_id);
    });
  });
  return shell::ok_encoded(entry);
}

shell::Reply plugins_update_accept(commands::CommandCall& call) {
  const auto args = call.args();
  const auto update_id = args.required<std::string>("updateId");
  const auto expected_kv = args.required<std::map<std::string, std::string>>("expectedKv");
  // Optional, unlike the key-value map: a caller that expects no keys must still send an empty
  // object for expectedKv, but may leave the schema out.
  const auto expected_schema = args.optional<std::string>("expectedSchema");
  const auto events = args.required<std::vector<events::EventRow>>("events");
  // The expectations and the events go down in one call under one hold of `Db`, so no other holder
  // of the lock can come in between.
  const auto entry = with_db(call, [&](sql::Connection& conn) {
    return plugins::accept_plugin_update(conn, update_id, expected_kv, expected_schema, events);
  });
  return shell::ok_encoded(entry);
}

shell::Reply plugins_update_get(commands::CommandCall& call) {
  const auto update_id = call.args().required<std::string>("updateId");
  const auto entry = with_db(call, [&](sql::Connection& conn) { return plugins::read_plugin_update(conn, update_id); });
  return shell::ok_encoded(entry);
}

// There is no entry to answer: a failure leaves blocking as an exception, so null is reached only
// when the journal function returned.
shell::Reply plugins_update_finish(commands::CommandCall& call) {
  const auto update_id = call.args().required<std::string>("updateId");
  shell::App& app = call.app;
  call.blocking([&] {
    const auto dir = installed_plugins_dir(app);
    // Not with_db: the directory is resolved in the same body before `Db` is taken.
    app.body_state<db::Db>().with(
        [&](sql::Connection& conn) { plugins::finish_plugin_update(conn, dir, update_id); });
  });
  return shell::ok_null();
}

// Goes by update id and works with the connection held, whereas plugins_rollback goes by plugin id
// and passes the plugin host no connection.
shell::Reply plugins_update_rollback(commands::CommandCall& call) {
  const auto update_id = call.args().required<std::string>("updateId");
  shell::App& app = call.app;
  call.blocking([&] {
    const auto dir = installed_plugins_dir(app);
    // Not with_db: the directory is resolved in the same body before `Db` is taken.
    app.body_state<db::Db>().with(
        [&](sql::Connection& conn) { plugins::rollback_plugin_update(conn, dir, update_id); });
  });
  return shell::ok_null();
}

}  // namespace qm::commands
