/*
 * Checks the two single-byte decoders against small tables of bytes and their expected UTF-8, then
 * feeds both of them every byte value to show that each yields exactly one character.
 */
#include "core/single_byte_text.h"

#include <gtest/gtest.h>

#include <string>

#include "core/utf8.h"

namespace qm {
namespace {

std::string all_bytes() {
  std::string s;
  // The counter is an int because a char could not reach 256 and the loop would not end; the cast
  // then keeps the byte's bits.
  for (int b = 0; b < 256; ++b) s += static_cast<char>(b);
  return s;
}

TEST(SingleByteText, Windows1251) {
  struct Case {
    const char* rule;
    std::string bytes;
    std::string utf8;
  };
  const Case cases[] = {
      {"ASCII unchanged", "FB2 <title>", "FB2 <title>"},
      {"Cyrillic letters", "\xcf\xf0\xe8\xe2\xe5\xf2", "Привет"},
      {"last letter", "\xff", "я"},
      {"yo and numero sign", "\xa8\xb8\xb9", "Ёё№"},
      {"euro sign", "\x88", "€"},
      {"undefined 0x98 keeps a replacement character", "a\x98z", "a\xef\xbf\xbdz"},
  };
  for (const Case& c : cases) EXPECT_EQ(decode_windows_1251(c.bytes), c.utf8) << c.rule;
}

TEST(SingleByteText, Windows1252) {
  struct Case {
    const char* rule;
    std::string bytes;
    std::string utf8;
  };
  const Case cases[] = {
      {"ASCII unchanged", "BOOKMOBI", "BOOKMOBI"},
      {"euro and quotes", "\x80\x93\x94", "€“”"},
      {"last of the table", "\x9f", "Ÿ"},
      {"upper half is Latin-1", "\xa0\xe9\xff", "\u00a0éÿ"},
      {"the five undefined bytes", "\x81\x8d\x8f\x90\x9d",
       "\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd"},
  };
  // From 0xa0 up a byte is its own code point, so 0xe9 becomes U+00E9. Each of the five undefined
  // bytes becomes U+FFFD, three bytes in UTF-8, so that row expects 15 bytes.
  for (const Case& c : cases) EXPECT_EQ(decode_windows_1252(c.bytes), c.utf8) << c.rule;
}

TEST(SingleByteText, NoByteIsDropped) {
  for (const std::string& text : {decode_windows_1251(all_bytes()), decode_windows_1252(all_bytes())}) {
    EXPECT_TRUE(is_valid_utf8(text));
    // A dropped byte would give 255, and a character outside the basic plane would count as two
    // units and give 257.
    EXPECT_EQ(utf16_length(text), 256u);  // one character per byte, all in the basic plane
  }
}

}  // namespace
}  // namespace qm
