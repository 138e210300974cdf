// UTF-8, UTF-16 length, White_Space, hex and Base64: each a table of rules with the input that shows it.
#include <gtest/gtest.h>

#include <optional>
#include <span>
#include <vector>

#include "core/base64.h"
#include "core/ascii.h"
#include "core/hex.h"
#include "core/percent_encoding.h"
#include "core/utf8.h"
#include "support/test_support.h"

namespace qm {
namespace {

TEST(Utf8, Validation) {
  struct Case {
    std::string_view name, text;
    std::optional<std::size_t> bad_at;
  } cases[] = {
      {"ascii", "hello", std::nullopt},
      {"two/three/four bytes", "\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80", std::nullopt},
      {"max scalar", "\xF4\x8F\xBF\xBF", std::nullopt},
      {"overlong two-byte", "a\xC0\xAF", 1},
      {"overlong three-byte", "\xE0\x80\xAF", 0},
      {"overlong four-byte", "\xF0\x80\x80\xAF", 0},
      {"surrogate", "ab\xED\xA0\x80", 2},
      {"above U+10FFFF", "\xF4\x90\x80\x80", 0},
      {"lone continuation", "\x80", 0},
      {"truncated", "x\xE2\x82", 1},
      {"bad continuation", "\xE2\x28\xA1", 0},
      {"F5 lead", "\xF5\x80\x80\x80", 0},
      // Long ASCII runs are skipped in blocks: a fault right after a block and inside the tail.
      {"after 32 ascii", "0123456789abcdef0123456789abcdef\x80", 32},
      {"in the tail of a block", "0123456789abcdef0123456789abcdef0123\xC3\xA9xx\xFF", 40},
      {"short ascii tail", "domain", std::nullopt},
      {"fault in a short tail", "ab\xC3", 2},
      {"valid after a word and a short tail", "01234567\xC3\xA9xy", std::nullopt},
      {"valid after blocks", "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef\xC3\xA9", std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(first_invalid_utf8(c.text), c.bad_at) << c.name;
    EXPECT_EQ(is_valid_utf8(c.text), !c.bad_at) << c.name;
  }
}

TEST(Utf8, Utf16LengthAndCodec) {
  EXPECT_EQ(utf16_length(""), 0u);
  EXPECT_EQ(utf16_length("abc"), 3u);
  EXPECT_EQ(utf16_length("\xC3\xA9\xE2\x82\xAC"), 2u);  // é €
  EXPECT_EQ(utf16_length("\xF0\x9F\x98\x80x"), 3u);     // a surrogate pair and x
  for (char32_t c : {U'a', U'\u00e9', U'\u20ac', U'\U0001F600', U'\U0010FFFF'}) {
    std::string s;
    append_utf8(s, c);
    std::size_t pos = 0;
    EXPECT_EQ(decode_utf8_at(s, pos), c);
    EXPECT_EQ(pos, s.size());
  }
}

TEST(Utf8, LossyReplacesEachMaximalIllFormedSubpart) {
  const std::string_view r = "\xEF\xBF\xBD";
  struct Case {
    std::string_view in;
    std::string out;
  } cases[] = {
      {"plain \xC3\xA9", "plain \xC3\xA9"},
      {"a\x80" "b", "a" + std::string(r) + "b"},
      {"\xE2\x82", std::string(r)},                         // a truncated sequence is one replacement
      {"\xE2\x82x", std::string(r) + "x"},
      {"\xED\xA0\x80", std::string(r) + std::string(r) + std::string(r)},  // a surrogate: three
      {"\xF0\x9F\x98", std::string(r)},
      {"\xC0\xAF", std::string(r) + std::string(r)},
  };
  for (const auto& c : cases) EXPECT_EQ(utf8_lossy(c.in), c.out) << c.in;
}

TEST(Utf8, TheDecoderReadsAnyTextAndNeverStepsPastIt) {
  // Each ill-formed sequence reads as U+FFFD and is stepped over by its maximal ill-formed subpart, as
  // utf8_lossy replaces it; a cut sequence at the end stops at the end.
  struct Case {
    std::string_view text;
    std::vector<char32_t> read;
  } cases[] = {
      {"\xE9", {0xFFFD}},
      {"Caf\xE9", {'C', 'a', 'f', 0xFFFD}},
      {"\xE9x", {0xFFFD, 'x'}},
      {"\xE2\x82", {0xFFFD}},
      {"\xF0\x9F\x98", {0xFFFD}},
      {"\xED\xA0\x80", {0xFFFD, 0xFFFD, 0xFFFD}},
      {"\xC0\xAF", {0xFFFD, 0xFFFD}},
      {"\xC3\xA9\xC3", {0xE9, 0xFFFD}},
      {"\xEF\xBF\xBD", {0xFFFD}},
  };
  for (const auto& c : cases) {
    std::vector<char32_t> read;
    std::string lossy;
    for (std::size_t pos = 0; pos < c.text.size();) {
      const std::size_t before = pos;
      read.push_back(decode_utf8_at(c.text, pos));
      ASSERT_GT(pos, before) << c.text;
      ASSERT_LE(pos, c.text.size()) << c.text;
      append_utf8(lossy, read.back());
    }
    EXPECT_EQ(read, c.read) << c.text;
    EXPECT_EQ(lossy, utf8_lossy(c.text)) << c.text;
  }
  std::size_t end = 1;
  EXPECT_EQ(decode_utf8_at("a", end), U'\uFFFD');
  EXPECT_EQ(end, 1u);
}

TEST(Utf8, TrimmingKeepsIllFormedBytesAtEitherEnd) {
  // An ill-formed byte is no White_Space, whatever its bits would decode to if it were read as a lead.
  struct Case {
    std::string_view text, trimmed;
  } cases[] = {
      {"\xE9", "\xE9"},
      {" \xE9 ", "\xE9"},
      {"Caf\xE9", "Caf\xE9"},
      {"\xE9Title\xE9", "\xE9Title\xE9"},
      {"Title \xC3", "Title \xC3"},
      {"\xE2\x80", "\xE2\x80"},
      {"\x80\x80\x80\x80 ", "\x80\x80\x80\x80"},
      {"a\xE3\x80\x80", "a"},  // a whole ideographic space still goes
  };
  for (const auto& c : cases) EXPECT_EQ(trim_unicode_white_space(c.text), c.trimmed) << c.text;
}

TEST(Utf8, WhiteSpaceSet) {
  int count = 0;
  for (char32_t c = 0; c < 0x110000; ++c) count += is_unicode_white_space(c);
  EXPECT_EQ(count, 25);
  EXPECT_TRUE(is_unicode_white_space(0x3000));
  EXPECT_FALSE(is_unicode_white_space(0x200B));  // zero width space is not White_Space
  EXPECT_FALSE(is_unicode_white_space(0x180E));
  EXPECT_EQ(trim_unicode_white_space("\xE3\x80\x80 a b\xC2\xA0\n"), "a b");
  EXPECT_EQ(trim_unicode_white_space(" \t "), "");
}

TEST(Hex, LowerAndStrictDecode) {
  EXPECT_EQ(hex_lower(std::string_view("\x00\xAB\xff", 3)), "00abff");
  EXPECT_EQ(hex_decode("00AbfF"), (std::vector<std::uint8_t>{0x00, 0xAB, 0xFF}));
  EXPECT_EQ(hex_decode("abc"), std::nullopt);
  EXPECT_EQ(hex_decode("zz"), std::nullopt);
  EXPECT_TRUE(is_lower_hex("00ff", 4));
  EXPECT_FALSE(is_lower_hex("00FF", 4));
  EXPECT_FALSE(is_lower_hex("00f", 4));
}

using testing_support::bytes_of;

TEST(Hex, DigitValuesOfEitherCase) {
  EXPECT_EQ(hex_digit_value('0'), 0);
  EXPECT_EQ(hex_digit_value('9'), 9);
  EXPECT_EQ(hex_digit_value('a'), 10);
  EXPECT_EQ(hex_digit_value('F'), 15);
  for (char c : {'g', 'G', ' ', '%', 'x'}) EXPECT_EQ(hex_digit_value(c), -1) << c;
}

TEST(PercentDecode, TwoHexDigitsMakeAByteAndAnythingElseStays) {
  struct Case {
    std::string_view text, want;
  } cases[] = {
      {"cover%20art.jpg", "cover art.jpg"},
      {"%c3%A9", "\xC3\xA9"},
      {"100%", "100%"},
      {"%4", "%4"},
      {"%zz%41", "%zzA"},
      {"%%41", "%A"},
      {"%00", std::string_view("\0", 1)},
  };
  for (const auto& c : cases) EXPECT_EQ(percent_decode(c.text), c.want) << c.text;
}

TEST(Ascii, LowerCaseFoldsOnlyAsciiLetters) {
  EXPECT_EQ(ascii_lower("Book.EPUB \xC3\x89"), "book.epub \xC3\x89");
  EXPECT_EQ(ascii_lower('Z'), 'z');
  EXPECT_EQ(ascii_lower('@'), '@');
}

TEST(Base64, RoundTripsBothForms) {
  // RFC 4648 test vectors.
  const std::pair<std::string_view, std::string_view> vectors[] = {
      {"", ""}, {"f", "Zg=="}, {"fo", "Zm8="}, {"foo", "Zm9v"}, {"foob", "Zm9vYg=="}, {"fooba", "Zm9vYmE="},
      {"foobar", "Zm9vYmFy"}};
  for (auto [plain, encoded] : vectors) {
    EXPECT_EQ(base64_encode(as_bytes(plain)), encoded);
    EXPECT_EQ(base64_decode(encoded), bytes_of(plain)) << encoded;
    std::string url(encoded);
    std::erase(url, '=');
    EXPECT_EQ(base64url_encode(as_bytes(plain)), url);
    EXPECT_EQ(base64url_decode(url), bytes_of(plain)) << url;
    EXPECT_EQ(base64_unpadded_encode(as_bytes(plain)), url);
    EXPECT_EQ(base64_unpadded_decode(url), bytes_of(plain)) << url;
  }
  const std::string_view odd("\xfb\xff\xbf", 3);
  EXPECT_EQ(base64_encode(as_bytes(odd)), "+/+/");
  EXPECT_EQ(base64url_encode(as_bytes(odd)), "-_-_");
  EXPECT_EQ(base64_unpadded_encode(as_bytes(odd)), "+/+/");
  // Every byte value, at every tail length, through whole groups and the last partial one.
  std::string all;
  for (int i = 0; i < 256; ++i) all += static_cast<char>(255 - i);
  for (std::size_t n = 250; n <= all.size(); ++n) {
    const std::string_view plain(all.data(), n);
    EXPECT_EQ(base64_decode(base64_encode(as_bytes(plain))), bytes_of(plain)) << n;
    EXPECT_EQ(base64url_decode(base64url_encode(as_bytes(plain))), bytes_of(plain)) << n;
  }
}

// A text decoded piece by piece gives what the whole decodes to; a padding that ends a piece other than
// the last, a stray symbol, or a piece whose room is not its decoded size fails that piece.
TEST(Base64, DecodesPieceByPiece) {
  std::vector<std::uint8_t> plain(1000);
  for (std::size_t i = 0; i < plain.size(); ++i) plain[i] = static_cast<std::uint8_t>(i * 7 + 3);
  const std::string text = base64_encode(plain);  // 1,336 symbols with one padding
  ASSERT_EQ(base64_decoded_size(text), plain.size());
  for (const std::size_t piece : {4u, 64u, 256u, 1332u}) {
    std::vector<std::uint8_t> out;
    for (std::size_t at = 0; at < text.size(); at += piece) {
      const std::string_view part = std::string_view(text).substr(at, piece);
      const bool last = at + part.size() == text.size();
      const std::size_t start = out.size();
      out.resize(start + (last ? plain.size() - start : part.size() / 4 * 3));
      ASSERT_TRUE(base64_decode_into(part, std::span(out).subspan(start))) << piece << " at " << at;
    }
    EXPECT_EQ(out, plain) << piece;
  }
  std::vector<std::uint8_t> three(3), two(2);
  const struct {
    const char* why;
    std::string_view text;
    std::span<std::uint8_t> out;
    bool decoded;
  } cases[] = {
      {"a whole group", "Zm9v", three, true},
      {"a padded piece given a whole group's room", "Zm8=", three, false},
      {"a padded last piece", "Zm8=", two, true},
      {"a stray symbol", "Zm9-", three, false},
      {"non-zero trailing bits", "Zm9=", two, false},
  };
  for (const auto& c : cases) EXPECT_EQ(base64_decode_into(c.text, c.out), c.decoded) << c.why;
  const struct {
    const char* why;
    std::string_view text;
    std::optional<std::size_t> size;
  } sizes[] = {{"empty", "", 0}, {"one pad", "Zm8=", 2}, {"two pads", "Zg==", 1}, {"no group", "Zm8", std::nullopt},
               {"one symbol", "Z", std::nullopt}};
  for (const auto& c : sizes) EXPECT_EQ(base64_decoded_size(c.text), c.size) << c.why;
}

TEST(Base64, RefusesNonCanonicalText) {
  struct Case {
    std::string_view why, text;
  } standard[] = {
      {"missing padding", "Zg"},        {"padding on a full group", "Zm9v===="},
      {"non-zero trailing bits", "Zh=="}, {"non-zero trailing bits (2 bytes)", "Zm9="},
      {"url alphabet", "-_-_"},          {"whitespace", "Zm9v\n"},
      {"padding inside", "Zg==Zg=="},    {"single symbol with three pads", "Z==="},
  };
  for (const auto& c : standard) EXPECT_EQ(base64_decode(c.text), std::nullopt) << c.why;
  struct Case url[] = {
      {"padding", "Zg=="}, {"standard alphabet", "+/+/"}, {"non-zero trailing bits", "Zh"}, {"length 1 mod 4", "Zm9vY"},
  };
  for (const auto& c : url) EXPECT_EQ(base64url_decode(c.text), std::nullopt) << c.why;
  struct Case unpadded[] = {
      {"padding", "Zg=="}, {"url alphabet", "-_-_"}, {"non-zero trailing bits", "Zh"}, {"length 1 mod 4", "Zm9vY"},
      {"whitespace", "Zm9v\n"},
  };
  for (const auto& c : unpadded) EXPECT_EQ(base64_unpadded_decode(c.text), std::nullopt) << c.why;
}

TEST(Base64, LongTextsDecodeBlockByBlockAndAFaultAnywhereIsFound) {
  // Long texts are decoded 32 symbols at a time where the processor allows, and the groups after the last
  // whole block one at a time: every length around the block edges must round-trip, and one bad symbol
  // must be refused wherever it falls (first block, a later one, the groups after the blocks).
  std::string all;
  for (int i = 0; i < 3000; ++i) all += static_cast<char>((i * 37 + i / 7) & 0xff);
  for (std::size_t n = 0; n <= 200; ++n) {
    const std::string_view plain(all.data(), n);
    EXPECT_EQ(base64_decode(base64_encode(as_bytes(plain))), bytes_of(plain)) << n;
    EXPECT_EQ(base64url_decode(base64url_encode(as_bytes(plain))), bytes_of(plain)) << n;
  }
  const std::string standard = base64_encode(as_bytes(all));
  const std::string url = base64url_encode(as_bytes(all));
  struct Fault {
    std::string_view why;
    char standard, url;  // the symbol put in, for each alphabet
  } faults[] = {
      {"a byte outside ASCII", '\x80', '\xff'}, {"padding inside the text", '=', '='},
      {"the other alphabet", '-', '+'},          {"whitespace", ' ', '\n'},
      {"a control byte", '\0', '\x1f'},         {"the byte before a range", '@', '`'},
      {"the byte after a range", '[', '{'},      {"the byte after the digits", ':', ':'},
      {"a byte beside the two symbols", '.', ','},
  };
  for (const Fault& f : faults) {
    for (const std::size_t at : {std::size_t{0}, std::size_t{31}, std::size_t{32}, std::size_t{2000},
                                 standard.size() - 5, standard.size() - 2}) {
      std::string bad = standard;
      bad[at] = f.standard;
      EXPECT_EQ(base64_decode(bad), std::nullopt) << f.why << " at " << at;
      bad = url;
      bad[std::min(at, url.size() - 1)] = f.url;
      EXPECT_EQ(base64url_decode(bad), std::nullopt) << f.why << " at " << at << " (url)";
    }
  }
}

}  // namespace
}  // namespace qm
