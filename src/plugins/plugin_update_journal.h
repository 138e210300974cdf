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
// installed-plugins directory comes from the caller. Failures are thrown as CommandError.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/command_error.h"
#include "core/sqlite.h"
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

// "plugin/recovery-required" and "plugin/data-busy": the two kinds of the update journal that the error
// table has no row for yet. Each code is spelled here once, in the table's form, and every call site goes
// through these; they become the table's named constructors once it has the rows.
CommandError plugin_recovery_required(std::string message);
CommandError plugin_data_busy(std::string message);

// The one answer of a malformed update id or candidate token: "plugin/invalid-argument"
// "invalid plugin update identity".
CommandError invalid_plugin_update_identity();

// "plugins/.updates/<update id>" for a valid update id; invalid_plugin_update_identity() otherwise.
std::filesystem::path check_plugin_update_id(const std::filesystem::path& plugins_dir, std::string_view update_id);

// The entry of the update id, absent when it has no row. The id is not checked. A stored snapshot that
// does not decode is "internal" with the reader's text.
std::optional<PluginUpdateJournalEntry> read_plugin_update(sql::Connection& conn, std::string_view update_id);

// Every entry, in update_id order (byte order). A row that vanishes between the listing and its read is
// "internal" "plugin update disappeared".
std::vector<PluginUpdateJournalEntry> list_plugin_update_ids(sql::Connection& conn);

// Ends an accepted update: removes its backup directory, then its row. An unknown update id succeeds
// doing nothing; a prepared one is "plugin/recovery-required" "unaccepted plugin update cannot be
// finalized". A failed removal is returned and the row stays.
void finish_plugin_update(sql::Connection& conn, const std::filesystem::path& plugins_dir, std::string_view update_id);

// Removes "plugins/.updates/<update id>" with everything in it; a missing one is no error. Checks the id
// first (invalid_plugin_update_identity()); file errors are mapped ("fs/…", "internal").
void remove_plugin_update_backup(const std::filesystem::path& plugins_dir, std::string_view update_id);

}  // namespace qm::plugins
