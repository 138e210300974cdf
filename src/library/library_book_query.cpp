#include "library/library_book_query.h"

#include <algorithm>
#include <array>
#include <string>

#include "json/decode_error.h"
#include "json/encode.h"
#include "json/value.h"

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

}  // namespace

LibraryBookColumns LibraryBookColumns::of(const sql::Statement& st) {
  const storage::Row row(st);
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

LibraryBook map_library_book_row(const storage::Row& row, const LibraryBookColumns& c) {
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

LibraryBook map_library_book_row(const storage::Row& row) {
  return map_library_book_row(row, LibraryBookColumns::of(row.statement()));
}

std::vector<LibraryBook> load_library_books(sql::Connection& conn) {
  // The list is sized from the row count first: a large library then fills one buffer in place instead
  // of moving every book each time the vector grows.
  sql::CachedStatement count = storage::prepare_cached_statement(conn, "SELECT COUNT(*) FROM books");
  const std::int64_t rows = storage::query_row(*count, {}, [](const storage::Row& row) { return row.integer(0); });
  sql::CachedStatement st = storage::prepare_cached_statement(conn, library_book_query);
  const LibraryBookColumns columns = LibraryBookColumns::of(*st);
  return storage::query_rows(
      *st, {}, [&](const storage::Row& row) { return map_library_book_row(row, columns); },
      static_cast<std::size_t>(std::max<std::int64_t>(rows, 0)));
}

std::string write_library_books_json(sql::Connection& conn) {
  sql::CachedStatement st = storage::prepare_cached_statement(conn, library_book_query);
  const LibraryBookColumns columns = LibraryBookColumns::of(*st);
  // The text is sized from the row count first, so that it is never copied as it grows: a book with a
  // stored position writes about 750 bytes, and a reserve touches no memory it does not use.
  sql::CachedStatement count = storage::prepare_cached_statement(conn, "SELECT COUNT(*) FROM books");
  const std::int64_t rows = storage::query_row(*count, {}, [](const storage::Row& r) { return r.integer(0); });
  std::string out;
  out.reserve(static_cast<std::size_t>(std::max<std::int64_t>(rows, 0)) * 1024 + 2);
  json::Writer writer(out);
  writer.begin_array();
  // Each book is written and dropped before the next row is stepped (the borrowed statement is reset
  // when it goes back to the cache, whatever the outcome).
  const storage::Row row(*st);
  while (st->step()) json::write_value(writer, map_library_book_row(row, columns));
  writer.end_array();
  return out;
}

std::optional<LibraryBook> query_library_book(sql::Connection& conn, std::string_view book_id) {
  sql::CachedStatement st = storage::prepare_cached_statement(conn, single_book_query);
  const LibraryBookColumns columns = LibraryBookColumns::of(*st);
  return storage::query_row_optional(*st, {book_id},
                                     [&](const storage::Row& row) { return map_library_book_row(row, columns); });
}

}  // namespace qm::library
