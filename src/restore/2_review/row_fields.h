// The field review of a restore: the columns of one compared row on both sides, the staged backup (the
// source) and the target snapshot "target.sqlite", a page of columns at a time ("rowFields"), and one
// value of one side from a byte offset ("rowField"), so that long texts and blobs travel 4096 bytes at a
// time. A value is never read whole: SQLite cuts the chunk by substr on the value cast to a blob. Rows
// of the restricted policies (credentials, devices, schema, journals, …) are never read.
//
// The table, column and key names of a statement come from the plan's tables and the snapshot's own
// columns, never from the request: a requested name reaches SQL only quoted and only once found there.
// Runs on the thread that has the task checked out; reads only. Failures are thrown as CommandError.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "backup/backup_tasks.h"
#include "json/record.h"
#include "restore/base/planned_restore.h"
#include "restore/base/row_statements.h"
#include "restore/2_review/review_query.h"

namespace qm::restore {

// One value as the review shows it, tagged by its storage class.
struct ReviewNullCell {
  friend bool operator==(const ReviewNullCell&, const ReviewNullCell&) = default;
};
struct ReviewIntegerCell {
  std::string decimal;
  friend bool operator==(const ReviewIntegerCell&, const ReviewIntegerCell&) = default;
};
struct ReviewRealCell {
  std::string decimal;  // shortest round-trip digits, positional, no exponent
  std::string bits;     // the IEEE 754 pattern, 16 lower-case hexadecimal digits
  friend bool operator==(const ReviewRealCell&, const ReviewRealCell&) = default;
};
struct ReviewTextCell {
  std::string base64;               // the chunk
  std::optional<std::string> text;  // the chunk when it is valid UTF-8
  std::uint64_t byte_length = 0;    // of the whole value
  std::uint64_t offset = 0;
  std::optional<std::uint64_t> next_offset;
  friend bool operator==(const ReviewTextCell&, const ReviewTextCell&) = default;
};
struct ReviewBlobCell {
  std::string base64;
  std::uint64_t byte_length = 0;
  std::uint64_t offset = 0;
  std::optional<std::uint64_t> next_offset;
  friend bool operator==(const ReviewBlobCell&, const ReviewBlobCell&) = default;
};
using ReviewCell = std::variant<ReviewNullCell, ReviewIntegerCell, ReviewRealCell, ReviewTextCell, ReviewBlobCell>;

constexpr auto describe_record(json::RecordTag<ReviewNullCell>) { return json::unit_variant<ReviewNullCell>(); }
constexpr auto describe_record(json::RecordTag<ReviewIntegerCell>) {
  return json::record<ReviewIntegerCell>("", json::Unknown::ignore, json::member("decimal", &ReviewIntegerCell::decimal));
}
constexpr auto describe_record(json::RecordTag<ReviewRealCell>) {
  using namespace qm::json;
  return record<ReviewRealCell>("", Unknown::ignore, member("decimal", &ReviewRealCell::decimal),
                                member("bits", &ReviewRealCell::bits));
}
constexpr auto describe_record(json::RecordTag<ReviewTextCell>) {
  using namespace qm::json;
  using C = ReviewTextCell;
  return record<C>("", Unknown::ignore, member("base64", &C::base64), member("text", &C::text),
                   member("byteLength", &C::byte_length), member("offset", &C::offset),
                   member("nextOffset", &C::next_offset));
}
constexpr auto describe_record(json::RecordTag<ReviewBlobCell>) {
  using namespace qm::json;
  using C = ReviewBlobCell;
  return record<C>("", Unknown::ignore, member("base64", &C::base64), member("byteLength", &C::byte_length),
                   member("offset", &C::offset), member("nextOffset", &C::next_offset));
}
constexpr auto describe_union(json::UnionTag<ReviewCell>) {
  return json::internally_tagged<ReviewCell>("ReviewCell", "type", {"null", "integer", "real", "text", "blob"},
                                             {"Null", "Integer", "Real", "Text", "Blob"});
}

// One column of a reviewed row; a side is none when the row does not exist there.
struct RowFieldEntry {
  std::string name;
  std::int64_t primary = 0;  // the column's primary-key position, 0 outside the key
  std::optional<ReviewCell> source;
  std::optional<ReviewCell> target;
  friend bool operator==(const RowFieldEntry&, const RowFieldEntry&) = default;
};
struct RowFieldsPage {
  std::string table;
  std::int64_t entry_id = 0;
  std::string_view policy;  // the RowPolicy name
  bool restricted = false;
  std::vector<RowFieldEntry> entries;
  std::optional<std::uint64_t> next_after;  // the position of the page's last column when more follow
};
struct RowFieldPage {
  std::string table;
  std::int64_t entry_id = 0;
  std::string column;
  Side side = Side::source;
  std::optional<ReviewCell> value;
};

constexpr auto describe_record(json::RecordTag<RowFieldEntry>) {
  using namespace qm::json;
  return record<RowFieldEntry>("", Unknown::ignore, member("name", &RowFieldEntry::name),
                               member("primary", &RowFieldEntry::primary), member("source", &RowFieldEntry::source),
                               member("target", &RowFieldEntry::target));
}
constexpr auto describe_record(json::RecordTag<RowFieldsPage>) {
  using namespace qm::json;
  using P = RowFieldsPage;
  return record<P>("", Unknown::ignore, member("table", &P::table), member("entryId", &P::entry_id),
                   member("policy", &P::policy), member("restricted", &P::restricted),
                   member("entries", &P::entries), member("nextAfter", &P::next_after));
}
constexpr auto describe_record(json::RecordTag<RowFieldPage>) {
  using namespace qm::json;
  using P = RowFieldPage;
  return record<P>("", Unknown::ignore, member("table", &P::table), member("entryId", &P::entry_id),
                   member("column", &P::column), member("side", &P::side), member("value", &P::value));
}

// One row_matches entry as the field review needs it.
struct ReviewRow {
  std::vector<std::uint8_t> row_key;
  bool source_present = false;
  bool target_present = false;
  RowPolicy policy = RowPolicy::DomainState;
};

// The bytes of a text or blob chunk.
inline constexpr std::size_t kReviewChunkBytes = 4096;

// Whether the rows of `policy` are never read for review (every policy from "reseal-credential" on).
bool review_policy_restricted(RowPolicy policy);

// The refusal of every malformed field request: "backup/invalid-archive" "Invalid backup record review".
CommandError invalid_record_review_error();

// The entry of `table` and `entry_id`. Throws "Invalid backup record review" for a table over 256 bytes or
// outside the plan, an entry id outside 1 to 2^53 - 1 or no such entry; "internal" "unknown backup row
// policy" for a stored policy this program does not know.
ReviewRow read_review_row(PlannedRestore& stage, std::string_view table, std::int64_t entry_id);

// One value of `column` of the row on `side`, from byte `offset`; none when the row does not exist on
// that side. `columns` is the table's description (its key columns name the row). Throws "Invalid backup
// record review" for an offset past a value's end or a non-zero offset of a null, integer or real, "Invalid
// backup row identity" for a row key of another shape, "backup/changed" "Review row is missing from its
// snapshot" when the snapshot holds no row with the key, and the side connection's errors.
std::optional<ReviewCell> read_review_row_fields(PlannedRestore& stage, std::string_view table, const ReviewRow& row,
                                                 const std::vector<ColumnRecord>& columns,
                                                 std::string_view column, Side side, std::uint64_t offset);

// The "rowFields" and "rowField" pages; the cancel flag of `checkout` is seen before every column.
RowFieldsPage read_row_fields_page(PlannedRestore& stage, const ReviewRowFieldsQuery& query,
                                   const backup::BackupTaskGuard& checkout);
RowFieldPage read_row_field_page(PlannedRestore& stage, const ReviewRowFieldQuery& query);

// The real cell's decimal text: the shortest digits that read back as `value`, positional ("1", "0.5",
// "1" followed by 21 zeros for 1e21, "-0", "inf", "-inf").
std::string review_real_decimal(double value);

}  // namespace qm::restore
