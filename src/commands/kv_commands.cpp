#include "commands/kv_commands.h"

#include <utility>

#include "commands/body_frame.h"
#include "desktop/desktop_shell.h"
#include "desktop/desktop_startup.h"
#include "desktop/external_open_queue.h"
#include "json/kv_entries.h"
#include "json/writer.h"
#include "db/data_wipe.h"
#include "db/db.h"
#include "settings/general_settings.h"
#include "db/query.h"
#include "settings/settings_queries.h"

namespace qm::commands {
namespace {

using storage::KvWrite;

// What a write of the general settings brings into line besides the database.
struct DesktopSync {
  desktop::StartupManager& manager;
  desktop::AssociationEnvironment env;
  desktop::ExternalOpenQueue& queue;
};

DesktopSync desktop_sync_of(shell::App& app) {
  return DesktopSync{*body_state<desktop::StartAtLogin>(app).manager, desktop::association_environment(app),
                     body_state<desktop::ExternalOpenQueue>(app)};
}

// The preferences the general-settings write leaves in effect; throws the validation error, before
// anything is written or any registration touched.
storage::DesktopPreferences requested_preferences(const KvWrite& general) {
  return storage::parse_general_settings(general.value ? std::optional<std::string_view>(*general.value)
                                                       : std::nullopt);
}

shell::OkJson null_reply() { return shell::OkJson{"null"}; }

}  // namespace

const KvWrite* last_general_settings_write(std::span<const KvWrite> writes) {
  for (auto it = writes.rbegin(); it != writes.rend(); ++it) {
    if (it->key == storage::kGeneralSettingsKey) return &*it;
  }
  return nullptr;
}

std::vector<KvWrite> implied_general_settings_writes(std::string_view prefix, const storage::KvEntryMap& entries) {
  const std::string_view key = storage::kGeneralSettingsKey;
  if (prefix.size() > key.size() || !key.starts_with(prefix)) return {};
  const auto entry = entries.find(std::string(key.substr(prefix.size())));
  return {KvWrite{std::string(key), entry == entries.end() ? std::nullopt : std::optional(entry->second)}};
}

void write_kv_with_desktop_sync(shell::App& app, std::span<const KvWrite> writes, sql::Connection& conn) {
  const KvWrite* general = last_general_settings_write(writes);
  const auto write = [&] { storage::write_app_kv_batch(conn, writes); };
  if (!general) return write();
  const auto prefs = requested_preferences(*general);
  DesktopSync sync = desktop_sync_of(app);
  desktop::set_kv_with_startup_sync(sync.manager, sync.env, sync.queue, prefs.launch_at_startup,
                                    prefs.file_associations, !general->value.has_value(), write);
}

void replace_kv_prefix_body(shell::App& app, std::span<const KvWrite> implied, sql::Connection& conn,
                            std::string_view prefix, const storage::KvEntryMap& entries) {
  const KvWrite* general = last_general_settings_write(implied);
  const auto replace = [&] { storage::replace_app_kv_prefix(conn, prefix, entries); };
  if (!general) return replace();
  const auto prefs = requested_preferences(*general);
  DesktopSync sync = desktop_sync_of(app);
  desktop::replace_kv_prefix_with_startup_sync(sync.manager, sync.env, sync.queue, prefs.launch_at_startup,
                                               prefs.file_associations, !general->value.has_value(), replace);
}

void wipe_all_data_body(shell::App& app, std::span<const KvWrite> implied, sql::Connection& conn,
                        const storage::DataDir& data_dir) {
  const KvWrite* general = last_general_settings_write(implied);
  if (!general) return storage::wipe_all_tables(conn, data_dir.path());
  const auto prefs = requested_preferences(*general);
  DesktopSync sync = desktop_sync_of(app);
  // Once the tables are emptied the write has happened: a failed cleanup after that must not make the
  // synchronisation put back a registration and associations that the wiped settings no longer ask for,
  // nor skip the queue's new epoch. It is reported once the synchronisation has completed.
  std::optional<CommandError> incomplete;
  desktop::wipe_all_data_with_startup_sync(
      sync.manager, sync.env, sync.queue, prefs.launch_at_startup, prefs.file_associations,
      !general->value.has_value(),
      [&] { incomplete = storage::wipe_all_tables_reporting_cleanup(conn, data_dir.path()); });
  if (incomplete) throw *std::move(incomplete);
}

std::optional<std::string> get_kv_blocking(shell::App& app, std::string_view key) {
  return body_state<storage::Db>(app).with(
      [&](sql::Connection& conn) { return storage::read_app_kv_value(conn, key); });
}

void set_kv_batch_blocking(shell::App& app, std::vector<KvWrite> writes) {
  body_state<storage::Db>(app).with([&](sql::Connection& conn) { write_kv_with_desktop_sync(app, writes, conn); });
}

void set_kv_blocking(shell::App& app, std::string key, std::string value) {
  set_kv_batch_blocking(app, {KvWrite{std::move(key), std::move(value)}});
}

void delete_kv_blocking(shell::App& app, std::string key) {
  set_kv_batch_blocking(app, {KvWrite{std::move(key), std::nullopt}});
}

void replace_kv_prefix_blocking(shell::App& app, std::string_view prefix, const storage::KvEntryMap& entries) {
  const std::vector<KvWrite> implied = implied_general_settings_writes(prefix, entries);
  body_state<storage::Db>(app).with(
      [&](sql::Connection& conn) { replace_kv_prefix_body(app, implied, conn, prefix, entries); });
}

std::map<std::string, std::string> load_kv_all_blocking(shell::App& app) {
  return body_state<storage::Db>(app).with([](sql::Connection& conn) {
    sql::Statement st = storage::prepare_statement(conn, "SELECT key, value_json FROM app_kv");
    std::map<std::string, std::string> rows;
    for (auto& [key, value] : storage::query_rows(st, {}, [](const storage::Row& row) {
           return std::pair(row.text(0), row.text(1));
         }))
      rows.insert_or_assign(std::move(key), std::move(value));
    return rows;
  });
}

void wipe_all_data_blocking(shell::App& app) {
  auto& db = body_state<storage::Db>(app);
  const auto& data_dir = body_state<storage::DataDir>(app);
  const std::vector<KvWrite> implied = {KvWrite{std::string(storage::kGeneralSettingsKey), std::nullopt}};
  db.with([&](sql::Connection& conn) { wipe_all_data_body(app, implied, conn, data_dir); });
}

// ---- wrappers ----------------------------------------------------------------------------------------

shell::Reply get_kv(shell::CommandCall& call) {
  auto key = call.args().required<std::string>("key");
  shell::App& app = call.app;
  const auto value = call.blocking([&app, &key] { return get_kv_blocking(app, key); });
  std::string out;
  json::Writer writer(out);
  if (value) {
    writer.string(*value);
  } else {
    writer.null();
  }
  return shell::OkJson{std::move(out)};
}

shell::Reply set_kv(shell::CommandCall& call) {
  const auto args = call.args();
  auto key = args.required<std::string>("key");
  auto value = args.required<std::string>("value");
  shell::App& app = call.app;
  call.blocking([&] { set_kv_blocking(app, std::move(key), std::move(value)); });
  return null_reply();
}

shell::Reply set_kv_batch(shell::CommandCall& call) {
  auto entries = call.args().required<std::vector<std::pair<std::string, std::optional<std::string>>>>("entries");
  std::vector<KvWrite> writes;
  writes.reserve(entries.size());
  for (auto& [key, value] : entries) writes.push_back(KvWrite{std::move(key), std::move(value)});
  shell::App& app = call.app;
  call.blocking([&] { set_kv_batch_blocking(app, std::move(writes)); });
  return null_reply();
}

shell::Reply delete_kv(shell::CommandCall& call) {
  auto key = call.args().required<std::string>("key");
  shell::App& app = call.app;
  call.blocking([&] { delete_kv_blocking(app, std::move(key)); });
  return null_reply();
}

shell::Reply replace_kv_prefix(shell::CommandCall& call) {
  const auto args = call.args();
  const auto prefix = args.required<std::string>("prefix");
  const json::KvEntries entries = json::kv_entries_from_arg(args);
  shell::App& app = call.app;
  call.blocking([&] { replace_kv_prefix_blocking(app, prefix, entries); });
  return null_reply();
}

shell::Reply load_kv_all(shell::CommandCall& call) {
  shell::App& app = call.app;
  const auto rows = call.blocking([&app] { return load_kv_all_blocking(app); });
  std::string out;
  json::Writer writer(out);
  writer.begin_object();
  for (const auto& [key, value] : rows) {
    writer.key(key);
    writer.string(value);
  }
  writer.end_object();
  return shell::OkJson{std::move(out)};
}

shell::Reply wipe_all_data(shell::CommandCall& call) {
  shell::App& app = call.app;
  call.blocking([&app] { wipe_all_data_blocking(app); });
  return null_reply();
}

}  // namespace qm::commands
