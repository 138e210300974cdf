/*
 * Answers a page request by keyset pagination: the request is checked, its cursor becomes the
 * position to start after, and rows are stepped until the page is full, its JSON budget is reached
 * or the rows run out. The statement text and its bindings are built from the same optional
 * filters and must agree in order. `last_read` ties the loop together: it moves past returned and
 * skipped rows alike, and both a repeated statement and the next cursor start from it.
 */
#include "reading/annotation_pages.h"

#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "core/command_error.h"
#include "core/log.h"
#include "core/utf8.h"
#include "reading/fts_segment.h"
#include "db/query.h"
#include "json/cursor_token.h"
#include "json/page_cursors.h"
#include "reading/annotation_mutations.h"

namespace qm::reading {

namespace {

constexpr std::uint64_t kDefaultLimit = 20;
constexpr std::uint64_t kMaxLimit = 100;
constexpr std::size_t kMaxBookIdUtf16 = 512;
constexpr std::size_t kMaxQueryUtf16 = 500;

[[noreturn]] void invalid_query() { throw CommandError::annotations_invalid_input("Invalid annotation page query"); }
[[noreturn]] void invalid_cursor() {
  throw CommandError::annotations_invalid_cursor("Cursor is malformed or belongs to another query");
}

// The position in the page order after which a page starts.
struct Position {
  std::string created_at;
  std::string id;
};

// Refuses a token unless book, kind and query equal those of the present request; `query` is the
// trimmed text, so changed outer white space keeps a cursor usable. The limit is not compared and
// may differ from page to page.
json::Cursor decode_page_cursor(std::string_view token, const AnnotationPageQuery& q,
                                const std::optional<std::string>& query) {
  if (json::cursor_token_too_large(token)) invalid_cursor();
  std::variant<json::Cursor, json::CursorTokenDefect> decoded = json::decode_annotation_cursor_token(token);
  if (decoded.index() != 0) invalid_cursor();
  json::Cursor& cursor = std::get<0>(decoded);
  if (cursor.v != 1 || cursor.book_id != q.book_id || cursor.kind != q.kind || cursor.query != query) invalid_cursor();
  if (cursor.created_at.empty() || cursor.created_at.size() > 128 || cursor.id.empty() || cursor.id.size() > 2048)
    invalid_cursor();
  // `cursor` is a reference into the variant, so without the move the return would copy its
  // strings.
  return std::move(cursor);
}

// The keyset statement: fixed fragments and our own parameter numbers only; every value is bound.
std::string page_sql(bool has_match, bool has_book, bool has_kind, bool has_position, std::uint64_t limit) {
  // The constant condition lets every optional filter begin with AND.
  std::string sql = "SELECT a.* FROM annotations a WHERE 1=1";
  // Numbers are given out only to the filters present, in the order the caller binds them: with a
  // book and a position alone, the book is ?1 and the position ?2 and ?3.
  int n = 0;
  if (has_match) sql += " AND a.rowid IN (SELECT rowid FROM annotations_fts WHERE annotations_fts MATCH ?" +
                        std::to_string(++n) + ")";
  if (has_book) sql += " AND a.book_id = ?" + std::to_string(++n);
  if (has_kind) sql += " AND a.type = ?" + std::to_string(++n);
  if (has_position) {
    // Row values compare created_at first and id on a tie, matching the ORDER BY; the strict
    // comparison keeps the row at the position from coming back.
    sql += " AND (a.created_at, a.id) < (?" + std::to_string(n + 1) + ", ?" + std::to_string(n + 2) + ")";
    n += 2;
  }
  // The extra row tells a page that is exactly full from one with more behind it.
  sql += " ORDER BY a.created_at DESC, a.id DESC LIMIT " + std::to_string(limit + 1);
  return sql;
}

}  // namespace

AnnotationPage page_annotations(sql::Connection& conn, const AnnotationPageQuery& q) {
  const std::uint64_t limit = q.limit.value_or(kDefaultLimit);
  if (limit < 1 || limit > kMaxLimit) invalid_query();
  if (q.book_id && (trim_unicode_white_space(*q.book_id).empty() || utf16_length(*q.book_id) > kMaxBookIdUtf16))
    invalid_query();
  if (q.kind && *q.kind != "ask" && *q.kind != "note" && *q.kind != "highlight") invalid_query();
  if (q.query && utf16_length(*q.query) > kMaxQueryUtf16) invalid_query();
  // A query of white space only stays absent here, and so filters nothing.
  std::optional<std::string> query;
  if (q.query) {
    const std::string_view trimmed = trim_unicode_white_space(*q.query);
    if (!trimmed.empty()) query = std::string(trimmed);
  }

  std::optional<Position> position;
  if (q.cursor) {
    json::Cursor cursor = decode_page_cursor(*q.cursor, q, query);
    position = Position{std::move(cursor.created_at), std::move(cursor.id)};
  }

  std::optional<std::string> match;
  if (query) {
    match = segment_fts_text(*query);
    if (!match) return AnnotationPage{};
  }

  AnnotationPage page;
  page.items.reserve(limit);
  std::string item;  // the JSON of the row at hand: measured, then kept as the page's item
  std::size_t total_json = 0;
  // The last row read, returned or skipped: where the next page starts.
  std::optional<Position> last_read;
  bool more = false;
  // Skipped rows count nowhere, so a statement cut off by its LIMIT may end before the page is full; the
  // page then goes on with the same statement from the last row read.
  for (bool run_again = true; run_again;) {
    run_again = false;
    // Read only for building and binding, before the loop below moves `last_read`.
    const std::optional<Position>& after = last_read ? last_read : position;
    sql::CachedStatement cached =
        db::prepare_cached_statement(conn, page_sql(match.has_value(), q.book_id.has_value(), q.kind.has_value(),
                                                         after.has_value(), limit));
    sql::Statement& st = *cached;
    db::detail::ResetOnExit reset{st};
    int n = 0;
    if (match) st.bind(++n, *match);
    if (q.book_id) st.bind(++n, *q.book_id);
    if (q.kind) st.bind(++n, *q.kind);
    if (after) {
      st.bind(++n, after->created_at);
      st.bind(++n, after->id);
    }
    std::uint64_t rows_read = 0;
    std::optional<AnnotationColumns> columns;
    while (true) {
      if (!st.step()) {
        // Having read limit + 1 rows, the statement was stopped by its LIMIT and not by the end of
        // the rows. With limit 20 and 3 rows skipped, 21 rows give 18 items, and the next run
        // looks for the rest.
        run_again = rows_read == limit + 1;
        break;
      }
      ++rows_read;
      // Tested before the row is viewed, so `last_read` stays before this row and the next page
      // begins with it.
      if (page.items.size() == limit) {
        more = true;
        break;
      }
      const db::Row row(st);
      if (!columns) columns = AnnotationColumns::of(row);
      std::optional<AnnotationRowView> viewed;
      try {
        viewed = view_annotation_row_bounded(row, *columns, item);
      } catch (const CommandError& e) {
        if (e.code != error_code::annotations_read_budget_exceeded) throw;
      }
      if (!viewed) {
        // The position is copied out because the next step invalidates the row's texts; without
        // moving past this row, a repeated statement would meet it again.
        Position skipped{row.text(columns->created_at), row.text(columns->id)};
        log::warn(kAnnotationsTarget, "annotation page skipped {}: {}", skipped.id, kReadBudgetExceeded);
        last_read = std::move(skipped);
        continue;
      }
      // The row that does not fit is left for the next page. One row's JSON is at most 524,288
      // bytes, half the page budget, so the first always fits and each cursor makes progress.
      if (total_json + item.size() > kAnnotationPageBudget) {
        more = true;
        break;
      }
      total_json += item.size();
      if (!last_read) last_read.emplace();
      last_read->created_at.assign(viewed->created_at);
      last_read->id.assign(viewed->id);
      page.items.push_back(json::RawJson{std::move(item)});
    }
  }

  // Without `more` the rows ran out, and the absent cursor ends the listing.
  if (more && last_read) {
    json::Cursor next{1, q.book_id, q.kind, query, last_read->created_at, last_read->id};
    page.next_cursor = json::encode_cursor_token(json::encode_annotation_cursor_json(next));
  }
  return page;
}

}  // namespace qm::reading
