/*
 * Checks encode_jpeg by decoding its output again with decode_image. The encoder takes packed RGB,
 * so rgb_of first strips the alpha from the RGBA test images. The last argument is the size of the
 * output buffer at the start, which must not limit or alter the result.
 */
#include "covers/jpeg_encoder.h"

#include <gtest/gtest.h>

#include "covers/image_decoder.h"
#include "support/test_images.h"

namespace qm::covers {
namespace {

using namespace testing;

// Copies three of every four bytes. The pixel array must hold whole RGBA pixels, or the last step
// would read past its end.
std::vector<std::uint8_t> rgb_of(const RgbaImage& image) {
  std::vector<std::uint8_t> rgb;
  for (std::size_t i = 0; i < image.pixels.size(); i += 4)
    rgb.insert(rgb.end(), {image.pixels[i], image.pixels[i + 1], image.pixels[i + 2]});
  return rgb;
}

TEST(JpegEncoder, WritesAFileTheDecoderReadsBack) {
  // Neither 33 nor 21 is a multiple of 8, so the right and bottom blocks are only partly filled.
  const RgbaImage image = solid_image(33, 21, {180, 60, 20, 255});
  const auto jpeg = encode_jpeg(rgb_of(image), 33, 21, 85, 65'536);
  ASSERT_TRUE(jpeg.has_value());
  const std::optional<RgbaImage> back = decode_image(*jpeg);
  ASSERT_TRUE(back.has_value());
  EXPECT_EQ(back->width, 33u);
  EXPECT_EQ(back->height, 21u);
  const Rgba p = pixel_at(*back, 16, 10);
  // JPEG is lossy, so colours may drift by up to 4; alpha is exact because the format stores none.
  EXPECT_NEAR(p.r, 180, 4);
  EXPECT_NEAR(p.g, 60, 4);
  EXPECT_NEAR(p.b, 20, 4);
  EXPECT_EQ(p.a, 255);
}

TEST(JpegEncoder, GrowsPastItsInitialBuffer) {
  // Noise does not compress: the file is far larger than the 16 bytes the buffer starts with.
  const RgbaImage image = noise_image(400, 400);
  const auto small_start = encode_jpeg(rgb_of(image), 400, 400, 85, 16);
  const auto usual_start = encode_jpeg(rgb_of(image), 400, 400, 85, 65'536);
  ASSERT_TRUE(small_start.has_value());
  ASSERT_TRUE(usual_start.has_value());
  // Being larger than 65,536 bytes means that the usual start had to grow as well.
  EXPECT_GT(small_start->size(), 65'536u);
  EXPECT_EQ(*small_start, *usual_start) << "the buffer's growth does not change the bytes";
  EXPECT_TRUE(decode_image(*small_start).has_value());
}

TEST(JpegEncoder, RefusesEmptyOrMismatchedInput) {
  EXPECT_FALSE(encode_jpeg({}, 0, 0, 85, 65'536).has_value());
  const std::vector<std::uint8_t> rgb(3 * 4 * 4, 0);
  // 4 by 5 pixels need 60 bytes, but rgb holds 48.
  EXPECT_FALSE(encode_jpeg(rgb, 4, 5, 85, 65'536).has_value());
  EXPECT_FALSE(encode_jpeg(rgb, 0, 4, 85, 65'536).has_value());
}

}  // namespace
}  // namespace qm::covers
