/*
 * Reads and writes the application's key-value table and wipes all data. Single writes, batches
 * and deletions are all reduced to a list of KvWrite, where an empty value means removal, and go
 * through write_kv. Prefix replacement and the wipe have bodies of their own and first work out
 * which general settings writes they imply. Each of these writes runs wholly inside one with_db
 * body, together with its desktop synchronisation.
 */
#include "commands/kv_commands.h"

#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "commands/command_call.h"
#include "commands/db_task.h"
#include "db/data_dir.h"
#include "db/db.h"
#include "desktop/settings_writes.h"
#include "json/kv_entries.h"
#include "settings/general_settings.h"
#include "settings/kv_store.h"
#include "settings/settings_queries.h"
#include "shell/ok_encoded.h"

namespace qm::commands {
namespace {

using settings::KvWrite;

// The batch write of set_kv, set_kv_batch and delete_kv.
void write_kv(commands::CommandCall& call, const std::vector<KvWrite>& writes) {
  // The application is passed along with the connection because the synchronised write needs both;
  // going straight to the key-value store from here would skip the desktop side.
  shell::App& app = call.app;
  with_db(call, [&](sql::Connection& conn) { desktop::write_kv_with_desktop_sync(app, writes, conn); });
}

}  // namespace

shell::Reply get_kv(commands::CommandCall& call) {
  const auto key = call.args().required<std::string>("key");
  const auto value = with_db(call, [&](sql::Connection& conn) { return settings::read_app_kv_value(conn, key); });
  return shell::ok_encoded(value);
}

shell::Reply set_kv(commands::CommandCall& call) {
  const auto args = call.args();
  auto key = args.required<std::string>("key");
  auto value = args.required<std::string>("value");
  write_kv(call, {KvWrite{std::move(key), std::move(value)}});
  return shell::ok_null();
}

shell::Reply set_kv_batch(commands::CommandCall& call) {
  // Each entry pairs a key with an optional value. The entries ("a", "1") and ("b", none) become
  // two writes, one that sets a and one that removes b.
  auto entries = call.args().required<std::vector<std::pair<std::string, std::optional<std::string>>>>("entries");
  std::vector<KvWrite> writes;
  writes.reserve(entries.size());
  // Order is kept and repeated keys are not merged, so the write function sees the entries just as
  // they were sent.
  for (auto& [key, value] : entries) writes.push_back(KvWrite{std::move(key), std::move(value)});
  write_kv(call, writes);
  return shell::ok_null();
}

shell::Reply delete_kv(commands::CommandCall& call) {
  auto key = call.args().required<std::string>("key");
  // A deletion is a write without a value, which gives it the same desktop synchronisation as
  // set_kv.
  write_kv(call, {KvWrite{std::move(key), std::nullopt}});
  return shell::ok_null();
}

shell::Reply replace_kv_prefix(commands::CommandCall& call) {
  const auto args = call.args();
  const auto prefix = args.required<std::string>("prefix");
  const json::KvEntries entries = json::kv_entries_from_arg(args);
  shell::App& app = call.app;
  with_db(call, [&](sql::Connection& conn) {
    // Worked out from the prefix and the new entries before the replacement starts, then handed to
    // the body, which gets both the implied writes and the entries themselves.
    const std::vector<KvWrite> implied = desktop::implied_general_settings_writes(prefix, entries);
    desktop::replace_kv_prefix_body(app, implied, conn, prefix, entries);
  });
  return shell::ok_null();
}

shell::Reply load_kv_all(commands::CommandCall& call) {
  const auto rows = with_db(call, [](sql::Connection& conn) { return settings::read_all_app_kv(conn); });
  return shell::ok_encoded(rows);
}

shell::Reply wipe_all_data(commands::CommandCall& call) {
  shell::App& app = call.app;
  with_db(call, [&](sql::Connection& conn) {
    const auto& data_dir = app.body_state<db::DataDir>();
    // A wipe also removes the general settings, so that removal is stated as an explicit write
    // without a value for the body to act on.
    const std::vector<KvWrite> implied = {KvWrite{std::string(settings::kGeneralSettingsKey), std::nullopt}};
    desktop::wipe_all_data_body(app, implied, conn, data_dir);
  });
  return shell::ok_null();
}

}  // namespace qm::commands
