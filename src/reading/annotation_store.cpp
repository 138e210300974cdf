/*
 * Reads and writes the rows of `annotations` and derives a revision token for each record on
 * demand. Reads by id go through annotation_by_id, reads of many rows through annotation_rows;
 * both end in map_annotation_row, which copies what view_annotation_row sees in place, so results
 * outlive their statement. Listing adds a token to each record, computed from the record and its
 * newest event id, while searching returns bare records. Nothing is kept between calls apart from
 * what the connection holds.
 */
#include "reading/annotation_store.h"

#include <nlohmann/json.hpp>

#include "core/hex.h"
#include "core/sha256.h"
#include "core/transaction.h"
#include "reading/fts_segment.h"
#include "db/row_text.h"
#include "json/encode.h"
#include "json/writer.h"
#include "reading/reading_queries.h"

namespace qm::reading {

using db::Row;

namespace {

// Written by annotation_revision and tested by is_annotation_revision_token; changing it makes
// tokens already handed out fail the form test.
constexpr std::string_view kRevisionPrefix = "ann1:";
constexpr std::string_view kAnnotationByIdSql = "SELECT * FROM annotations WHERE id = ?1";

// The row is mapped inside the callback, while the statement still stands on it. The record owns
// its strings, so it may leave this function after the cached statement is released.
std::optional<Annotation> annotation_by_id(sql::Connection& conn, std::string_view sql, std::string_view id) {
  sql::CachedStatement st = db::prepare_cached_statement(conn, sql);
  return db::query_row_optional(*st, {id}, [](const Row& row) { return map_annotation_row(row); });
}

// Every row of a statement, the column positions looked up on its first row.
std::vector<Annotation> annotation_rows(sql::Statement& st, db::Params params) {
  // Stays empty until a row arrives, so a statement without rows looks up no names; later rows
  // reuse the positions found on the first.
  std::optional<AnnotationColumns> columns;
  return db::query_rows(st, params, [&](const Row& row) {
    if (!columns) columns = AnnotationColumns::of(row);
    return map_annotation_row(row, *columns);
  });
}

}  // namespace

AnnotationColumns AnnotationColumns::of(const Row& row) {
  // The values fill the struct by position, in the order its members are declared. All are ints,
  // so two swapped entries would compile and silently read the wrong columns.
  return {row.column_index("id"),         row.column_index("book_id"),    row.column_index("type"),
          row.column_index("cfi_range"),  row.column_index("chapter_href"), row.column_index("text"),
          row.column_index("color"),      row.column_index("style"),      row.column_index("content"),
          row.column_index("created_at"), row.column_index("updated_at"), row.column_index("range_json")};
}

AnnotationRowView view_annotation_row(const Row& row, const AnnotationColumns& c) {
  AnnotationRowView a;
  a.id = db::text_view(row, c.id);
  a.book_id = db::text_view(row, c.book_id);
  a.type = db::text_view(row, c.type);
  a.cfi_range = db::optional_text_view(row, c.cfi_range);
  a.range = row.json(c.range_json);
  a.chapter_href = db::optional_text_view(row, c.chapter_href);
  a.text = db::text_view(row, c.text);
  a.color = db::optional_text_view(row, c.color);
  a.style = db::optional_text_view(row, c.style);
  a.content = db::optional_text_view(row, c.content);
  a.created_at = db::text_view(row, c.created_at);
  a.updated_at = db::text_view(row, c.updated_at);
  return a;
}

Annotation map_annotation_row(const Row& row, const AnnotationColumns& c) {
  AnnotationRowView v = view_annotation_row(row, c);
  // Keeps NULL and empty text apart: an absent view stays absent, while a view of "" becomes an
  // empty string.
  const auto owned = [](std::optional<std::string_view> t) -> std::optional<std::string> {
    if (!t) return std::nullopt;
    return std::string(*t);
  };
  // Also filled by position, so the order must follow the members of `Annotation`. The range can
  // be moved because the view is a local that ends here.
  return Annotation{std::string(v.id),   std::string(v.book_id), std::string(v.type),       owned(v.cfi_range),
                    std::move(v.range),  owned(v.chapter_href),  std::string(v.text),       owned(v.color),
                    owned(v.style),      owned(v.content),       std::string(v.created_at), std::string(v.updated_at)};
}

// Searches the twelve column names on every call, which suits a single row; loops should look the
// positions up once and use the other overload.
Annotation map_annotation_row(const Row& row) { return map_annotation_row(row, AnnotationColumns::of(row)); }

std::optional<Annotation> query_annotation_by_id(sql::Connection& conn, std::string_view id) {
  return annotation_by_id(conn, kAnnotationByIdSql, id);
}

std::optional<Annotation> query_annotation_for_mutation(sql::Connection& conn, std::string_view id) {
  return annotation_by_id(conn, "SELECT * FROM annotations WHERE id=?1", id);
}

// Hashes a two-element JSON array, such as [{...},"e7"] or [{...},null]. The encoded record is
// part of the input, so a change in how encode_annotation_json writes it changes the tokens of
// untouched rows too. Each call runs one query for the newest event.
std::string annotation_revision(sql::Connection& conn, const Annotation& annotation) {
  const std::optional<std::string> last_event = reading::query_last_annotation_event_id(conn, annotation.id);
  std::string text = "[";
  text += encode_annotation_json(annotation);
  text += ',';
  // An event id is written as a quoted JSON string, so an id spelled null could not be confused
  // with having no event.
  text += last_event ? json::encode_json_text(*last_event) : std::string("null");
  text += ']';
  return std::string(kRevisionPrefix) + sha256_hex(text);
}

bool is_annotation_revision_token(std::string_view text) {
  // The prefix test comes first, which keeps the substr start within the text. A match proves only
  // the form, not that an annotation currently has this revision.
  return text.starts_with(kRevisionPrefix) && is_lower_hex(text.substr(kRevisionPrefix.size()), 64);
}

std::vector<AnnotationWithRevision> list_annotations(sql::Connection& conn, std::optional<std::string_view> book_id) {
  // The rows and the event id of each row come from separate queries. One transaction gives them
  // the same snapshot; without it, a write in between could pair an old row with a newer event and
  // yield a token that fits neither state.
  return sql::in_deferred_transaction(conn, [&] {
    std::vector<Annotation> rows;
    if (book_id) {
      sql::CachedStatement st = db::prepare_cached_statement(conn, "SELECT * FROM annotations WHERE book_id = ?1");
      rows = annotation_rows(*st, {*book_id});
    } else {
      sql::CachedStatement st = db::prepare_cached_statement(conn, "SELECT * FROM annotations");
      rows = annotation_rows(*st, {});
    }
    std::vector<AnnotationWithRevision> out;
    out.reserve(rows.size());
    for (Annotation& a : rows) {
      // Computed before the push, which moves the record away; hashing afterwards would read an
      // emptied record.
      std::string revision = annotation_revision(conn, a);
      out.push_back({std::move(a), std::move(revision)});
    }
    return out;
  });
}

std::vector<Annotation> search_annotations(sql::Connection& conn, std::string_view query,
                                           std::optional<std::string_view> book_id,
                                           std::optional<std::string_view> kind) {
  // Turns user text into quoted FTS terms, so a typed OR is a word and not an operator. For
  // example, red 红楼梦 becomes "red"* "红楼 楼梦": a prefix term and a phrase of overlapping pairs, both
  // of which must match.
  const std::optional<std::string> match = segment_fts_text(query);
  if (!match) return {};
  // Four fixed statements: the filters only add bound parameters, numbered in the order given.
  std::string_view sql;
  if (book_id && kind) {
    // bm25() gives smaller values to better matches, so the plain ascending order puts the best
    // first.
    sql = "SELECT a.* FROM annotations_fts JOIN annotations a ON a.id = annotations_fts.id WHERE annotations_fts "
          "MATCH ?1 AND a.book_id = ?2 AND a.type = ?3 ORDER BY bm25(annotations_fts)";
  } else if (book_id) {
    sql = "SELECT a.* FROM annotations_fts JOIN annotations a ON a.id = annotations_fts.id WHERE annotations_fts "
          "MATCH ?1 AND a.book_id = ?2 ORDER BY bm25(annotations_fts)";
  } else if (kind) {
    sql = "SELECT a.* FROM annotations_fts JOIN annotations a ON a.id = annotations_fts.id WHERE annotations_fts "
          "MATCH ?1 AND a.type = ?2 ORDER BY bm25(annotations_fts)";
  } else {
    sql = "SELECT a.* FROM annotations_fts JOIN annotations a ON a.id = annotations_fts.id WHERE annotations_fts "
          "MATCH ?1 ORDER BY bm25(annotations_fts)";
  }
  sql::CachedStatement st = db::prepare_cached_statement(conn, sql);
  // These branches must mirror the ones that chose the SQL: the kind is ?3 beside a book but ?2 on
  // its own.
  if (book_id && kind) return annotation_rows(*st, {*match, *book_id, *kind});
  if (book_id) return annotation_rows(*st, {*match, *book_id});
  if (kind) return annotation_rows(*st, {*match, *kind});
  return annotation_rows(*st, {*match});
}

// Unlike upsert_annotation_from_payload, this also overwrites created_at on an existing row, so
// the caller must pass the value it wants kept.
void put_annotation(sql::Connection& conn, const Annotation& a) {
  std::optional<std::string> range_json;
  // A range holding JSON null is stored as SQL NULL, just like an absent one, rather than as the
  // text null.
  if (a.range && !a.range->is_null()) range_json = json::write_json(*a.range);
  auto st = db::prepare_statement(
      conn,
      "INSERT INTO annotations (id, book_id, type, cfi_range, chapter_href, text, color, style, content, created_at, "
      "updated_at, range_json) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11, ?12) ON CONFLICT(id) DO UPDATE "
      "SET book_id = excluded.book_id, type = excluded.type, cfi_range = excluded.cfi_range, chapter_href = "
      "excluded.chapter_href, text = excluded.text, color = excluded.color, style = excluded.style, content = "
      "excluded.content, created_at = excluded.created_at, updated_at = excluded.updated_at, range_json = "
      "excluded.range_json");
  db::execute(st, {a.id, a.book_id, a.type, a.cfi_range, a.chapter_href, a.text, a.color, a.style, a.content,
                        a.created_at, a.updated_at, range_json});
}

// Does not report whether a row was there; a caller that needs to know must query first.
void delete_annotation(sql::Connection& conn, std::string_view id) {
  auto st = db::prepare_statement(conn, "DELETE FROM annotations WHERE id = ?1");
  db::execute(st, {id});
}

}  // namespace qm::reading
