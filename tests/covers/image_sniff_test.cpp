/*
 * Checks how sniff_image_mime names an image type from the leading bytes of a file. A table of
 * hand-written inputs pins the accepted forms and the near misses that must give nullopt. A second
 * test passes in the output of the support encoders, so the same rules are also held against
 * complete files.
 */
#include "covers/image_sniff.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "support/test_images.h"

namespace qm::covers {
namespace {

using testing::Bytes;
using testing::bytes_of;

// Pads head with zero bytes up to total. A total smaller than head would cut head short, because
// resize also shrinks.
Bytes prefixed(std::initializer_list<std::uint8_t> head, std::size_t total) {
  Bytes b(head);
  b.resize(total, 0);
  return b;
}

struct SniffCase {
  const char* rule;
  Bytes bytes;
  // An empty optional means that no rule may match, which is a normal answer and not an error.
  std::optional<std::string_view> mime;
};

// Several rows sit on either side of a length limit. RIFF, four size bytes and WEBP make 12 bytes
// and give nothing, while one byte more gives image/webp.
TEST(ImageSniff, AnswersTheFirstRuleThatMatches) {
  // The declaration takes 21 bytes and the filler 520, so the svg element starts at offset 541,
  // beyond the 512 bytes that are searched.
  const std::string svg_after_long_text = "<?xml version=\"1.0\"?>" + std::string(520, 'x') + "<svg/>";
  const std::string svg_in_window = "<?xml version=\"1.0\"?>\n<!-- a comment -->\n<svg xmlns=\"x\"/>";
  const SniffCase cases[] = {
      {"jpeg needs three bytes", {0xFF, 0xD8, 0xFF}, "image/jpeg"},
      {"two jpeg bytes are nothing", {0xFF, 0xD8}, std::nullopt},
      {"png signature", {0x89, 0x50, 0x4E, 0x47, 0x0D, 0x0A, 0x1A, 0x0A}, "image/png"},
      {"seven png bytes are nothing", {0x89, 0x50, 0x4E, 0x47, 0x0D, 0x0A, 0x1A}, std::nullopt},
      {"gif", bytes_of("GIF89a"), "image/gif"},
      {"GIF8 is enough", bytes_of("GIF8"), "image/gif"},
      {"bmp", bytes_of("BM"), "image/bmp"},
      {"twelve webp bytes are nothing", bytes_of("RIFF\x01\x02\x03\x04WEBP"), std::nullopt},
      {"thirteen webp bytes", bytes_of("RIFF\x01\x02\x03\x04WEBPV"), "image/webp"},
      {"riff of another kind", bytes_of("RIFF\x01\x02\x03\x04WAVEfmt "), std::nullopt},
      {"svg element", bytes_of("<svg xmlns=\"http://www.w3.org/2000/svg\"/>"), "image/svg+xml"},
      {"white space before svg", bytes_of("   \n\t<svg/>"), "image/svg+xml"},
      {"unicode white space before svg", bytes_of("\u00A0\u2003<svg/>"), "image/svg+xml"},
      {"xml declaration then svg in the window", bytes_of(svg_in_window), "image/svg+xml"},
      {"svg past the 512-byte window", bytes_of(svg_after_long_text), std::nullopt},
      {"xml declaration without svg", bytes_of("<?xml version=\"1.0\"?><html/>"), std::nullopt},
      {"upper-case SVG", bytes_of("<SVG/>"), std::nullopt},
      {"byte-order mark before svg", bytes_of("\xEF\xBB\xBF<svg/>"), std::nullopt},
      {"invalid utf-8 before svg is not white space", bytes_of("\xFF\xFE<svg/>"), std::nullopt},
      {"html", bytes_of("<html><svg/></html>"), std::nullopt},
      {"empty", {}, std::nullopt},
      {"jpeg wins over later rules", prefixed({0xFF, 0xD8, 0xFF, 'B', 'M'}, 16), "image/jpeg"},
  };
  for (const SniffCase& c : cases) {
    // The rule text is printed on failure, since the loop gives every row the same source line.
    EXPECT_EQ(sniff_image_mime(c.bytes), c.mime) << c.rule;
  }
}

TEST(ImageSniff, RecognisesFilesMadeByTheEncoders) {
  const RgbaImage image = testing::solid_image(4, 3, {10, 20, 30, 255});
  EXPECT_EQ(sniff_image_mime(testing::encode_png(image)), "image/png");
  EXPECT_EQ(sniff_image_mime(testing::encode_test_jpeg(image)), "image/jpeg");
  EXPECT_EQ(sniff_image_mime(testing::encode_webp(image)), "image/webp");
  EXPECT_EQ(sniff_image_mime(testing::encode_bmp24(image)), "image/bmp");
  EXPECT_EQ(sniff_image_mime(testing::encode_gif(2, 2, {{1, 2, 3, 255}}, {{0, 0, 2, 2, {0, 0, 0, 0}}})), "image/gif");
}

}  // namespace
}  // namespace qm::covers
