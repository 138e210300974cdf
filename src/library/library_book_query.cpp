#include "library/library_book_query.h"

#include <sqlite3.h>

#include <algorithm>
#include <array>
#include <string>

#include "db/row_text.h"
#include "json/canonical_copy.h"
#include "json/decode_error.h"
#include "json/member_keys.h"
#include "json/number_format.h"
#include "json/value.h"
#include "json/writer.h"

namespace qm::library {

namespace {

// The list query for one id: the same text with the condition appended, joined at compile time.
constexpr std::string_view kOneBookCondition = " WHERE b.id = ?1";
constexpr auto kSingleBookQueryText = [] {
  std::array<char, library_book_query.size() + kOneBookCondition.size()> text{};
  std::copy(library_book_query.begin(), library_book_query.end(), text.begin());
  std::copy(kOneBookCondition.begin(), kOneBookCondition.end(), text.begin() + library_book_query.size());
  return text;
}();
constexpr std::string_view single_book_query{kSingleBookQueryText.data(), kSingleBookQueryText.size()};

// The book list is written from the statement's columns straight into the reply, with the keys and in
// the member order of the LibraryBook record and each value spelled as the record writer spells it, so
// that its bytes are those of encode_library_books_json(load_library_books(conn)) without a record, a
// value tree or a copied text per book. Columns are read in the order map_library_book_row reads them,
// so a faulty row fails with the same error.
constexpr auto kBookKeys = json::member_key_fragments<LibraryBook>();
static_assert(kBookKeys.size() == 21, "a listed book has 21 keys");

// Each appends one member: its key, then its value.
void text_member(std::string& out, std::string_view key, const db::Row& row, int column) {
  out += key;
  json::append_escaped_string(out, db::text_view(row, column));
}

void optional_text_member(std::string& out, std::string_view key, const db::Row& row, int column,
                          std::string_view none = "null") {
  out += key;
  if (const std::optional<std::string_view> text = db::optional_text_view(row, column))
    json::append_escaped_string(out, *text);
  else
    out += none;
}

void boolean_member(std::string& out, std::string_view key, std::optional<bool> value) {
  out += key;
  out += !value ? "null" : *value ? "true" : "false";
}

// The stored position as parse_stored_progress reads it (null for NULL and for a text that is not one
// JSON value), in the canonical text a value tree would be written as.
void progress_member(std::string& out, std::string_view key, const db::Row& row, int column) {
  out += key;
  const int type = row.type(column);
  if (type == SQLITE_NULL) {
    out += "null";
    return;
  }
  if (type != SQLITE_TEXT) db::text_view(row, column);  // fails with the frame's storage class error
  const std::string_view text = row.statement().column_text(column);
  try {
    json::append_canonical_json(out, text);
  } catch (const json::DecodeError&) {
    // The reader checks the UTF-8 of every string and takes no other byte outside ASCII, so a text it
    // accepts is valid UTF-8 and needs no check of its own. One it refuses may not be: invalid UTF-8 fails
    // the row as in any other text column; anything else reads as no position.
    db::text_view(row, column);
    out += "null";
  }
}

void write_library_book_row(std::string& out, const db::Row& row, const LibraryBookColumns& c) {
  text_member(out, kBookKeys.of("id"), row, c.id);
  text_member(out, kBookKeys.of("title"), row, c.title);
  text_member(out, kBookKeys.of("author"), row, c.author);
  text_member(out, kBookKeys.of("format"), row, c.format);
  text_member(out, kBookKeys.of("fileName"), row, c.file_name);
  optional_text_member(out, kBookKeys.of("mimeType"), row, c.mime_type, R"("")");
  out += kBookKeys.of("fileSize");
  json::append_int(out, row.integer(c.file_size));
  text_member(out, kBookKeys.of("coverStatus"), row, c.cover_status);
  optional_text_member(out, kBookKeys.of("coverBlobKey"), row, c.cover_blob_key);
  boolean_member(out, kBookKeys.of("coverLocal"), row.boolean(c.cover_local));
  optional_text_member(out, kBookKeys.of("coverVersion"), row, c.cover_version);
  text_member(out, kBookKeys.of("createdAt"), row, c.created_at);
  text_member(out, kBookKeys.of("updatedAt"), row, c.updated_at);
  optional_text_member(out, kBookKeys.of("lastOpenedAt"), row, c.last_opened_at);
  out += kBookKeys.of("progressPercent");
  json::append_double(out, row.real(c.progress_percent));
  text_member(out, kBookKeys.of("readingStatus"), row, c.reading_status);
  progress_member(out, kBookKeys.of("progress"), row, c.progress_json);
  boolean_member(out, kBookKeys.of("starred"), row.boolean(c.starred));
  optional_text_member(out, kBookKeys.of("collectionId"), row, c.collection_id);
  optional_text_member(out, kBookKeys.of("narrativity"), row, c.narrativity);
  boolean_member(out, kBookKeys.of("spoilerSensitive"), row.optional_boolean(c.spoiler_sensitive));
  out += '}';
}

}  // namespace

LibraryBookColumns LibraryBookColumns::of(const sql::Statement& st) {
  const db::Row row(st);
  return LibraryBookColumns{
      row.column_index("id"),           row.column_index("title"),          row.column_index("author"),
      row.column_index("format"),       row.column_index("file_name"),      row.column_index("mime_type"),
      row.column_index("file_size"),    row.column_index("cover_status"),   row.column_index("cover_blob_key"),
      row.column_index("cover_local"),  row.column_index("cover_version"),  row.column_index("created_at"),
      row.column_index("updated_at"),   row.column_index("last_opened_at"), row.column_index("progress_percent"),
      row.column_index("reading_status"), row.column_index("progress_json"), row.column_index("starred"),
      row.column_index("collection_id"), row.column_index("narrativity"),   row.column_index("spoiler_sensitive"),
  };
}

nlohmann::json parse_stored_progress(std::optional<std::string_view> progress_json) {
  if (!progress_json) return nullptr;
  try {
    return json::parse_json(*progress_json);
  } catch (const json::DecodeError&) {
    return nullptr;  // a malformed position reads as none; the rest of the row is still good
  }
}

LibraryBook map_library_book_row(const db::Row& row, const LibraryBookColumns& c) {
  LibraryBook b;
  b.id = row.text(c.id);
  b.title = row.text(c.title);
  b.author = row.text(c.author);
  b.format = row.text(c.format);
  b.file_name = row.text(c.file_name);
  b.mime_type = row.optional_text(c.mime_type).value_or(std::string());
  b.file_size = row.integer(c.file_size);
  b.cover_status = row.text(c.cover_status);
  b.cover_blob_key = row.optional_text(c.cover_blob_key);
  b.cover_local = row.boolean(c.cover_local);
  b.cover_version = row.optional_text(c.cover_version);
  b.created_at = row.text(c.created_at);
  b.updated_at = row.text(c.updated_at);
  b.last_opened_at = row.optional_text(c.last_opened_at);
  b.progress_percent = row.real(c.progress_percent);
  b.reading_status = row.text(c.reading_status);
  b.progress = parse_stored_progress(row.optional_text(c.progress_json));
  b.starred = row.boolean(c.starred);
  b.collection_id = row.optional_text(c.collection_id);
  b.narrativity = row.optional_text(c.narrativity);
  b.spoiler_sensitive = row.optional_boolean(c.spoiler_sensitive);
  return b;
}

LibraryBook map_library_book_row(const db::Row& row) {
  return map_library_book_row(row, LibraryBookColumns::of(row.statement()));
}

std::vector<LibraryBook> load_library_books(sql::Connection& conn) {
  // The list is sized from the row count first: a large library then fills one buffer in place instead
  // of moving every book each time the vector grows.
  sql::CachedStatement count = db::prepare_cached_statement(conn, "SELECT COUNT(*) FROM books");
  const std::int64_t rows = db::query_row(*count, {}, [](const db::Row& row) { return row.integer(0); });
  sql::CachedStatement st = db::prepare_cached_statement(conn, library_book_query);
  const LibraryBookColumns columns = LibraryBookColumns::of(*st);
  return db::query_rows(
      *st, {}, [&](const db::Row& row) { return map_library_book_row(row, columns); },
      static_cast<std::size_t>(std::max<std::int64_t>(rows, 0)));
}

std::string write_library_books_json(sql::Connection& conn) {
  sql::CachedStatement st = db::prepare_cached_statement(conn, library_book_query);
  const LibraryBookColumns columns = LibraryBookColumns::of(*st);
  // The text is sized from the row count first, so that it is never copied as it grows: a book with a
  // stored position writes about 750 bytes, and a reserve touches no memory it does not use.
  sql::CachedStatement count = db::prepare_cached_statement(conn, "SELECT COUNT(*) FROM books");
  const std::int64_t rows = db::query_row(*count, {}, [](const db::Row& r) { return r.integer(0); });
  std::string out;
  out.reserve(static_cast<std::size_t>(std::max<std::int64_t>(rows, 0)) * 1024 + 2);
  out += '[';
  // Each row is written from the statement's own buffers before the next is stepped (the borrowed
  // statement is reset when it goes back to the cache, whatever the outcome).
  const db::Row row(*st);
  for (bool first = true; st->step(); first = false) {
    if (!first) out += ',';
    write_library_book_row(out, row, columns);
  }
  out += ']';
  return out;
}

std::optional<LibraryBook> query_library_book(sql::Connection& conn, std::string_view book_id) {
  sql::CachedStatement st = db::prepare_cached_statement(conn, single_book_query);
  const LibraryBookColumns columns = LibraryBookColumns::of(*st);
  return db::query_row_optional(*st, {book_id},
                                     [&](const db::Row& row) { return map_library_book_row(row, columns); });
}

}  // namespace qm::library
