/*
 * Reads compared rows for display, as a page of columns or as one value from an offset. Both page
 * functions start with read_review_row, which turns a table and entry id into the row key, the
 * sides it exists on and its policy. A restricted policy stops them there, before a snapshot is
 * queried. Otherwise they take the table's columns and call read_review_row_fields, which runs one
 * keyed query on the wanted side and turns the storage class into a cell.
 */
#include "restore/2_review/row_fields.h"

#include <sqlite3.h>

#include <algorithm>
#include <bit>
#include <charconv>
#include <cmath>
#include <span>
#include <tuple>

#include <fmt/format.h>

#include "restore/base/row_key.h"
#include "restore/base/row_statements.h"
#include "core/base64.h"
#include "db/query.h"
#include "db/schema_queries.h"
#include "restore/base/row_policy.h"
#include "restore/2_review/row_choices.h"

namespace qm::restore {

namespace {

constexpr std::size_t kMaxReviewNameBytes = 256;
// The bound also keeps offset + 1, the position bound into the SQL, far from overflowing.
constexpr std::uint64_t kMaxReviewOffset = 9007199254740991;

// How a chunk reads as UTF-8: the length of its longest valid prefix, and whether what follows that
// prefix is only the beginning of a character cut off by the chunk's end.
struct Utf8Scan {
  std::size_t valid = 0;
  bool cut_at_end = false;
};

// Goes character by character: the lead byte gives the number of continuation bytes and the range
// of the second byte. The bytes 61 E2 82 give {1, true}, since E2 wants one byte more, while 61 FF
// gives {1, false}.
Utf8Scan scan_chunk_utf8(std::span<const std::uint8_t> s) {
  std::size_t i = 0;
  while (i < s.size()) {
    const std::uint8_t b = s[i];
    std::size_t need = 0;
    std::uint8_t lo = 0x80, hi = 0xBF;  // the range of the second byte
    if (b < 0x80) {
      ++i;
      continue;
    } else if (b >= 0xC2 && b <= 0xDF) {
      need = 1;
    } else if (b >= 0xE0 && b <= 0xEF) {
      need = 2;
      // After E0, a second byte below A0 would be an overlong form; after ED, one above 9F would
      // encode a surrogate.
      if (b == 0xE0) lo = 0xA0;
      if (b == 0xED) hi = 0x9F;
    } else if (b >= 0xF0 && b <= 0xF4) {
      need = 3;
      // After F0, a second byte below 90 is overlong; after F4, one above 8F lies past U+10FFFF.
      if (b == 0xF0) lo = 0x90;
      if (b == 0xF4) hi = 0x8F;
    } else {
      // A stray continuation byte, C0, C1 or anything from F5 up cannot start a character.
      return {i, false};
    }
    std::size_t k = 1;
    // The bytes that are present are checked first, so a wrong byte near the end counts as
    // invalid, not as cut off.
    for (; k <= need && i + k < s.size(); ++k) {
      const std::uint8_t c = s[i + k];
      const bool ok = k == 1 ? (c >= lo && c <= hi) : (c >= 0x80 && c <= 0xBF);
      if (!ok) return {i, false};
    }
    if (k <= need) return {i, true};  // the chunk ended inside this character
    i += need + 1;
  }
  return {s.size(), false};
}

}  // namespace

// Rests on the declaration order of RowPolicy: where a new policy is inserted decides whether its
// rows can be read.
bool review_policy_restricted(RowPolicy policy) { return policy >= RowPolicy::ResealCredential; }

CommandError invalid_record_review_error() {
  return CommandError::backup_invalid_archive("Invalid backup record review");
}

// Takes the shortest scientific form apart and sets the point anew. 1234.5 arrives as 1.2345e+03:
// digits 12345, point 4, so "1234.5". 0.05 arrives as 5e-02: point -1, so one zero goes between
// "0." and the 5.
std::string review_real_decimal(double value) {
  // Infinity has no exponent part, which the parsing below relies on.
  if (std::isinf(value)) return value < 0 ? "-inf" : "inf";
  char buf[64];
  const auto res = std::to_chars(buf, buf + sizeof buf, value, std::chars_format::scientific);
  std::string_view sci(buf, static_cast<std::size_t>(res.ptr - buf));
  std::string out;
  if (sci.front() == '-') {
    out += '-';
    sci.remove_prefix(1);
  }
  const std::size_t e = sci.find('e');
  std::string digits;
  for (char c : sci.substr(0, e))
    if (c != '.') digits += c;
  int exponent = 0;
  // std::from_chars accepts a minus but no plus, so the plus is stepped over.
  std::from_chars(sci.data() + e + 1 + (sci[e + 1] == '+' ? 1 : 0), sci.data() + sci.size(), exponent);
  // The value is 0.digits × 10^(exponent + 1): the decimal point sits after `point` digits.
  const long point = static_cast<long>(exponent) + 1;
  const long n = static_cast<long>(digits.size());
  if (point <= 0) {
    out += "0.";
    out.append(static_cast<std::size_t>(-point), '0');
    out += digits;
  } else if (point >= n) {
    out += digits;
    out.append(static_cast<std::size_t>(point - n), '0');
  } else {
    out.append(digits, 0, static_cast<std::size_t>(point));
    out += '.';
    out.append(digits, static_cast<std::size_t>(point));
  }
  return out;
}

ReviewRow read_review_row(PlannedRestore& stage, std::string_view table, std::int64_t entry_id) {
  // The length is checked before the name is copied for the lookup.
  if (table.size() > kMaxReviewNameBytes || !stage.tables.contains(std::string(table)) || entry_id < 1 ||
      entry_id > kMaxReviewEntryId) {
    throw invalid_record_review_error();
  }
  sql::CachedStatement st = db::prepare_cached_statement(
      stage.plan,
      "SELECT row_key,policy,source_digest IS NOT NULL,target_digest IS NOT NULL FROM row_matches "
      "WHERE table_name=?1 AND entry_id=?2");
  auto row = db::query_row_optional(*st, {table, entry_id}, [](const db::Row& r) {
    return std::make_tuple(r.bytes(0), r.text(1), r.boolean(2), r.boolean(3));
  });
  if (!row) throw invalid_record_review_error();
  auto& [key, policy, source_present, target_present] = *row;
  return ReviewRow{std::move(key), source_present, target_present, parse_row_policy(policy)};
}

std::optional<ReviewCell> read_review_row_fields(PlannedRestore& stage, std::string_view table, const ReviewRow& row,
                                                 const std::vector<ColumnRecord>& columns,
                                                 std::string_view column, Side side, std::uint64_t offset) {
  // A side the plan records as absent gives none; a row the plan records but the snapshot lacks is
  // an error further down.
  if (!(side == Side::source ? row.source_present : row.target_present)) return std::nullopt;
  const std::vector<ColumnRecord> keys = primary_key_columns(columns);
  const std::vector<sql::Value> key_values = decode_backup_row_key(row.row_key, keys.size());

  const std::string c = db::quote_sql_identifier(column);
  // The key values take ?1 to ?N and the offset the number after them: ?3 for a key of two
  // columns.
  const std::string n = std::to_string(keys.size() + 1);
  // The cast to BLOB makes length and substr count bytes, not characters. The CASE hands out the
  // value itself only for numbers, so a long text is not returned whole. The literal 4096 has to
  // stay equal to kReviewChunkBytes.
  const std::string sql = fmt::format(
      "SELECT typeof({0}), CASE WHEN typeof({0}) IN ('integer','real') THEN {0} END, length(CAST({0} AS BLOB)), "
      "substr(CAST({0} AS BLOB),?{1},4096) FROM {2} WHERE {3}",
      c, n, db::quote_sql_identifier(table), build_primary_key_clause(keys));
  sql::Connection& conn = side == Side::source ? stage.opened.source : stage.target;
  sql::CachedStatement st = db::prepare_cached_statement(conn, sql);

  std::vector<db::Param> params(key_values.begin(), key_values.end());
  // SQL's substr counts from 1, so offset 4096 starts at position 4097.
  params.emplace_back(offset + 1);
  // The key values are bound one by one: their number is the table's, not a fixed list.
  const db::detail::ResetOnExit reset{*st};
  for (std::size_t i = 0; i < params.size(); ++i) params[i].bind(*st, static_cast<int>(i + 1));
  if (!st->step()) throw CommandError::backup_changed("Review row is missing from its snapshot");
  const db::Row r(*st);
  const std::string type = r.text(0);

  if (type == "text" || type == "blob") {
    const std::int64_t length = r.integer(2);
    // An offset equal to the length passes and gives an empty chunk with no next offset, as an
    // empty text does at offset 0.
    if (length < 0 || static_cast<std::uint64_t>(length) < offset) throw invalid_record_review_error();
    if (r.type(3) != SQLITE_BLOB) throw invalid_record_review_error();
    std::span<const std::uint8_t> chunk = st->column_blob(3);
    const auto total = static_cast<std::uint64_t>(length);
    std::optional<std::string> text;
    if (type == "text") {
      const Utf8Scan scan = scan_chunk_utf8(chunk);
      // Wholly valid chunks carry their text. One that ends inside a character is shortened to the
      // last whole one if more bytes follow: with a three-byte character starting at byte 4095 of
      // a 5000-byte text, the first chunk keeps 4095 bytes and the next starts at 4095. Other
      // chunks stay uncut and go out as base64 without text. Requiring valid > 0 keeps the next
      // offset moving forward.
      if (scan.valid == chunk.size()) {
        text.emplace(reinterpret_cast<const char*>(chunk.data()), chunk.size());
      } else if (scan.cut_at_end && scan.valid > 0 && offset + chunk.size() < total) {
        chunk = chunk.first(scan.valid);
        text.emplace(reinterpret_cast<const char*>(chunk.data()), chunk.size());
      }
    }
    // Computed after the shortening, so the bytes cut off are read again with the next chunk.
    const std::uint64_t end = offset + chunk.size();
    const std::optional<std::uint64_t> next = end < total ? std::optional<std::uint64_t>(end) : std::nullopt;
    if (type == "text") return ReviewTextCell{base64_encode(chunk), std::move(text), total, offset, next};
    return ReviewBlobCell{base64_encode(chunk), total, offset, next};
  }

  // Numbers and NULL come in one piece, so there is nothing to continue from.
  if (offset != 0) throw invalid_record_review_error();
  switch (r.type(1)) {
    case SQLITE_NULL:
      if (type != "null") throw invalid_record_review_error();
      return ReviewNullCell{};
    case SQLITE_INTEGER:
      // Sent as text because a 64-bit integer can exceed what a double holds exactly.
      return ReviewIntegerCell{std::to_string(st->column_int64(1))};
    case SQLITE_FLOAT: {
      const double v = st->column_double(1);
      return ReviewRealCell{review_real_decimal(v), fmt::format("{:016x}", std::bit_cast<std::uint64_t>(v))};
    }
    default:
      throw invalid_record_review_error();
  }
}

namespace {

// The table's columns from the side the row exists on (the source when it exists on both).
std::vector<ColumnRecord> review_row_columns(PlannedRestore& stage, std::string_view table,
                                                     const ReviewRow& row) {
  return read_table_columns(row.source_present ? stage.opened.source : stage.target, table);
}

}  // namespace

RowFieldsPage read_row_fields_page(PlannedRestore& stage, const ReviewRowFieldsQuery& query,
                                   const backup::BackupTaskGuard& checkout) {
  if (query.limit < 1 || query.limit > 100) throw invalid_record_review_error();
  const ReviewRow row = read_review_row(stage, query.table, query.entry_id);
  RowFieldsPage page{query.table, query.entry_id, row_policy_name(row.policy), review_policy_restricted(row.policy),
                     {}, std::nullopt};
  // A restricted row still answers with its policy name and no entries, whereas
  // read_row_field_page refuses it.
  if (page.restricted) return page;

  const std::vector<ColumnRecord> columns = review_row_columns(stage, query.table, row);
  const std::uint64_t count = columns.size();
  // The cursor is the position of the last column already shown. With 25 columns and a limit of
  // 10, the pages start at 0, 10 and 20 and hand out 9, 19 and then none. A cursor of 24 is
  // accepted and gives an empty page.
  if (query.after && *query.after >= count) throw invalid_record_review_error();
  const std::uint64_t start = query.after ? *query.after + 1 : 0;
  const std::uint64_t end = std::min(count, start + query.limit);
  for (std::uint64_t i = start; i < end; ++i) {
    backup::backup_cancelled_error(checkout);
    const ColumnRecord& col = columns[i];
    RowFieldEntry entry{col.name, col.pk, std::nullopt, std::nullopt};
    // Both sides are read from offset 0; a longer value carries a next offset, from which
    // read_row_field_page can go on.
    entry.source = read_review_row_fields(stage, query.table, row, columns, col.name, Side::source, 0);
    entry.target = read_review_row_fields(stage, query.table, row, columns, col.name, Side::target, 0);
    page.entries.push_back(std::move(entry));
  }
  if (start + query.limit < count) page.next_after = start + query.limit - 1;
  return page;
}

RowFieldPage read_row_field_page(PlannedRestore& stage, const ReviewRowFieldQuery& query) {
  const ReviewRow row = read_review_row(stage, query.table, query.entry_id);
  // Refused before the columns are looked up, so a restricted row's value is not queried here
  // either.
  if (review_policy_restricted(row.policy) || query.column.size() > kMaxReviewNameBytes ||
      query.offset > kMaxReviewOffset) {
    throw invalid_record_review_error();
  }
  const std::vector<ColumnRecord> columns = review_row_columns(stage, query.table, row);
  const auto found = std::find_if(columns.begin(), columns.end(),
                                  [&](const ColumnRecord& c) { return c.name == query.column; });
  if (found == columns.end()) throw invalid_record_review_error();
  // The statement names the snapshot's own column, the one just found equal to the request's.
  RowFieldPage page{query.table, query.entry_id, query.column, query.side, std::nullopt};
  page.value = read_review_row_fields(stage, query.table, row, columns, found->name, query.side, query.offset);
  return page;
}

}  // namespace qm::restore
