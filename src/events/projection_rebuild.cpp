#include "events/projection_rebuild.h"

#include <sqlite3.h>

#include <nlohmann/json.hpp>

#include <algorithm>
#include <utility>

#include "core/transaction.h"
#include "core/utf8.h"
#include "events/log_transaction.h"
#include "events/projection_state.h"
#include "events/log_completeness.h"
#include "json/writer.h"
#include "events/capability_epoch.h"
#include "db/query.h"
#include "db/temporary_setting.h"

namespace qm::events {

CommandError log_incomplete_error() {
  return CommandError::sync_log_incomplete("the event log is still being backfilled from the relay");
}

ProjectionRebuildReport rebuild_projections_tx(sql::Connection& conn) {
  if (!log_complete(conn)) throw log_incomplete_error();
  // The replay rewrites every projection row: their indexes stay in memory for the transaction.
  const db::TemporarySetting wide = db::wide_page_cache(conn);
  return in_log_transaction(conn, [&] {
    ProjectionRebuildReport report = replay_full_log(conn);
    set_projections_stale(conn, false);
    events::renew_capability_change_epoch(conn);
    return report;
  });
}

namespace {

// A cell as verification compares it.
nlohmann::json cell_value(const sql::Statement& st, int col) {
  switch (st.column_type(col)) {
    case SQLITE_INTEGER:
      return st.column_int64(col);
    case SQLITE_FLOAT:
      return st.column_double(col);  // written as null when not finite
    case SQLITE_TEXT:
      return utf8_lossy(st.column_text(col));
    case SQLITE_BLOB:
      return "<blob " + std::to_string(st.column_blob(col).size()) + " bytes>";
    default:
      return nullptr;
  }
}

}  // namespace

RowMultiset digest_projection_table(sql::Connection& conn, const VerifiedProjectionTable& entry) {
  std::string sql = "SELECT * FROM " + std::string(entry.table);
  if (entry.row_filter) sql += " WHERE " + std::string(*entry.row_filter);
  sql::Statement st = db::prepare_statement(conn, sql);

  // The compared columns with their positions.
  std::vector<std::pair<std::string, int>> columns;
  for (int i = 0; i < st.column_count(); ++i) {
    std::string name = st.column_name(i);
    const auto& excluded = entry.excluded_columns;
    if (std::find(excluded.begin(), excluded.end(), name) != excluded.end()) continue;
    columns.emplace_back(std::move(name), i);
  }
  std::stable_sort(columns.begin(), columns.end(), [](const auto& a, const auto& b) { return a.first < b.first; });

  // Each row as the canonical text of an object keyed by column name.
  RowMultiset rows;
  while (st.step()) {
    nlohmann::json row = nlohmann::json::object();
    for (const auto& [name, position] : columns) row[name] = cell_value(st, position);
    ++rows[json::write_json(row)];
  }
  return rows;
}

std::optional<ProjectionDrift> compare_projection_rows(std::string_view table, const RowMultiset& live,
                                                       const RowMultiset& replayed) {
  ProjectionDrift drift;
  drift.table = std::string(table);
  std::vector<std::string> replayed_samples;
  std::size_t live_samples = 0;
  // Both maps iterate in ascending text order, so the samples are the smallest differing texts.
  for (const auto& [text, count] : live) {
    const auto it = replayed.find(text);
    const std::uint64_t other = it == replayed.end() ? 0 : it->second;
    if (count <= other) continue;
    drift.only_live += count - other;
    if (live_samples < 2) {
      drift.samples.push_back("only-live: " + text);
      ++live_samples;
    }
  }
  for (const auto& [text, count] : replayed) {
    const auto it = live.find(text);
    const std::uint64_t other = it == live.end() ? 0 : it->second;
    if (count <= other) continue;
    drift.only_replayed += count - other;
    if (replayed_samples.size() < 2) replayed_samples.push_back("only-replayed: " + text);
  }
  if (drift.only_live == 0 && drift.only_replayed == 0) return std::nullopt;
  for (auto& s : replayed_samples) drift.samples.push_back(std::move(s));
  return drift;
}

ProjectionVerification verify_projections_against_log(sql::Connection& conn) {
  if (!log_complete(conn)) throw log_incomplete_error();
  // The replay rewrites every projection row, and the digests read them again: they stay in memory.
  const db::TemporarySetting wide = db::wide_page_cache(conn);
  conn.exec("BEGIN DEFERRED");
  ProjectionVerification result;
  try {
    std::vector<RowMultiset> live;
    live.reserve(kVerifiedProjectionTables.size());
    for (const auto& entry : kVerifiedProjectionTables) live.push_back(digest_projection_table(conn, entry));

    result.events_replayed = replay_full_log(conn).events_replayed;

    for (std::size_t i = 0; i < kVerifiedProjectionTables.size(); ++i) {
      const auto& entry = kVerifiedProjectionTables[i];
      const RowMultiset replayed = digest_projection_table(conn, entry);
      if (auto drift = compare_projection_rows(entry.table, live[i], replayed)) result.drift.push_back(std::move(*drift));
      live[i].clear();
    }
  } catch (...) {
    sql::rollback_if_open(conn);
    throw;
  }
  // Verification never keeps the replay; a failing rollback is the answer instead of the result.
  conn.exec("ROLLBACK");
  result.consistent = result.drift.empty();
  return result;
}

}  // namespace qm::events
