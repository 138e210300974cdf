#include "plugins/plugin_update_journal.h"

#include <system_error>
#include <utility>

#include "core/files.h"
#include "db/listed_rows.h"
#include "db/query.h"
#include "json/decode_error.h"
#include "plugins/plugin_ids.h"
#include "plugins/plugin_update_queries.h"

namespace qm::plugins {
namespace fs = std::filesystem;

namespace {

plugin_data::PluginDataSnapshot decode_stored_snapshot(const std::string& text) {
  try {
    return plugin_data::decode_plugin_data_snapshot_json(text);
  } catch (const json::DecodeError& e) {
    throw map_json_error(e.text());
  }
}

// Whether the path's own metadata (a link is not followed) can be read.
bool path_exists(const fs::path& path) {
  std::error_code ec;
  const auto status = fs::symlink_status(path, ec);
  return !ec && status.type() != fs::file_type::not_found;
}

}  // namespace

CommandError plugin_recovery_required(std::string message) {
  return new_app_error_owned("plugin/recovery-required", std::move(message));
}

CommandError plugin_data_busy(std::string message) { return new_app_error_owned("plugin/data-busy", std::move(message)); }

CommandError invalid_plugin_update_identity() {
  return CommandError::plugin_invalid_argument("invalid plugin update identity");
}

fs::path check_plugin_update_id(const fs::path& plugins_dir, std::string_view update_id) {
  if (!is_uuid_text(update_id)) throw invalid_plugin_update_identity();
  return plugins_dir / kUpdatesDirName / fs::path(std::string(update_id));
}

std::optional<PluginUpdateJournalEntry> read_plugin_update(sql::Connection& conn, std::string_view update_id) {
  sql::Statement st = storage::prepare_statement(conn, kPluginUpdateJournalRowSql);
  auto row = query_plugin_update_journal_row(st, update_id);
  if (!row) return std::nullopt;
  PluginUpdateJournalEntry entry;
  entry.update_id = std::string(update_id);
  entry.plugin_id = std::move(row->plugin_id);
  entry.candidate_token = std::move(row->candidate_token);
  entry.had_previous = row->had_previous;
  entry.baseline = decode_stored_snapshot(row->baseline_json);
  entry.phase = std::move(row->phase);
  if (row->accepted_json) entry.accepted = decode_stored_snapshot(*row->accepted_json);
  return entry;
}

std::vector<PluginUpdateJournalEntry> list_plugin_update_ids(sql::Connection& conn) {
  sql::Statement st = storage::prepare_statement(conn, kPluginUpdateIdsSql);
  const std::vector<std::string> ids = storage::query_rows(st, {}, map_plugin_update_id_row);
  return storage::plugin_update_rows(std::span<const std::string>(ids),
                                     [&](const std::string& id) { return read_plugin_update(conn, id); });
}

void finish_plugin_update(sql::Connection& conn, const fs::path& plugins_dir, std::string_view update_id) {
  const auto entry = read_plugin_update(conn, update_id);
  if (!entry) return;
  if (entry->phase != kPhaseAccepted) {
    throw plugin_recovery_required("unaccepted plugin update cannot be finalized");
  }
  remove_plugin_update_backup(plugins_dir, update_id);
  sql::Statement del =
      storage::prepare_statement(conn, "DELETE FROM plugin_update_journal WHERE update_id=?1 AND phase='accepted'");
  storage::execute(del, {update_id});
}

void remove_plugin_update_backup(const fs::path& plugins_dir, std::string_view update_id) {
  const fs::path backup = check_plugin_update_id(plugins_dir, update_id);
  if (!path_exists(backup)) return;
  std::error_code ec;
  fs::remove_all(backup, ec);
  if (ec) throw map_io_error(ec);
  // The removal must not come back after a crash once the row that owned it is gone.
  sync_directory(backup.parent_path());
}

}  // namespace qm::plugins
