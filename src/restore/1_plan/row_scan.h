// The row scan of restore planning: every row of a table on one side (the staged backup, the source, or
// the live library, the target) is named by its row key and digested twice, and recorded in row_matches
// of the plan database. The content digest decides whether the two sides' rows are "same" or
// "different"; the full digest is that of the row as stored (it differs from the content digest only in
// plugin_documents, whose "revision" the content leaves out). Also the count of comparisons per table and
// the planning's table loop that decides which tables are scanned, with which policy.
//
// Runs on the planning's blocking-pool thread with the task checked out; reads the side connections and
// writes only the plan database it is given, inside whatever transaction the caller holds there (a
// failed scan leaves its partial rows to the caller's rollback). Cancellation is seen at the checkpoints.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/sha256.h"
#include "core/sqlite.h"
#include "restore/base/plan_side_databases.h"
#include "restore/base/row_key.h"
#include "restore/base/row_statements.h"
#include "restore/base/value_digest.h"
#include "restore/1_plan/target_snapshot.h"

namespace qm::restore {

// The tags (with their zero byte) that open the full digest and the content digest of a row.
inline constexpr std::string_view kStoredRowDigestTag{"quiremark.backup.stored-row.v1\0", 31};
inline constexpr std::string_view kRowContentDigestTag{"quiremark.backup.row-content.v1\0", 32};

// The two writes of the scan into row_matches, one per side. A target row fills the entry of the source
// row with the same key only when that entry has no target yet and carries the same policy; any other
// conflict changes no row, which the scan refuses.
inline constexpr std::string_view kInsertSourceRow =
    "INSERT INTO row_matches(table_name,row_key,policy,source_digest,source_full_digest) VALUES (?1,?2,?3,?4,?5)";
inline constexpr std::string_view kInsertTargetRow =
    "INSERT INTO row_matches(table_name,row_key,policy,target_digest,target_full_digest) VALUES (?1,?2,?3,?4,?5)\n"
    "         ON CONFLICT(table_name,row_key) DO UPDATE SET "
    "target_digest=excluded.target_digest,target_full_digest=excluded.target_full_digest\n"
    "         WHERE row_matches.target_digest IS NULL AND row_matches.policy=excluded.policy";
void digest_stored_row_tag(Sha256& hasher);
void digest_row_content_tag(Sha256& hasher);

// The position of the first column named exactly "key", or none.
std::optional<std::size_t> find_key_column(const std::vector<ColumnRecord>& columns);

enum class ScanSide : std::uint8_t { Source, Target };

// The positions in `columns` of the primary key columns, in key order.
std::vector<int> key_column_positions(const std::vector<ColumnRecord>& columns);
// The row key of the current row of `row`, whose key columns stand at `positions` (in key order), into
// `key` in place of what it held. A NULL key value throws as encode_row_key_value does.
void encode_row_key(RowKey& key, const sql::Statement& row, const std::vector<int>& positions);

// "SELECT * FROM <table> ORDER BY <key columns in key order>": the order in which the scan numbers a
// side's rows, so that the source entries of one table follow each other in it.
std::string rows_in_key_order_query(std::string_view table, const std::vector<ColumnRecord>& columns);

// Records every row of `table` on one side in row_matches of `plan`: the source first (each row a new
// entry), then the target (filling the target digests of the source entry with the same key and
// policy, or a new entry). `columns` is the table's description from read_table_columns on that side.
// The checkpoint (phase comparingRows) runs before every row, every column and every 1 MiB slice.
// Throws "backup/incomplete" "restorable table has no primary identity", "backup/incomplete"
// "unexpected backup row shape", "db/error" "backup row has a null primary identity", "internal"
// "missing preference identity", "db/error" "duplicate or incompatible backup row identity", the
// checkpoint's error or the mapped SQLite error.
void scan_backup_rows(sql::Connection& side, sql::Connection& plan, std::string_view table,
                      const std::vector<ColumnRecord>& columns, RowPolicy policy, ScanSide which,
                      const backup::Checkpoint& checkpoint);

// The five counts of `table`'s entries: only in the source, only in the target, same content,
// different content, and (in `unavailable`) the same-content rows whose full digests differ or exist on
// one side only. Throws "internal" "empty backup row comparison" for an entry with neither content digest.
ComparisonCounts count_row_comparisons(sql::Connection& plan, std::string_view table, const backup::Checkpoint& checkpoint);

// One table as the planning's table loop leaves it.
struct PlannedTableRows {
  RowPolicy policy = RowPolicy::DomainState;
  TablePlan plan;  // row counts, and the comparison counts of a table compared row by row
  friend bool operator==(const PlannedTableRows&, const PlannedTableRows&) = default;
};

// The table loop: the union of both sides' main tables in byte order, every one of which must have a
// policy (checked before any scan); per table its row counts, and for the tables compared row by row
// both scans and the counts. Throws "backup/incomplete" "backup table has no merge policy: <name>",
// "plugin/recovery-required" "plugin update must settle before restore row planning" (a plugin journal
// with rows), "backup/incomplete" "inline blobs must be migrated before row planning", "backup/incomplete"
// "source and target row shapes differ", and whatever the scans throw.
std::map<std::string, PlannedTableRows> plan_table_rows(sql::Connection& source, sql::Connection& target,
                                                        sql::Connection& plan, const SnapshotProgress& progress);

}  // namespace qm::restore
