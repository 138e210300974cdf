/*
 * Checks the text of the two page cursors and what their tokens decode to. A cursor is written as
 * JSON, wrapped by encode_cursor_token, and decoded to a variant that holds either the cursor or a
 * CursorTokenDefect, so a damaged token is reported as a value the caller can inspect.
 */
#include "json/page_cursors.h"

#include <gtest/gtest.h>

#include "core/base64.h"
#include "json/cursor_token.h"

namespace qm::json {
namespace {

TEST(PageCursors, AnnotationCursorTextAndToken) {
  Cursor c;
  c.created_at = "2024-01-01T00:00:00.000Z";
  c.id = "a1";
  const std::string text = encode_annotation_cursor_json(c);
  // v is written as 1 without the test setting it, and the members left unset appear as null
  // instead of being left out.
  EXPECT_EQ(text, R"({"v":1,"bookId":null,"kind":null,"query":null,"createdAt":"2024-01-01T00:00:00.000Z","id":"a1"})");
  const auto back = decode_annotation_cursor_token(encode_cursor_token(text));
  ASSERT_TRUE(std::holds_alternative<Cursor>(back));
  EXPECT_EQ(std::get<Cursor>(back).id, "a1");
}

TEST(PageCursors, TokensInOtherFormsAndDamagedTokens) {
  const auto token_of = [](std::string_view json) { return encode_cursor_token(std::string(json)); };
  // Members in another order, or the array form, still decode.
  EXPECT_TRUE(std::holds_alternative<Cursor>(
      decode_annotation_cursor_token(token_of(R"({"id":"a","createdAt":"c","query":null,"kind":null,"bookId":null,"v":1})"))));
  // The array form gives the values in the order of the written text: v, bookId, kind, query,
  // createdAt, id.
  EXPECT_TRUE(std::holds_alternative<Cursor>(decode_annotation_cursor_token(token_of(R"([1,null,null,null,"c","a"])"))));
  struct Case {
    const char* rule;
    std::string token;
    CursorTokenDefect defect;
  };
  const std::string good = token_of(R"({"v":1,"bookId":null,"kind":null,"query":null,"createdAt":"c","id":"a"})");
  // The bytes FB FF fall on the last two places of the Base64 alphabet, written + and / in the
  // standard form but - and _ in the URL form. The last token is one byte past the limit and is
  // the one case with a defect of its own, too_large.
  const Case cases[] = {
      {"undeclared member", token_of(R"({"v":1,"bookId":null,"kind":null,"query":null,"createdAt":"c","id":"a","x":1})"),
       CursorTokenDefect::invalid},
      {"trailing characters", token_of(R"([1,null,null,null,"c","a"] x)"), CursorTokenDefect::invalid},
      {"version out of range", token_of(R"([256,null,null,null,"c","a"])"), CursorTokenDefect::invalid},
      {"not JSON", token_of("nope"), CursorTokenDefect::invalid},
      {"padding", good + "=", CursorTokenDefect::invalid},
      {"standard alphabet", base64_encode(as_bytes("\xfb\xff")), CursorTokenDefect::invalid},
      {"too large", std::string(kMaxCursorTokenBytes + 1, 'A'), CursorTokenDefect::too_large},
  };
  for (const auto& c : cases) {
    const auto r = decode_annotation_cursor_token(c.token);
    // Ends the test on the wrong alternative, since the std::get below would throw.
    ASSERT_TRUE(std::holds_alternative<CursorTokenDefect>(r)) << c.rule;
    EXPECT_EQ(std::get<CursorTokenDefect>(r), c.defect) << c.rule;
  }
  // Exactly 8192 bytes is decoded (and here found invalid), not refused for its size.
  EXPECT_EQ(std::get<CursorTokenDefect>(decode_annotation_cursor_token(std::string(kMaxCursorTokenBytes, 'A'))),
            CursorTokenDefect::invalid);
}

// The accented letter is written as raw UTF-8, not as an escape, and has to survive the trip
// through the token.
TEST(PageCursors, DocumentCursorRoundTrip) {
  DocumentCursor d;
  d.plugin_id = "p";
  d.collection = "notes";
  d.query = "héllo";
  d.oldest_first = true;
  d.generation = "g1";
  d.updated_at = "u";
  d.id = "doc";
  const std::string text = encode_document_cursor_json(d);
  EXPECT_EQ(text,
            R"({"version":1,"pluginId":"p","collection":"notes","bookId":null,"query":"héllo","oldestFirst":true,)"
            R"("generation":"g1","updatedAt":"u","id":"doc"})");
  const auto back = decode_document_cursor_token(encode_cursor_token(text));
  ASSERT_TRUE(std::holds_alternative<DocumentCursor>(back));
  EXPECT_EQ(std::get<DocumentCursor>(back).query, "héllo");
  EXPECT_TRUE(std::get<DocumentCursor>(back).oldest_first);
}

}  // namespace
}  // namespace qm::json
