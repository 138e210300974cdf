/*
 * Runs a table of data URLs through decode_image_data_url and compares the whole answer, bytes and
 * type, or nothing for a refused URL. The cases follow the URL from left to right: the scheme, the
 * declared type, the base64 marker, the first comma and the payload. The decoded bytes are then
 * sniffed, and the declared type counts just when sniffing finds nothing.
 */
#include "covers/image_data_url.h"

#include <gtest/gtest.h>

#include <string>

#include "core/base64.h"
#include "support/test_images.h"

namespace qm::covers {
namespace {

using namespace testing;

TEST(ImageDataUrl, DecodesBase64DataUrls) {
  const Bytes png = encode_png(solid_image(3, 3, {1, 2, 3, 255}));
  const std::string png64 = base64_encode(png);
  // These bytes match no image signature, so the declared type shows through in the answer. An
  // unrecognised payload is therefore not a refusal.
  const Bytes other = bytes_of("just some bytes");
  const std::string other64 = base64_encode(other);
  // The payload rules are strict. YWJjZA== is the full form of "abcd", so leaving off the two
  // padding signs is refused. In YWJjZB== the B sets one of the four bits that no output byte
  // uses, and that is refused as well instead of being dropped.
  struct Case {
    const char* rule;
    std::string url;
    std::optional<CoverImage> want;
  } cases[] = {
      {"png payload", "data:image/png;base64," + png64, CoverImage{png, "image/png"}},
      {"the sniffed type wins over the declared one", "data:image/jpeg;base64," + png64, CoverImage{png, "image/png"}},
      {"unrecognised bytes keep the declared type", "data:image/x-thing;base64," + other64,
       CoverImage{other, "image/x-thing"}},
      {"empty type and unrecognised bytes", "data:;base64," + other64, CoverImage{other, ""}},
      {"parameters before the marker stay in the type", "data:text/plain;charset=utf-8;base64," + other64,
       CoverImage{other, "text/plain;charset=utf-8"}},
      {"white space around the payload", "data:image/png;base64, \n" + png64 + "\t\r\n", CoverImage{png, "image/png"}},
      {"white space inside the payload", "data:image/png;base64," + png64.substr(0, 8) + " " + png64.substr(8),
       std::nullopt},
      {"no base64 marker", "data:image/png," + png64, std::nullopt},
      {"upper-case marker", "data:image/png;BASE64," + png64, std::nullopt},
      {"upper-case scheme", "DATA:image/png;base64," + png64, std::nullopt},
      {"missing padding", "data:;base64,YWJjZA", std::nullopt},
      {"non-zero trailing bits", "data:;base64,YWJjZB==", std::nullopt},
      {"url-safe alphabet", "data:;base64,-_-_", std::nullopt},
      {"empty payload", "data:image/png;base64,", std::nullopt},
      {"payload of white space only", "data:image/png;base64,   ", std::nullopt},
      {"no comma", "data:image/png;base64", std::nullopt},
      {"the header is what comes before the first comma", "data:image/png;base64,a,b", std::nullopt},
      {"not a data url", "https://example.com/cover.png", std::nullopt},
      {"too short", "data", std::nullopt},
      {"empty", "", std::nullopt},
  };
  // The rule is printed with a failure, because the URLs alone would not tell which case broke.
  for (const Case& c : cases) EXPECT_EQ(decode_image_data_url(c.url), c.want) << c.rule;
}

}  // namespace
}  // namespace qm::covers
