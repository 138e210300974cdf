// The box filter: which input pixels each output pixel averages, and the rounding of the average.
#include "covers/box_resampler.h"

#include <gtest/gtest.h>

#include "support/test_images.h"

namespace qm::covers {
namespace {

using testing::pixel_at;

// Makes a picture whose values tell where a pixel came from: red grows by 10 a column, green by 10
// a row, and alpha falls by 1 a column. The products must fit a byte, so keep both sides to 26 or
// less.
RgbaImage ramp(std::uint32_t width, std::uint32_t height) {
  RgbaImage image = testing::solid_image(width, height, {0, 0, 0, 255});
  for (std::uint32_t y = 0; y < height; ++y)
    for (std::uint32_t x = 0; x < width; ++x) {
      std::uint8_t* p = image.pixels.data() + (static_cast<std::size_t>(y) * width + x) * 4;
      p[0] = static_cast<std::uint8_t>(x * 10);
      p[1] = static_cast<std::uint8_t>(y * 10);
      p[2] = static_cast<std::uint8_t>(x + y);
      p[3] = static_cast<std::uint8_t>(255 - x);
    }
  return image;
}

TEST(BoxResampler, EachOutputPixelAveragesItsBlock) {
  const RgbaImage out = shrink_box(ramp(4, 2), 2, 1);
  ASSERT_EQ(out.width, 2u);
  ASSERT_EQ(out.height, 1u);
  ASSERT_EQ(out.pixels.size(), 8u);
  // Block (0..1, 0..1): red 0,10,0,10 -> 5; green 0,0,10,10 -> 5; blue 0,1,1,2 -> 1; alpha 255,254 -> 254.5 -> 255.
  EXPECT_EQ((std::vector<int>(out.pixels.begin(), out.pixels.begin() + 4)), (std::vector<int>{5, 5, 1, 255}));
  // Block (2..3, 0..1): red 20,30 -> 25; blue 2,3,3,4 -> 3; alpha 253,252 -> 252.5 -> 253.
  EXPECT_EQ((std::vector<int>(out.pixels.begin() + 4, out.pixels.end())), (std::vector<int>{25, 5, 3, 253}));
}

TEST(BoxResampler, UnevenBlocksAndUnchangedAxes) {
  // 5 columns into 2: blocks [0, 2) and [2, 5).
  const RgbaImage out = shrink_box(ramp(5, 1), 2, 1);
  // The first block holds the reds 0 and 10, average 5. The second holds 20, 30 and 40, average
  // 30.
  EXPECT_EQ(pixel_at(out, 0, 0).r, 5);
  EXPECT_EQ(pixel_at(out, 1, 0).r, 30);
  const RgbaImage same = shrink_box(ramp(3, 3), 3, 3);
  // With as many output as input pixels on both axes, each block is one pixel and nothing may
  // change.
  EXPECT_EQ(same.pixels, ramp(3, 3).pixels);
  const RgbaImage column = shrink_box(ramp(1, 7), 1, 2);  // rows [0, 3) and [3, 7)
  // Greens 0, 10 and 20 average 10; the four rows left, 30 to 60, average 45.
  EXPECT_EQ(pixel_at(column, 0, 0).g, 10);
  EXPECT_EQ(pixel_at(column, 0, 1).g, 45);
}

}  // namespace
}  // namespace qm::covers
