#include "desktop/settings_writes.h"

#include <optional>
#include <string>
#include <utility>

#include "backup/backup_staging.h"
#include "db/data_wipe.h"
#include "desktop/desktop_shell.h"
#include "desktop/desktop_startup.h"
#include "desktop/external_open_queue.h"
#include "settings/general_settings.h"
#include "settings/settings_queries.h"

namespace qm::desktop {

namespace {

using settings::KvWrite;

// What a write of the general settings brings into line besides the database.
struct DesktopSync {
  StartupManager& manager;
  AssociationEnvironment env;
  ExternalOpenQueue& queue;
};

DesktopSync desktop_sync_of(shell::App& app) {
  return DesktopSync{*app.body_state<StartAtLogin>().manager, association_environment(app),
                     app.body_state<ExternalOpenQueue>()};
}

// The preferences the general-settings write leaves in effect; throws the validation error, before
// anything is written or any registration touched.
settings::DesktopPreferences requested_preferences(const KvWrite& general) {
  return settings::parse_general_settings(general.value ? std::optional<std::string_view>(*general.value)
                                                       : std::nullopt);
}

// The stages no task holds any more keep decrypted copies (a backup's database, its "secret.key"): once
// the tables are empty, they go too. A stage of a live task is active and stays with its task.
void remove_idle_backup_stages(shell::App& app) {
  if (const auto* staging = app.try_state<backup::BackupStaging>()) backup::run_backup_staging_cleanup(*staging);
}

}  // namespace

const KvWrite* last_general_settings_write(std::span<const KvWrite> writes) {
  for (auto it = writes.rbegin(); it != writes.rend(); ++it) {
    if (it->key == settings::kGeneralSettingsKey) return &*it;
  }
  return nullptr;
}

std::vector<KvWrite> implied_general_settings_writes(std::string_view prefix, const settings::KvEntryMap& entries) {
  const std::string_view key = settings::kGeneralSettingsKey;
  if (prefix.size() > key.size() || !key.starts_with(prefix)) return {};
  const auto entry = entries.find(std::string(key.substr(prefix.size())));
  return {KvWrite{std::string(key), entry == entries.end() ? std::nullopt : std::optional(entry->second)}};
}

void write_kv_with_desktop_sync(shell::App& app, std::span<const KvWrite> writes, sql::Connection& conn) {
  const KvWrite* general = last_general_settings_write(writes);
  const auto write = [&] { settings::write_app_kv_batch(conn, writes); };
  if (!general) return write();
  // A refused entry leaves the system's registration as it found it.
  settings::check_app_kv_writes(writes);
  const auto prefs = requested_preferences(*general);
  DesktopSync sync = desktop_sync_of(app);
  set_kv_with_startup_sync(sync.manager, sync.env, sync.queue, prefs.launch_at_startup, prefs.file_associations,
                           !general->value.has_value(), write);
}

void replace_kv_prefix_body(shell::App& app, std::span<const KvWrite> implied, sql::Connection& conn,
                            std::string_view prefix, const settings::KvEntryMap& entries) {
  const KvWrite* general = last_general_settings_write(implied);
  const auto replace = [&] { settings::replace_app_kv_prefix(conn, prefix, entries); };
  if (!general) return replace();
  settings::check_app_kv_prefix_entries(prefix, entries);
  const auto prefs = requested_preferences(*general);
  DesktopSync sync = desktop_sync_of(app);
  replace_kv_prefix_with_startup_sync(sync.manager, sync.env, sync.queue, prefs.launch_at_startup,
                                      prefs.file_associations, !general->value.has_value(), replace);
}

void wipe_all_data_body(shell::App& app, std::span<const KvWrite> implied, sql::Connection& conn,
                        const db::DataDir& data_dir) {
  const KvWrite* general = last_general_settings_write(implied);
  if (!general) {
    db::wipe_all_tables(conn, data_dir.path());
    remove_idle_backup_stages(app);
    return;
  }
  const auto prefs = requested_preferences(*general);
  DesktopSync sync = desktop_sync_of(app);
  // Once the tables are emptied the write has happened: a failed cleanup after that must not make the
  // synchronisation put back a registration and associations that the wiped settings no longer ask for,
  // nor skip the queue's new epoch. It is reported once the synchronisation has completed.
  std::optional<CommandError> incomplete;
  wipe_all_data_with_startup_sync(
      sync.manager, sync.env, sync.queue, prefs.launch_at_startup, prefs.file_associations,
      !general->value.has_value(),
      [&] { incomplete = db::wipe_all_tables_reporting_cleanup(conn, data_dir.path()); });
  remove_idle_backup_stages(app);
  if (incomplete) throw *std::move(incomplete);
}

}  // namespace qm::desktop
