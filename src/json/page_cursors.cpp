/*
 * Encodes page cursors to JSON and reads them back from tokens. Both public decoders share one
 * template that checks size, then Base64, then the record, and hands the first failure back as a
 * value.
 */
#include "json/page_cursors.h"

#include "json/cursor_token.h"
#include "json/decode.h"
#include "json/encode.h"

namespace qm::json {

namespace {

template <class C>
std::variant<C, CursorTokenDefect> decode_token(std::string_view token) {
  if (cursor_token_too_large(token)) return CursorTokenDefect::too_large;
  const auto text = decode_cursor_token(token);
  if (!text) return CursorTokenDefect::invalid;
  try {
    return decode_json<C>(*text);
  } catch (const DecodeError&) {
    // Malformed JSON and a wrong record end alike here; the error's message and position are
    // dropped.
    return CursorTokenDefect::invalid;
  }
}

}  // namespace

std::string encode_annotation_cursor_json(const Cursor& cursor) { return encode_json_text(cursor); }
std::string encode_document_cursor_json(const DocumentCursor& cursor) { return encode_json_text(cursor); }

std::variant<Cursor, CursorTokenDefect> decode_annotation_cursor_token(std::string_view token) {
  return decode_token<Cursor>(token);
}
std::variant<DocumentCursor, CursorTokenDefect> decode_document_cursor_token(std::string_view token) {
  return decode_token<DocumentCursor>(token);
}

}  // namespace qm::json
