#include "covers/lanczos_resampler.h"

#include <gtest/gtest.h>

#include <cmath>

#include "support/test_images.h"

namespace qm::covers {
namespace {

using namespace testing;

TEST(LanczosResampler, KernelIsAWindowedSinc) {
  EXPECT_DOUBLE_EQ(lanczos3(0), 1.0);
  for (double x : {1.0, 2.0, -1.0, -2.0}) EXPECT_NEAR(lanczos3(x), 0.0, 1e-12) << x;
  for (double x : {3.0, -3.0, 3.5, -10.0}) EXPECT_EQ(lanczos3(x), 0.0) << x;
  EXPECT_NEAR(lanczos3(0.5), 3 * std::sin(M_PI / 2) * std::sin(M_PI / 6) / (M_PI * M_PI / 4), 1e-12);
  EXPECT_LT(lanczos3(1.5), 0.0) << "the first negative lobe";
  EXPECT_DOUBLE_EQ(lanczos3(0.7), lanczos3(-0.7));
}

TEST(LanczosResampler, GivesTheAskedSizeAndKeepsFlatColour) {
  struct Case {
    std::uint32_t w, h, to_w, to_h;
  } cases[] = {{40, 30, 20, 15}, {40, 30, 40, 7}, {40, 30, 9, 30}, {101, 1, 6, 1}, {3, 300, 3, 2}, {5, 5, 5, 5}};
  for (const Case& c : cases) {
    const RgbaImage out = resize_lanczos3(solid_image(c.w, c.h, {12, 200, 77, 128}), c.to_w, c.to_h);
    ASSERT_EQ(out.width, c.to_w);
    ASSERT_EQ(out.height, c.to_h);
    ASSERT_EQ(out.pixels.size(), std::size_t{c.to_w} * c.to_h * 4);
    for (std::size_t i = 0; i < out.pixels.size(); i += 4) {
      EXPECT_EQ(out.pixels[i], 12);
      EXPECT_EQ(out.pixels[i + 1], 200);
      EXPECT_EQ(out.pixels[i + 2], 77);
      EXPECT_EQ(out.pixels[i + 3], 128);
    }
  }
}

TEST(LanczosResampler, ShrinkingAveragesAndKeepsEdges) {
  // Left half black, right half white, 64 wide: shrunk to 8, the outer columns stay pure and the two
  // middle columns straddle the edge.
  RgbaImage image = solid_image(64, 4, {0, 0, 0, 255});
  for (std::uint32_t y = 0; y < 4; ++y)
    for (std::uint32_t x = 32; x < 64; ++x)
      for (int c = 0; c < 3; ++c) image.pixels[(y * 64 + x) * 4 + c] = 255;
  const RgbaImage out = resize_lanczos3(image, 8, 4);
  EXPECT_EQ(pixel_at(out, 0, 0).r, 0);
  EXPECT_EQ(pixel_at(out, 7, 0).r, 255);
  EXPECT_LT(pixel_at(out, 3, 0).r, 128);
  EXPECT_GT(pixel_at(out, 4, 0).r, 128);
  EXPECT_NEAR(pixel_at(out, 3, 0).r + pixel_at(out, 4, 0).r, 255, 1) << "symmetric around the edge";

  // Alternating columns average to mid grey.
  RgbaImage stripes = solid_image(60, 2, {0, 0, 0, 255});
  for (std::uint32_t x = 0; x < 60; x += 2)
    for (std::uint32_t y = 0; y < 2; ++y)
      for (int c = 0; c < 3; ++c) stripes.pixels[(y * 60 + x) * 4 + c] = 255;
  const RgbaImage grey = resize_lanczos3(stripes, 6, 2);
  for (std::uint32_t x = 1; x < 5; ++x) EXPECT_NEAR(pixel_at(grey, x, 0).r, 128, 3) << x;
}

TEST(LanczosResampler, SameSizeIsACopy) {
  const RgbaImage image = noise_image(13, 9);
  EXPECT_EQ(resize_lanczos3(image, 13, 9).pixels, image.pixels);
}

}  // namespace
}  // namespace qm::covers
