/*
 * Checks that a cursor text survives encoding and decoding, that tokens stay within the unpadded
 * URL-safe base64 alphabet, that altered tokens decode to nothing, and that a token exactly at the
 * size limit is still allowed.
 */
#include "json/cursor_token.h"

#include <gtest/gtest.h>

#include <string>

namespace qm::json {
namespace {

TEST(CursorToken, RoundTrip) {
  const std::string text = R"({"v":1,"bookId":null,"kind":null,"query":null,"createdAt":"2024-01-01T00:00:00.000Z","id":"a?"})";
  const std::string token = encode_cursor_token(text);
  EXPECT_EQ(token.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_"),
            std::string::npos);
  EXPECT_NE(token.size() % 4, 1u);
  EXPECT_EQ(decode_cursor_token(token), text);
}

TEST(CursorToken, DamagedTokensAreRefused) {
  const std::string token = encode_cursor_token("{\"a\":\"\xff\xfe?>\"}");  // has '-' or '_' in it
  // Without one of these characters the swap below would leave the token valid.
  ASSERT_NE(token.find_first_of("-_"), std::string::npos);
  struct Case {
    const char* rule;
    std::string token;
  };
  std::string std_alphabet = token;
  for (auto& c : std_alphabet) c = c == '-' ? '+' : c == '_' ? '/' : c;
  // YR holds the byte for a, but its last four bits are 0001 rather than zero. YWJjZ ends in a
  // fifth character with only six bits, too few for a byte.
  const Case cases[] = {
      {"padding appended", encode_cursor_token("ab") + "="},
      {"standard alphabet", std_alphabet},
      {"impossible length", "YWJjZ"},
      {"non-zero leftover bits", "YR"},
      {"white space", "YWI "},
  };
  for (const auto& c : cases) {
    EXPECT_FALSE(decode_cursor_token(c.token).has_value()) << c.rule;
  }
}

TEST(CursorToken, SizeLimit) {
  EXPECT_FALSE(cursor_token_too_large(std::string(kMaxCursorTokenBytes, 'A')));
  EXPECT_TRUE(cursor_token_too_large(std::string(kMaxCursorTokenBytes + 1, 'A')));
}

}  // namespace
}  // namespace qm::json
