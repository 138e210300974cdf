// The shared reads behind what the assistant is told about a book: the book's reading state, one
// chapter's digest row and its byte size, the byte and row measures of a book's digests and of its whole
// context (active memories of the book's scope, annotations, digests of one content version), the stored
// payload of a chapter digest event, and the three row conversions that write the context's list items.
// Each is one fixed statement with bound parameters in the query frame (db/query.h); texts are measured
// in stored UTF-8 bytes (length(CAST(x AS BLOB))).
// They run on the caller's connection under its `Db` lock, inside whatever transaction it holds; none
// opens one.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/sqlite.h"
#include "db/query.h"
#include "json/writer.h"

namespace qm::assistant {

// The columns of the book that its context reports.
struct BookReadingContext {
  std::string reading_status;
  std::optional<std::string> narrativity;
  std::optional<std::string> progress_json;
  std::string format;
  std::optional<bool> spoiler_sensitive;
};
// Absent when no book has the id.
std::optional<BookReadingContext> query_book_reading_context(sql::Connection& conn, std::string_view book_id);

// One stored chapter digest, in the column order of its read.
struct ChapterDigestRow {
  std::optional<std::string> chapter_href;
  std::string summary;
  std::string characters_json;
  std::string relations_json;
  std::int64_t digest_version = 1;
  std::optional<std::string> flavor;
  std::string updated_at;
  std::optional<std::string> content_version;
};
// Bytes of summary, characters and relations of the chapter's row; 0 when there is none.
std::int64_t query_chapter_digest_size(sql::Connection& conn, std::string_view book_id, std::int64_t chapter_index);
std::optional<ChapterDigestRow> query_chapter_digest_row(sql::Connection& conn, std::string_view book_id,
                                                         std::int64_t chapter_index);

// A count of rows and the bytes of their measured texts.
struct ContextUsage {
  std::int64_t rows = 0;
  std::int64_t bytes = 0;
};
// The book's digests of one content version, or of every version when none is given.
ContextUsage query_chapter_digests_usage(sql::Connection& conn, std::string_view book_id,
                                         std::optional<std::string_view> content_version);
// The active memories of `scope`, the book's annotations and its digests of `content_version` (none
// counts no digest) together.
ContextUsage query_book_context_usage(sql::Connection& conn, std::string_view scope, std::string_view book_id,
                                      std::optional<std::string_view> content_version);

// The stored payload text of the chapter digest event with this id of this book; an absent aggregate id
// matches nothing.
std::optional<std::string> query_chapter_digest_event_payload(sql::Connection& conn, std::string_view event_id,
                                                              std::optional<std::string_view> aggregate_id);

// ---- the context's list items ---------------------------------------------------------------------------
// Each runs its statement and writes one JSON object per row into `out` (members in ascending byte order of
// their names), in the statement's order: memories {id, kind, text} by id, annotations
// {href, id, kind, note, quote} by id, digests {characters, flavor, href, index, relations, summary,
// version} by chapter index (no content version gives no digests). The stored characters and relations
// texts travel as JSON strings, unparsed.
void map_context_memory_row(sql::Connection& conn, std::string_view scope, json::Writer& out);
void map_context_annotation_row(sql::Connection& conn, std::string_view book_id, json::Writer& out);
void map_context_chapter_digest_row(sql::Connection& conn, std::string_view book_id,
                                    std::optional<std::string_view> content_version, json::Writer& out);

}  // namespace qm::assistant