// The two page cursor records and their tokens: `Cursor` of the annotation page and `DocumentCursor` of
// the plugin document page. A token is the URL-safe unpadded Base64 of the cursor's compact JSON text
// (cursor_token.h); both records refuse undeclared members and decode from an object or an array in
// member order. What a page does with a cursor (matching it against the query, the stale state, the
// refusal codes) stays with the page.
// Pure functions; safe from any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "json/record.h"

namespace qm::json {

struct Cursor {
  std::uint8_t v = 1;                   // format version
  std::optional<std::string> book_id;   // the query's book filter as given
  std::optional<std::string> kind;      // the query's kind filter as given
  std::optional<std::string> query;     // trimmed search text; none when absent or empty
  std::string created_at;               // of the last annotation on the page
  std::string id;                       // of the last annotation on the page
};
constexpr auto describe_record(RecordTag<Cursor>) {
  return record<Cursor>("Cursor", Unknown::refuse, member("v", &Cursor::v), member("bookId", &Cursor::book_id),
                        member("kind", &Cursor::kind), member("query", &Cursor::query),
                        member("createdAt", &Cursor::created_at), member("id", &Cursor::id));
}

struct DocumentCursor {
  std::uint8_t version = 1;
  std::string plugin_id;
  std::string collection;
  std::optional<std::string> book_id;
  std::optional<std::string> query;  // trimmed and lower-cased; none when absent or empty
  bool oldest_first = false;
  std::string generation;            // the collection's document generation when the page was read
  std::string updated_at;            // of the last document on the page
  std::string id;                    // of the last document on the page
};
constexpr auto describe_record(RecordTag<DocumentCursor>) {
  using D = DocumentCursor;
  return record<D>("DocumentCursor", Unknown::refuse, member("version", &D::version),
                   member("pluginId", &D::plugin_id), member("collection", &D::collection),
                   member("bookId", &D::book_id), member("query", &D::query), member("oldestFirst", &D::oldest_first),
                   member("generation", &D::generation), member("updatedAt", &D::updated_at), member("id", &D::id));
}

std::string encode_annotation_cursor_json(const Cursor& cursor);
std::string encode_document_cursor_json(const DocumentCursor& cursor);

// Why a token could not be used.
enum class CursorTokenDefect {
  too_large,  // longer than 8192 bytes: refused before decoding
  invalid,    // not strict Base64, or its bytes are not the cursor record
};

// The cursor inside a token, or the defect. The version and the query are the page's to check.
std::variant<Cursor, CursorTokenDefect> decode_annotation_cursor_token(std::string_view token);
std::variant<DocumentCursor, CursorTokenDefect> decode_document_cursor_token(std::string_view token);

}  // namespace qm::json
