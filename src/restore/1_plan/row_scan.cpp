#include "restore/1_plan/row_scan.h"

#include <utility>

#include <algorithm>

#include "db/query.h"
#include "db/schema_queries.h"
#include "restore/base/row_key.h"
#include "restore/base/row_policy.h"

namespace qm::restore {
namespace {

bool is_preference_table(std::string_view table) { return table == "app_kv" || table == "synced_preferences"; }

}  // namespace

void digest_stored_row_tag(Sha256& hasher) { hasher.update(kStoredRowDigestTag); }
void digest_row_content_tag(Sha256& hasher) { hasher.update(kRowContentDigestTag); }

std::optional<std::size_t> find_key_column(const std::vector<ColumnRecord>& columns) {
  for (std::size_t i = 0; i < columns.size(); ++i)
    if (columns[i].name == "key") return i;
  return std::nullopt;
}

std::vector<int> key_column_positions(const std::vector<ColumnRecord>& columns) {
  std::vector<int> positions;
  for (const ColumnRecord& key : primary_key_columns(columns)) {
    const auto at = std::ranges::find(columns, key.name, &ColumnRecord::name);
    positions.push_back(static_cast<int>(at - columns.begin()));
  }
  return positions;
}

void encode_row_key(RowKey& key, const sql::Statement& row, const std::vector<int>& positions) {
  key.clear();
  append_row_key_count(key, positions.size());
  for (const int position : positions) encode_row_key_value(key, row, position);
}

std::string rows_in_key_order_query(std::string_view table, const std::vector<ColumnRecord>& columns) {
  return "SELECT * FROM " + db::quote_sql_identifier(table) + " ORDER BY " +
         build_column_name_list(primary_key_columns(columns));
}

void scan_backup_rows(sql::Connection& side, sql::Connection& plan, std::string_view table,
                      const std::vector<ColumnRecord>& columns, RowPolicy policy, ScanSide which,
                      const backup::Checkpoint& checkpoint) {
  const std::vector<int> keys = key_column_positions(columns);
  if (keys.empty()) throw CommandError::backup_incomplete("restorable table has no primary identity");

  sql::Statement rows = db::prepare_statement(side, rows_in_key_order_query(table, columns));
  if (rows.column_count() != static_cast<int>(columns.size())) {
    throw CommandError::backup_incomplete("unexpected backup row shape");
  }

  const bool preferences = is_preference_table(table);
  std::optional<std::size_t> preference_key;
  if (preferences) {
    preference_key = find_key_column(columns);
    if (!preference_key) throw internal_error("missing preference identity");
  }
  const bool leaves_out_revision = table == "plugin_documents";

  sql::CachedStatement write =
      db::prepare_cached_statement(plan, which == ScanSide::Source ? kInsertSourceRow : kInsertTargetRow);
  RowKey key;
  while (rows.step()) {
    checkpoint();
    encode_row_key(key, rows, keys);

    RowPolicy row_policy = policy;
    if (preferences) {
      row_policy = preference_row_policy(table, db::Row(rows).text(static_cast<int>(*preference_key)));
    }

    Sha256 full;
    Sha256 content;
    digest_stored_row_tag(full);
    digest_row_content_tag(content);
    digest_sized_bytes(full, table, checkpoint);
    digest_sized_bytes(content, table, checkpoint);
    for (std::size_t i = 0; i < columns.size(); ++i) {
      checkpoint();
      const int col = static_cast<int>(i);
      digest_sized_bytes(full, columns[i].name, checkpoint);
      digest_sql_value(full, rows, col, checkpoint);
      if (leaves_out_revision && columns[i].name == "revision") continue;
      digest_sized_bytes(content, columns[i].name, checkpoint);
      digest_sql_value(content, rows, col, checkpoint);
    }

    const int changed = db::execute(*write, {table, std::span<const std::uint8_t>(key), row_policy_name(row_policy),
                                             content.finish_hex(), full.finish_hex()});
    if (changed != 1) throw CommandError::db("duplicate or incompatible backup row identity");
  }
}

ComparisonCounts count_row_comparisons(sql::Connection& plan, std::string_view table, const backup::Checkpoint& checkpoint) {
  sql::Statement entries = db::prepare_statement(
      plan,
      "SELECT source_digest,target_digest,source_full_digest,target_full_digest FROM row_matches WHERE table_name=?1");
  entries.bind(1, table);
  ComparisonCounts counts;
  while (entries.step()) {
    checkpoint();
    const db::Row row(entries);
    const auto source = row.optional_text(0);
    const auto target = row.optional_text(1);
    if (!source && !target) throw empty_row_comparison_error();
    if (!source) {
      ++counts.target_only;
    } else if (!target) {
      ++counts.source_only;
    } else if (*source != *target) {
      ++counts.different;
    } else {
      ++counts.same;
      const auto source_full = row.optional_text(2);
      const auto target_full = row.optional_text(3);
      if (source_full.has_value() != target_full.has_value() || (source_full && *source_full != *target_full)) {
        ++counts.unavailable;
      }
    }
  }
  return counts;
}

std::map<std::string, PlannedTableRows> plan_table_rows(sql::Connection& source, sql::Connection& target,
                                                        sql::Connection& plan, const SnapshotProgress& progress) {
  auto checkpoint = [&] { backup::backup_progress_checkpoint(progress.reporter, progress.guard,
                                                             backup::BackupPhase::comparingRows); };
  const std::vector<std::string> source_tables = list_main_tables(source);
  const std::vector<std::string> target_tables = list_main_tables(target);
  std::vector<std::string> names;
  std::set_union(source_tables.begin(), source_tables.end(), target_tables.begin(), target_tables.end(),
                 std::back_inserter(names));
  // Every table has a policy before any is scanned: a database this build cannot merge is refused whole.
  for (const auto& name : names) table_row_policy(name);

  std::map<std::string, PlannedTableRows> out;
  for (const auto& name : names) {
    checkpoint();
    PlannedTableRows planned;
    planned.policy = table_row_policy(name);
    const bool in_source = std::binary_search(source_tables.begin(), source_tables.end(), name);
    const bool in_target = std::binary_search(target_tables.begin(), target_tables.end(), name);
    if (in_source) planned.plan.source_rows = count_table_rows(source, name, progress);
    if (in_target) planned.plan.target_rows = count_table_rows(target, name, progress);
    const bool has_rows = planned.plan.source_rows != 0 || planned.plan.target_rows != 0;
    if (planned.policy == RowPolicy::PluginJournal && has_rows) {
      throw CommandError::plugin_recovery_required("plugin update must settle before restore row planning");
    }
    if (name == "blobs" && has_rows) {
      throw CommandError::backup_incomplete("inline blobs must be migrated before row planning");
    }
    if (row_policy_compares_rows(planned.policy)) {
      std::vector<ColumnRecord> source_columns;
      std::vector<ColumnRecord> target_columns;
      if (in_source) source_columns = read_table_columns(source, name);
      if (in_target) target_columns = read_table_columns(target, name);
      if (in_source && in_target && source_columns != target_columns) {
        throw CommandError::backup_incomplete("source and target row shapes differ");
      }
      if (in_source) scan_backup_rows(source, plan, name, source_columns, planned.policy, ScanSide::Source, checkpoint);
      if (in_target) scan_backup_rows(target, plan, name, target_columns, planned.policy, ScanSide::Target, checkpoint);
      ComparisonCounts counts = count_row_comparisons(plan, name, checkpoint);
      // The count reports the same-content rows whose stored rows differ in `unavailable`; for a table
      // that is its generatedOnly, and nothing of a table is ever unavailable.
      planned.plan.generated_only = std::exchange(counts.unavailable, 0);
      planned.plan.comparisons = counts;
    }
    out.emplace(name, std::move(planned));
  }
  return out;
}

}  // namespace qm::restore
