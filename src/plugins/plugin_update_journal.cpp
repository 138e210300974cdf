#include "plugins/plugin_update_journal.h"

#include <cstdint>
#include <system_error>
#include <utility>

#include "core/files.h"
#include "core/log.h"
#include "core/transaction.h"
#include "events/event_log.h"
#include "events/local_event_guard.h"
#include "json/value.h"
#include "plugin_data/plugin_kv.h"
#include "db/query.h"
#include "json/decode_error.h"
#include "plugins/plugin_ids.h"
#include "plugins/plugin_tree_files.h"
#include "plugins/plugin_update_queries.h"

namespace qm::plugins {
namespace fs = std::filesystem;

namespace {


plugin_data::PluginDataSnapshot decode_stored_snapshot(std::string_view text) {
  try {
    return plugin_data::decode_plugin_data_snapshot_json(text);
  } catch (const json::DecodeError& e) {
    throw map_json_error(e.text());
  }
}

// Flushes a folder through the seam; a failure is the mapped CommandError.
void sync_journal_directory(FileSystem& disk, const fs::path& dir) {
  if (const std::error_code ec = sync_tree_directory(disk, dir)) throw map_io_error(ec);
}

}  // namespace

CommandError invalid_plugin_update_identity() {
  return CommandError::plugin_invalid_argument("invalid plugin update identity");
}

fs::path check_plugin_update_id(const fs::path& plugins_dir, std::string_view update_id) {
  if (!is_uuid_text(update_id)) throw invalid_plugin_update_identity();
  return plugins_dir / kUpdatesDirName / fs::path(std::string(update_id));
}

std::optional<PluginUpdateJournalEntry> read_plugin_update(sql::Connection& conn, std::string_view update_id) {
  sql::Statement st = db::prepare_statement(conn, kPluginUpdateJournalRowSql);
  return query_plugin_update_journal_row(st, update_id, [&](const PluginUpdateJournalRow& row) {
    PluginUpdateJournalEntry entry;
    entry.update_id = std::string(update_id);
    entry.plugin_id = row.plugin_id;
    entry.candidate_token = row.candidate_token;
    entry.had_previous = row.had_previous;
    entry.baseline = decode_stored_snapshot(row.baseline_json);
    entry.phase = row.phase;
    if (row.accepted_json) entry.accepted = decode_stored_snapshot(*row.accepted_json);
    return entry;
  });
}

std::vector<PluginUpdateJournalEntry> list_plugin_update_ids(sql::Connection& conn) {
  sql::Statement st = db::prepare_statement(conn, kPluginUpdateIdsSql);
  const std::vector<std::string> ids = db::query_rows(st, {}, map_plugin_update_id_row);
  return plugin_update_rows(std::span<const std::string>(ids),
                            [&](const std::string& id) { return read_plugin_update(conn, id); });
}

void finish_plugin_update(sql::Connection& conn, const fs::path& plugins_dir, std::string_view update_id,
                          FileSystem& disk) {
  const auto entry = read_plugin_update(conn, update_id);
  if (!entry) return;
  if (entry->phase != kPhaseAccepted) {
    throw CommandError::plugin_recovery_required("unaccepted plugin update cannot be finalized");
  }
  remove_plugin_update_backup(plugins_dir, update_id, disk);
  sql::Statement del =
      db::prepare_statement(conn, "DELETE FROM plugin_update_journal WHERE update_id=?1 AND phase='accepted'");
  db::execute(del, {update_id});
}

void remove_plugin_update_backup(const fs::path& plugins_dir, std::string_view update_id, FileSystem& disk) {
  const fs::path backup = check_plugin_update_id(plugins_dir, update_id);
  if (!tree_entry_exists(backup)) return;
  if (const std::error_code ec = remove_tree_through(disk, backup)) throw map_io_error(ec);
  // The removal must not come back after a crash once the row that owned it is gone.
  sync_journal_directory(disk, backup.parent_path());
}

// ---- writes -------------------------------------------------------------------------------------------

namespace {

constexpr std::string_view kScheduleRunsName = "schedule-runs";
constexpr std::string_view kScheduleStateName = "schedule-state";

// Removes a path with everything in it when it exists, then flushes its parent; file errors are mapped.
void remove_tree_if_present(FileSystem& disk, const fs::path& path) {
  if (!tree_entry_exists(path)) return;
  if (const std::error_code ec = remove_tree_through(disk, path)) throw map_io_error(ec);
  sync_journal_directory(disk, path.parent_path());
}

void rename_path(FileSystem& disk, const fs::path& from, const fs::path& to) {
  if (const std::error_code ec = rename_tree(disk, from, to)) throw map_io_error(ec);
}

CommandError invalid_publication() { return CommandError::plugin_invalid_argument("invalid plugin preference publication"); }

// A local-decision check's failure as the update's error: a clock that does not follow the log is busy
// data, every other failure an invalid argument; the message is kept.
CommandError publication_check_error(const CommandError& e) {
  if (e.code == error_code::memory_conflict) return CommandError::plugin_data_busy(e.message);
  return CommandError::plugin_invalid_argument(e.message);
}

// Takes the event's key out of the change set and checks that the event publishes exactly that change.
void check_preference_event(const events::EventRow& event, std::map<std::string, nlohmann::json>& changes) {
  const nlohmann::json& payload = event.payload;
  std::string key;
  if (payload.is_object()) {
    if (const auto it = payload.find("key"); it != payload.end() && it->is_string()) key = it->get<std::string>();
  }
  const auto change = changes.find(key);
  if (change == changes.end()) throw invalid_publication();
  const nlohmann::json value = std::move(change->second);
  changes.erase(change);
  const auto published = payload.find("value");
  const bool valid = published != payload.end() && json::value_equal(*published, value) && is_uuid_text(event.id) &&
                     event.type == "preference.changed" && event.aggregate_type == "preference" &&
                     event.aggregate_id == key && payload.size() == 2;
  if (!valid) throw invalid_publication();
}

}  // namespace

namespace {

// Begin's check snapshot with the data version it was taken under.
struct CheckedBaseline {
  plugin_data::PluginDataSnapshot snapshot;
  std::int64_t data_version = 0;
};

// insert_plugin_update; with `checked`, its snapshot is the baseline when the data version inside the
// transaction is still the one it was taken under (nothing was committed since), else the data is read.
PluginUpdateJournalEntry insert_update(sql::Connection& conn, std::string_view update_id, std::string_view plugin_id,
                                       const std::optional<std::string>& candidate_token,
                                       std::optional<bool> had_previous, CheckedBaseline* checked) {
  const bool identity = is_uuid_text(update_id) &&
                        (candidate_token ? is_uuid_text(*candidate_token) && had_previous.has_value()
                                         : !had_previous.has_value());
  if (!identity) throw invalid_plugin_update_identity();
  // The row is on disk before the plugin's files change: a power cut must not leave them changed with no
  // row to roll them back.
  const sql::DurableCommits durable(conn);
  return sql::in_immediate_transaction(conn, [&] {
    sql::Statement pending = db::prepare_statement(conn, kPluginUpdateInJournalSql);
    if (query_plugin_update_in_journal(pending, plugin_id)) throw CommandError::plugin_recovery_required("plugin update already pending");
    PluginUpdateJournalEntry entry;
    if (checked != nullptr && query_data_version(conn) == checked->data_version) {
      entry.baseline = std::move(checked->snapshot);
    } else {
      entry.baseline = plugin_data::read_plugin_kv_rows(conn, plugin_id);
    }
    const std::string baseline_json = plugin_data::write_plugin_data_snapshot_text(entry.baseline);
    std::optional<std::int64_t> flag;
    if (had_previous) flag = *had_previous ? 1 : 0;
    sql::Statement ins = db::prepare_statement(
        conn,
        "INSERT INTO plugin_update_journal (update_id,plugin_id,candidate_token,had_previous,baseline_json,phase) "
        "VALUES (?1,?2,?3,?4,?5,'prepared')");
    db::execute(ins, {update_id, plugin_id, candidate_token, flag, baseline_json});
    entry.update_id = std::string(update_id);
    entry.plugin_id = std::string(plugin_id);
    entry.candidate_token = candidate_token;
    entry.had_previous = had_previous;
    entry.phase = std::string(kPhasePrepared);
    return entry;
  });
}

}  // namespace

PluginUpdateJournalEntry insert_plugin_update(sql::Connection& conn, std::string_view update_id,
                                              std::string_view plugin_id,
                                              const std::optional<std::string>& candidate_token,
                                              std::optional<bool> had_previous) {
  return insert_update(conn, update_id, plugin_id, candidate_token, had_previous, nullptr);
}

PluginUpdateJournalEntry begin_plugin_update(sql::Connection& conn, const fs::path& plugins_dir,
                                             std::string_view plugin_id,
                                             const std::optional<std::string>& candidate_token,
                                             std::string_view update_id, FileSystem& disk) {
  const fs::path backup = check_plugin_update_id(plugins_dir, update_id);
  if (auto existing = read_plugin_update(conn, update_id)) {
    if (existing->plugin_id == plugin_id && existing->candidate_token == candidate_token) return std::move(*existing);
    throw CommandError::plugin_invalid_argument("plugin update identity belongs to another candidate");
  }
  for (const PluginUpdateJournalEntry& e : list_plugin_update_ids(conn)) {
    if (e.plugin_id == plugin_id) throw CommandError::plugin_recovery_required("plugin update already pending");
  }
  // A check of the id and of the stored data. The insert records it as the baseline when no other
  // connection committed in between (this one writes nothing before the insert); else it reads again.
  CheckedBaseline checked;
  checked.data_version = query_data_version(conn);
  checked.snapshot = plugin_data::snapshot_plugin_kv(conn, plugin_id);
  if (!candidate_token) return insert_update(conn, update_id, plugin_id, std::nullopt, std::nullopt, &checked);

  auto candidate = open_plugin_candidate(plugins_dir, *candidate_token);
  if (!candidate) throw CommandError::plugin_recovery_required(std::move(candidate.error()));
  if (candidate->id != plugin_id) throw CommandError::plugin_invalid_argument("candidate belongs to another plugin");

  if (const std::error_code ec = make_tree_directories(disk, backup)) throw map_io_error(ec);
  const fs::path target = plugins_dir / fs::path(std::string(plugin_id));
  const bool had_previous = tree_entry_exists(target);
  if (had_previous) {
    const fs::path previous = backup / kPreviousDirName;
    if (auto copied = copy_tree(disk, target, previous, {.durable = true}); !copied) {
      throw CommandError::plugin_recovery_required(std::move(copied.error()));
    }
  }
  // The backup, its files and its names (".updates" itself included, made by the first update), must be
  // on disk before a row relies on them.
  sync_journal_directory(disk, backup);
  sync_journal_directory(disk, backup.parent_path());
  sync_journal_directory(disk, plugins_dir);
  try {
    return insert_update(conn, update_id, plugin_id, candidate_token, had_previous, &checked);
  } catch (const CommandError&) {
    if (tree_entry_exists(backup)) {
      if (const std::error_code rm = remove_tree_through(disk, backup)) {
        log::warn(kPluginUpdatesTarget, "plugin baseline cleanup failed: {}", map_io_error(rm).display());
      }
    }
    throw;
  }
}

std::map<std::string, nlohmann::json> plugin_preference_changes(const plugin_data::PluginDataSnapshot& baseline,
                                                                const plugin_data::PluginDataSnapshot& live) {
  std::map<std::string, nlohmann::json> changes;
  const std::string prefix = std::string(plugin_data::kPluginKvKeyPrefix) + live.plugin_id + ".";
  auto consider = [&](const std::string& name) {
    if (name == kScheduleRunsName || name == kScheduleStateName) return;
    const auto b = baseline.kv.find(name);
    const auto l = live.kv.find(name);
    if (b != baseline.kv.end() && l != live.kv.end() && b->second == l->second) return;
    nlohmann::json value;  // null: the name is gone
    if (l != live.kv.end()) {
      try {
        value = json::parse_json(l->second);
      } catch (const json::DecodeError&) {
        return;
      }
    }
    changes.insert_or_assign(prefix + name, std::move(value));
  };
  for (const auto& [name, text] : baseline.kv) consider(name);
  for (const auto& [name, text] : live.kv) {
    if (!baseline.kv.contains(name)) consider(name);
  }
  return changes;
}

PluginUpdateJournalEntry accept_plugin_update(sql::Connection& conn, std::string_view update_id,
                                              const std::map<std::string, std::string>& expected_kv,
                                              const std::optional<std::string>& expected_schema,
                                              std::span<const events::EventRow> events) {
  // Answered only once on disk: the finish that follows removes the baseline, which a lost acceptance
  // would need to roll back.
  const sql::DurableCommits durable(conn);
  sql::ImmediateTransaction tx(conn);  // the early return below must not commit
  auto entry = read_plugin_update(conn, update_id);
  if (!entry) throw CommandError::plugin_recovery_required("plugin update baseline is missing");
  if (entry->phase == kPhaseAccepted) return std::move(*entry);
  plugin_data::PluginDataSnapshot live = plugin_data::read_plugin_kv_rows(conn, entry->plugin_id);
  if (live.kv != expected_kv || live.schema != expected_schema) {
    throw CommandError::plugin_data_busy("plugin data changed before acceptance");
  }
  auto changes = plugin_preference_changes(entry->baseline, live);
  if (events.size() != changes.size()) {
    throw CommandError::plugin_invalid_argument("incomplete plugin preference publication");
  }
  for (const events::EventRow& event : events) {
    try {
      events::check_local_decision_clock(conn, event);
    } catch (const CommandError& e) {
      throw publication_check_error(e);
    }
    check_preference_event(event, changes);
  }
  const events::CommitReport report = events::append_and_apply_events(conn, events);
  if (report.appended != events.size() || report.applied != events.size()) {
    throw CommandError::plugin_data_busy("plugin preferences could not be accepted as the current values");
  }
  const std::string accepted_json = plugin_data::write_plugin_data_snapshot_text(live);
  sql::Statement upd = db::prepare_statement(
      conn, "UPDATE plugin_update_journal SET phase='accepted',accepted_json=?2 WHERE update_id=?1");
  db::execute(upd, {update_id, accepted_json});
  tx.commit();
  entry->phase = std::string(kPhaseAccepted);
  entry->accepted = std::move(live);
  return std::move(*entry);
}

void rollback_plugin_update(sql::Connection& conn, const fs::path& plugins_dir, std::string_view update_id,
                            FileSystem& disk) {
  // Taken before the row is read: while it stays the same, no other connection has committed since, so
  // the data step below can check the row without decoding its baseline again.
  const std::int64_t data_version = query_data_version(conn);
  const auto entry = read_plugin_update(conn, update_id);
  if (!entry) throw CommandError::plugin_recovery_required("plugin recovery record is missing");
  if (entry->phase == kPhaseAccepted) throw CommandError::plugin_recovery_required("accepted plugin update cannot be rolled back");

  if (entry->had_previous) {
    const fs::path backup = check_plugin_update_id(plugins_dir, update_id);
    // The row's plugin id names a directory that is replaced or removed below: it must be a plugin id.
    if (!is_valid_plugin_id(entry->plugin_id)) throw CommandError::plugin_invalid_argument("invalid plugin data owner");
    const fs::path target = plugins_dir / fs::path(entry->plugin_id);
    if (*entry->had_previous) {
      const fs::path previous = backup / kPreviousDirName;
      const fs::path restoring = backup / kRestoringDirName;
      const fs::path replaced = backup / kReplacedDirName;
      std::error_code ec;
      if (!fs::is_regular_file(fs::symlink_status(previous / kManifestFileName, ec))) {
        throw CommandError::plugin_recovery_required("retained plugin baseline is missing");
      }
      remove_tree_if_present(disk, restoring);
      if (auto copied = copy_tree(disk, previous, restoring, {.durable = true}); !copied) {
        throw CommandError::plugin_recovery_required(std::move(copied.error()));
      }
      remove_tree_if_present(disk, replaced);
      if (tree_entry_exists(target)) rename_path(disk, target, replaced);
      rename_path(disk, restoring, target);
      // Both renames are flushed before the data step commits; a crash between them leaves the prepared
      // row, and the rollback runs again from the start.
      sync_journal_directory(disk, plugins_dir);
      sync_journal_directory(disk, backup);
    } else {
      remove_tree_if_present(disk, target);
    }
  }

  // The row's removal is on disk before the backup goes: a power cut must not leave the row without the
  // baseline it names.
  const sql::DurableCommits durable(conn);
  sql::in_immediate_transaction(conn, [&] {
    std::optional<PluginUpdateJournalState> state;
    std::optional<PluginUpdateJournalEntry> again;
    const plugin_data::PluginDataSnapshot* baseline = &entry->baseline;
    if (query_data_version(conn) == data_version) {
      sql::Statement st = db::prepare_statement(conn, kPluginUpdateJournalStateSql);
      state = query_plugin_update_journal_state(st, update_id);
    } else if ((again = read_plugin_update(conn, update_id))) {
      state = PluginUpdateJournalState{again->plugin_id, again->phase};
      baseline = &again->baseline;
    }
    if (!state) throw CommandError::plugin_recovery_required("plugin update baseline is missing");
    if (state->phase != kPhasePrepared) throw CommandError::plugin_recovery_required("accepted plugin update cannot be rolled back");
    plugin_data::replace_plugin_kv_rows(conn, state->plugin_id, *baseline);
    sql::Statement del = db::prepare_statement(conn, "DELETE FROM plugin_update_journal WHERE update_id=?1");
    db::execute(del, {update_id});
  });

  try {
    remove_plugin_update_backup(plugins_dir, update_id, disk);
  } catch (const CommandError& e) {
    log::warn(kPluginUpdatesTarget, "plugin recovered but backup cleanup failed: {}", e.display());
  }
}

std::vector<PluginRecoveryStatus> plugin_recovery_statuses(sql::Connection& conn) {
  std::vector<PluginRecoveryStatus> out;
  for (PluginUpdateJournalEntry& e : list_plugin_update_ids(conn)) {
    if (e.phase == kPhasePrepared) out.push_back({std::move(e.plugin_id), std::string(error_code::plugin_recovery_required)});
  }
  return out;
}

}  // namespace qm::plugins
