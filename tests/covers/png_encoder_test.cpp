// The PNG encoder: what it writes reads back through the PNG decoder pixel for pixel, alpha included.
#include "covers/png_encoder.h"

#include <gtest/gtest.h>

#include "covers/image_decoder.h"
#include "support/test_images.h"

namespace qm::covers {
namespace {

TEST(PngEncoder, RoundTripsRgba) {
  // The sizes cover an odd width, a single pixel and a wide strip. The strip has alpha 0 with
  // non-zero colour, so an encoder that dropped or premultiplied hidden colour would fail.
  for (const RgbaImage& image : {testing::noise_image(37, 11, 4), testing::solid_image(1, 1, {1, 2, 3, 4}),
                                 testing::solid_image(300, 2, {250, 0, 10, 0})}) {
    const std::optional<std::vector<std::uint8_t>> png = encode_png_rgba(image);
    ASSERT_TRUE(png);
    // The signature takes 8 bytes and the IHDR length and type 8 more. Width and height fill
    // offsets 16 to 23, leaving bit depth at 24 and colour type at 25.
    EXPECT_EQ((*png)[25], 6) << "colour type RGBA";
    EXPECT_EQ((*png)[24], 8) << "8 bits a sample";
    const std::optional<RgbaImage> back = decode_png(*png);
    ASSERT_TRUE(back);
    EXPECT_EQ(back->width, image.width);
    EXPECT_EQ(back->height, image.height);
    EXPECT_EQ(back->pixels, image.pixels);
  }
}

TEST(PngEncoder, NothingForAnEmptyOrInconsistentImage) {
  EXPECT_FALSE(encode_png_rgba(RgbaImage{}));
  RgbaImage short_pixels = testing::solid_image(4, 4, {0, 0, 0, 0});
  // A 4 by 4 image needs 64 bytes.
  short_pixels.pixels.resize(10);
  EXPECT_FALSE(encode_png_rgba(short_pixels));
}

}  // namespace
}  // namespace qm::covers
