/*
 * Runs the SQL behind the book context and returns rows in two ways: single lookups as structs,
 * and lists streamed straight into a JSON writer with no struct between. The usage queries count
 * rows and text bytes so that a caller can refuse a large context before reading its lists. Their
 * WHERE clauses have to match those of the list queries, and measure and lists belong in one
 * transaction, or the measure describes other rows than those written.
 */
#include "assistant/book_context_queries.h"

#include "db/row_text.h"
#include "json/optional_values.h"

namespace qm::assistant {

namespace {

// Expects the row count in column 0 and the byte total in column 1, the order both usage queries
// select.
ContextUsage usage_of(const db::Row& r) { return ContextUsage{r.integer(0), r.integer(1)}; }

// Steps a bound statement to its end and hands each row to `write`. A failing step or conversion ends
// the read with its error; whatever was written before it is the caller's to drop.
template <class F>
void write_rows(sql::Statement& st, db::Params params, F&& write) {
  // Set up before the binding, so the reset also covers a bind, a step or a callback that throws.
  db::detail::ResetOnExit guard{st};
  db::detail::bind_params(st, params);
  while (st.step()) write(db::Row(st));
}

}  // namespace

std::optional<BookReadingContext> query_book_reading_context(sql::Connection& conn, std::string_view book_id) {
  auto st = db::prepare_statement(conn,
                              "SELECT reading_status,narrativity,progress_json,format,spoiler_sensitive FROM books "
                              "WHERE id=?1");
  return db::query_row_optional(st, {book_id}, [](const db::Row& r) {
    // Columns are read by position, so the SELECT list and these indexes have to change together.
    return BookReadingContext{r.text(0), r.optional_text(1), r.optional_text(2), r.text(3), r.optional_boolean(4)};
  });
}

std::int64_t query_chapter_digest_size(sql::Connection& conn, std::string_view book_id, std::int64_t chapter_index) {
  // SQLite's length() counts characters for text but bytes for a blob, hence the casts: "é" counts
  // 1 as text and 2 as a UTF-8 blob. The sum over no rows is NULL, which coalesce turns into 0.
  auto st = db::prepare_statement(conn,
                              "SELECT coalesce(sum(length(CAST(summary AS BLOB))+length(CAST(characters_json AS "
                              "BLOB))+length(CAST(relations_json AS BLOB))),0) FROM chapter_digests WHERE book_id=?1 "
                              "AND chapter_index=?2");
  // An aggregate without GROUP BY yields exactly one row, even for a chapter that has no digest.
  return db::query_row(st, {book_id, chapter_index}, [](const db::Row& r) { return r.integer(0); });
}

std::optional<ChapterDigestRow> query_chapter_digest_row(sql::Connection& conn, std::string_view book_id,
                                                         std::int64_t chapter_index) {
  auto st = db::prepare_statement(conn,
                              "SELECT chapter_href,summary,characters_json,relations_json,digest_version,flavor,"
                              "updated_at,content_version FROM chapter_digests WHERE book_id=?1 AND chapter_index=?2");
  return db::query_row_optional(st, {book_id, chapter_index}, [](const db::Row& r) {
    return ChapterDigestRow{r.optional_text(0), r.text(1),          r.text(2), r.text(3),
                            r.integer(4),       r.optional_text(5), r.text(6), r.optional_text(7)};
  });
}

ContextUsage query_chapter_digests_usage(sql::Connection& conn, std::string_view book_id,
                                         std::optional<std::string_view> content_version) {
  // An absent version binds NULL and switches the filter off, so the digests of all versions are
  // counted. query_book_context_usage treats an absent version the opposite way.
  auto st = db::prepare_statement(conn,
                              "SELECT count(*),coalesce(sum(length(CAST(summary AS BLOB))+length(CAST(characters_json "
                              "AS BLOB))+length(CAST(relations_json AS BLOB))),0) FROM chapter_digests WHERE "
                              "book_id=?1 AND (?2 IS NULL OR content_version=?2)");
  return db::query_row(st, {book_id, content_version}, usage_of);
}

ContextUsage query_book_context_usage(sql::Connection& conn, std::string_view scope, std::string_view book_id,
                                      std::optional<std::string_view> content_version) {
  // Each branch gives one row of count and bytes, and the outer sums add them: 3 memories of 200
  // bytes, 10 annotations of 1500 and no digests give 13 rows and 1700 bytes. The coalesce around
  // an annotation's content matters because NULL plus a number is NULL, and sum would then skip
  // the length of that row's text as well.
  auto st = db::prepare_statement(
      conn,
      "SELECT sum(n),sum(b) FROM (SELECT count(*) n,coalesce(sum(length(CAST(content AS BLOB))),0) b FROM memories "
      "WHERE scope=?1 AND status='active'\n"
      "UNION ALL SELECT count(*),coalesce(sum(length(CAST(text AS BLOB))+coalesce(length(CAST(content AS "
      "BLOB)),0)),0) FROM annotations WHERE book_id=?2\n"
      "UNION ALL SELECT count(*),coalesce(sum(length(CAST(summary AS BLOB))+length(CAST(characters_json AS "
      "BLOB))+length(CAST(relations_json AS BLOB))),0) FROM chapter_digests WHERE book_id=?2 AND "
      "content_version=?3)");
  // With an absent version, content_version=NULL is true for no row, so digests add nothing, just
  // as map_context_chapter_digest_row then lists none.
  return db::query_row(st, {scope, book_id, content_version}, usage_of);
}

std::optional<std::string> query_chapter_digest_event_payload(sql::Connection& conn, std::string_view event_id,
                                                              std::optional<std::string_view> aggregate_id) {
  // The id alone is not enough: the event must also be a chapter digest of the given book. An
  // absent aggregate id compares with NULL and finds nothing.
  auto st = db::prepare_statement(conn,
                              "SELECT payload_json FROM domain_events WHERE id=?1 AND type='book.chapterDigested' AND "
                              "aggregate_type='book' AND aggregate_id=?2");
  return db::query_row_optional(st, {event_id, aggregate_id}, [](const db::Row& r) { return r.text(0); });
}

void map_context_memory_row(sql::Connection& conn, std::string_view scope, json::Writer& out) {
  // Sorting by id in byte order makes the same rows give the same text, whatever collation the
  // column has.
  auto st = db::prepare_statement(
      conn, "SELECT id,kind,content FROM memories WHERE scope=?1 AND status='active' ORDER BY id COLLATE BINARY");
  // The views point into SQLite's row buffer and end with the next step, so they must be written
  // out inside this callback and not kept.
  write_rows(st, {scope}, [&](const db::Row& r) {
    // Every column is converted before anything of the row is written, so a bad row leaves no half object.
    // The texts are read in place: they are only escaped into `out`.
    const std::string_view id = db::text_view(r, 0);
    const std::string_view kind = db::text_view(r, 1);
    const std::string_view text = db::text_view(r, 2);
    // The writer emits members in call order, so the sorted key order of the snapshot is kept by
    // hand here; a new member has to go in at its sorted place.
    out.begin_object();
    out.key("id");
    out.string(id);
    out.key("kind");
    out.string(kind);
    out.key("text");
    out.string(text);
    out.end_object();
  });
}

void map_context_annotation_row(sql::Connection& conn, std::string_view book_id, json::Writer& out) {
  auto st = db::prepare_statement(
      conn, "SELECT id,type,chapter_href,text,content FROM annotations WHERE book_id=?1 ORDER BY id COLLATE BINARY");
  write_rows(st, {book_id}, [&](const db::Row& r) {
    const std::string_view id = db::text_view(r, 0);
    const std::string_view kind = db::text_view(r, 1);
    const std::optional<std::string_view> href = db::optional_text_view(r, 2);
    const std::string_view quote = db::text_view(r, 3);
    const std::optional<std::string_view> note = db::optional_text_view(r, 4);
    // The output names differ from the columns: type becomes kind, text becomes quote and content
    // becomes note. An absent href or note still gets its key, so the objects have the same five
    // members.
    out.begin_object();
    out.key("href");
    json::write_optional_string(out, href);
    out.key("id");
    out.string(id);
    out.key("kind");
    out.string(kind);
    out.key("note");
    json::write_optional_string(out, note);
    out.key("quote");
    out.string(quote);
    out.end_object();
  });
}

void map_context_chapter_digest_row(sql::Connection& conn, std::string_view book_id,
                                    std::optional<std::string_view> content_version, json::Writer& out) {
  // Ordered by chapter number and not by id, so the digests follow the chapters.
  auto st = db::prepare_statement(conn,
                              "SELECT chapter_index,chapter_href,flavor,summary,characters_json,relations_json,"
                              "digest_version FROM chapter_digests WHERE book_id=?1 AND content_version=?2 ORDER BY "
                              "chapter_index");
  write_rows(st, {book_id, content_version}, [&](const db::Row& r) {
    const std::int64_t index = r.integer(0);
    const std::optional<std::string_view> href = db::optional_text_view(r, 1);
    const std::optional<std::string_view> flavor = db::optional_text_view(r, 2);
    const std::string_view summary = db::text_view(r, 3);
    const std::string_view characters = db::text_view(r, 4);
    const std::string_view relations = db::text_view(r, 5);
    // Converted up here with the other columns, although written last, so that a bad value throws
    // before the object is opened.
    const std::int64_t version = r.integer(6);
    out.begin_object();
    out.key("characters");
    // The stored JSON goes in as an escaped string, not as a nested value: a column holding []
    // comes out as "[]", and the reader has to parse it a second time. The same holds for
    // relations.
    out.string(characters);
    out.key("flavor");
    json::write_optional_string(out, flavor);
    out.key("href");
    json::write_optional_string(out, href);
    out.key("index");
    out.int64(index);
    out.key("relations");
    out.string(relations);
    out.key("summary");
    out.string(summary);
    out.key("version");
    out.int64(version);
    out.end_object();
  });
}

}  // namespace qm::assistant
