// The plugin update journal: at most one durable update per plugin in the device-local table
// `plugin_update_journal`, with the baseline (a copy of the installed plugin under
// "plugins/.updates/<update id>/previous" and a `PluginDataSnapshot` of its stored data) that lets an
// interrupted update be rolled back, or finished once the page accepted it.
//
// An update id (and a candidate token given here) is a UUID text in one of the standard forms, kept
// exactly as given: it is stored, compared and used as a directory name unchanged.
//
// Every function that takes a connection runs while its caller holds the `Db` lock (the start-up
// recovery owns the connection alone); the file work of an operation happens under that lock too. The
// installed-plugins directory comes from the caller; every file step goes through the file-system seam
// given (the real one by default), so that a test can fail each in turn. Failures are thrown as
// CommandError.
#pragma once

#include <filesystem>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "core/command_error.h"
#include "core/file_system.h"
#include "core/sqlite.h"
#include "db/listed_rows.h"
#include "events/event_row.h"
#include "json/record.h"
#include "plugin_data/plugin_data_snapshot.h"

namespace qm::plugins {

inline constexpr std::string_view kPluginUpdatesTarget = "quire_mark_desktop_lib::plugin_updates";

inline constexpr std::string_view kPhasePrepared = "prepared";
inline constexpr std::string_view kPhaseAccepted = "accepted";

// The members of an update's backup directory.
inline constexpr std::string_view kPreviousDirName = "previous";
inline constexpr std::string_view kRestoringDirName = "restoring";
inline constexpr std::string_view kReplacedDirName = "replaced";

// One journal row with its snapshots decoded.
struct PluginUpdateJournalEntry {
  std::string update_id;
  std::string plugin_id;
  std::optional<std::string> candidate_token;  // absent for an update of the plugin's data alone
  std::optional<bool> had_previous;            // absent exactly when the token is
  plugin_data::PluginDataSnapshot baseline;
  std::string phase;  // kPhasePrepared or kPhaseAccepted
  std::optional<plugin_data::PluginDataSnapshot> accepted;
  friend bool operator==(const PluginUpdateJournalEntry&, const PluginUpdateJournalEntry&) = default;
};

constexpr auto describe_record(json::RecordTag<PluginUpdateJournalEntry>) {
  using namespace qm::json;
  return record<PluginUpdateJournalEntry>("PluginUpdateJournalEntry", Unknown::ignore,
                                          member("updateId", &PluginUpdateJournalEntry::update_id),
                                          member("pluginId", &PluginUpdateJournalEntry::plugin_id),
                                          member("candidateToken", &PluginUpdateJournalEntry::candidate_token),
                                          member("hadPrevious", &PluginUpdateJournalEntry::had_previous),
                                          member("baseline", &PluginUpdateJournalEntry::baseline),
                                          member("phase", &PluginUpdateJournalEntry::phase),
                                          member("accepted", &PluginUpdateJournalEntry::accepted));
}

// The one answer of a malformed update id or candidate token: "plugin/invalid-argument"
// "invalid plugin update identity".
CommandError invalid_plugin_update_identity();

// "plugins/.updates/<update id>" for a valid update id; invalid_plugin_update_identity() otherwise.
std::filesystem::path check_plugin_update_id(const std::filesystem::path& plugins_dir, std::string_view update_id);

// The entry of the update id, absent when it has no row. The id is not checked. A stored snapshot that
// does not decode is "internal" with the reader's text.
std::optional<PluginUpdateJournalEntry> read_plugin_update(sql::Connection& conn, std::string_view update_id);

// The entries of the listed update ids, each read with `read_plugin_update(id)`: "internal" /
// "plugin update disappeared" for one that vanished.
template <class Id, class Read>
auto plugin_update_rows(std::span<const Id> ids, Read&& read_plugin_update) {
  return db::rows_of_listed_ids(ids, read_plugin_update, [] { return internal_error("plugin update disappeared"); });
}

// Every entry, in update_id order (byte order). A row that vanishes between the listing and its read is
// "internal" "plugin update disappeared".
std::vector<PluginUpdateJournalEntry> list_plugin_update_ids(sql::Connection& conn);

// Ends an accepted update: removes its backup directory, then its row. An unknown update id succeeds
// doing nothing; a prepared one is "plugin/recovery-required" "unaccepted plugin update cannot be
// finalized". A failed removal is returned and the row stays.
void finish_plugin_update(sql::Connection& conn, const std::filesystem::path& plugins_dir, std::string_view update_id,
                          FileSystem& disk = posix_file_system());

// Removes "plugins/.updates/<update id>" with everything in it; a missing one is no error. Checks the id
// first (invalid_plugin_update_identity()); file errors are mapped ("fs/…", "internal").
void remove_plugin_update_backup(const std::filesystem::path& plugins_dir, std::string_view update_id,
                                 FileSystem& disk = posix_file_system());

// Inserts a prepared row for the plugin with the baseline read in the same "BEGIN IMMEDIATE"
// transaction. A token needs a had-previous flag and no token allows none (both otherwise, and a
// malformed id or token: invalid_plugin_update_identity()); a plugin that has a row already is
// "plugin/recovery-required" "plugin update already pending". Writes no file.
PluginUpdateJournalEntry insert_plugin_update(sql::Connection& conn, std::string_view update_id,
                                              std::string_view plugin_id,
                                              const std::optional<std::string>& candidate_token,
                                              std::optional<bool> had_previous);

// Begins an update: with a candidate token, copies "plugins/<plugin id>" (when installed) to the backup's
// "previous" directory and flushes the backup's directories, then inserts the row. A repeated call with the same update id,
// plugin and token answers the stored entry and changes nothing; the id used for another plugin or token
// is "plugin/invalid-argument" "plugin update identity belongs to another candidate". Without a token only
// the data baseline is recorded. A failed insert removes the backup it made.
PluginUpdateJournalEntry begin_plugin_update(sql::Connection& conn, const std::filesystem::path& plugins_dir,
                                             std::string_view plugin_id,
                                             const std::optional<std::string>& candidate_token,
                                             std::string_view update_id, FileSystem& disk = posix_file_system());

// Accepts a prepared update: in one "BEGIN IMMEDIATE" transaction checks the plugin's live data against
// `expected_kv` and `expected_schema` ("plugin/data-busy" "plugin data changed before acceptance"),
// checks that the events publish exactly the preference changes from the baseline to the live data, one
// local "preference.changed" event per change, appends and applies them, and stores the live data as the
// accepted snapshot. An accepted entry is answered as stored, unchecked.
PluginUpdateJournalEntry accept_plugin_update(sql::Connection& conn, std::string_view update_id,
                                              const std::map<std::string, std::string>& expected_kv,
                                              const std::optional<std::string>& expected_schema,
                                              std::span<const events::EventRow> events);

// Puts a prepared update's baseline back: the previous files into "plugins/<plugin id>" (through the
// backup's "restoring" and "replaced" directories, the renames flushed), or the plugin's directory removed
// when it was not installed; then in one "BEGIN IMMEDIATE" transaction the baseline data and the row's
// removal; then the backup directory (a failure there is only logged). Each file step tolerates what an
// interrupted earlier run left, so a rollback that failed half-way can simply run again.
void rollback_plugin_update(sql::Connection& conn, const std::filesystem::path& plugins_dir, std::string_view update_id,
                            FileSystem& disk = posix_file_system());

// The preference changes from a baseline to a live snapshot of one plugin: for each name whose value
// text differs (or exists on one side only), apart from "schedule-runs" and "schedule-state", the key
// "quire-mark-plugin.<id>.<name>" with the live value read as JSON (null for a removed name; a live text
// that is not JSON is left out). Ordered by key.
std::map<std::string, nlohmann::json> plugin_preference_changes(const plugin_data::PluginDataSnapshot& baseline,
                                                                const plugin_data::PluginDataSnapshot& live);

// One plugin whose update still waits in phase "prepared".
struct PluginRecoveryStatus {
  std::string plugin_id;
  std::string code;  // always "plugin/recovery-required"
  friend bool operator==(const PluginRecoveryStatus&, const PluginRecoveryStatus&) = default;
};

constexpr auto describe_record(json::RecordTag<PluginRecoveryStatus>) {
  using namespace qm::json;
  return record<PluginRecoveryStatus>("PluginRecoveryStatus", Unknown::ignore,
                                      member("pluginId", &PluginRecoveryStatus::plugin_id),
                                      member("code", &PluginRecoveryStatus::code));
}

// The prepared entries of the journal, in update_id order; accepted ones are left out.
std::vector<PluginRecoveryStatus> plugin_recovery_statuses(sql::Connection& conn);

}  // namespace qm::plugins
