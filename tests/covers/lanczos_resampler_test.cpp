/*
 * Checks the Lanczos resize from its kernel up to whole images. The kernel is tested as a plain
 * function, then resize_lanczos3 is tested for size, flat colour, edges and fine stripes. Very
 * large reductions go through an averaging step first, whose intermediate size
 * lanczos_prefilter_size chooses; that choice is tested alone and then through the resize.
 */
#include "covers/lanczos_resampler.h"

#include <gtest/gtest.h>

#include <cmath>

#include "support/test_images.h"

namespace qm::covers {
namespace {

using namespace testing;

TEST(LanczosResampler, KernelIsAWindowedSinc) {
  // The sinc formula is 0/0 at zero, so the value 1 has to come from a case of its own.
  EXPECT_DOUBLE_EQ(lanczos3(0), 1.0);
  // At whole numbers the sine is only nearly zero in floating point, hence the tolerance. From 3
  // outwards the result must be exactly 0.
  for (double x : {1.0, 2.0, -1.0, -2.0}) EXPECT_NEAR(lanczos3(x), 0.0, 1e-12) << x;
  for (double x : {3.0, -3.0, 3.5, -10.0}) EXPECT_EQ(lanczos3(x), 0.0) << x;
  EXPECT_NEAR(lanczos3(0.5), 3 * std::sin(M_PI / 2) * std::sin(M_PI / 6) / (M_PI * M_PI / 4), 1e-12);
  // By the formula, 3 * sin(1.5π) * sin(0.5π) / (1.5π)² is about -0.135.
  EXPECT_LT(lanczos3(1.5), 0.0) << "the first negative lobe";
  EXPECT_DOUBLE_EQ(lanczos3(0.7), lanczos3(-0.7));
}

// Flat colour survives only if the weights of each output pixel add up to 1, also at the borders
// where part of the kernel falls outside. The cases shrink both axes, one axis or neither.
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
  // Each output column spans 8 input columns and the kernel reaches 3 * 8 = 24 from its centre.
  // Column 0 is centred at 4 and ends at 28, before the edge at 32; column 3 is centred at 28 and
  // reaches across it.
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
  // The outermost columns are left out, as their kernel runs over the image border.
  for (std::uint32_t x = 1; x < 5; ++x) EXPECT_NEAR(pixel_at(grey, x, 0).r, 128, 3) << x;
}

TEST(LanczosResampler, LargeShrinksAreBoxAveragedFirstToAFewTimesTheOutput) {
  struct Case {
    std::uint32_t in, out, want;
  } cases[] = {
      {4800, 600, 4800},              // 8 times: filtered as it is
      {4801, 600, 2400},              // a whole factor of 2
      {9000, 600, 3000},              // 9000 / 3
      {134'217'728, 600, 2400},       // 134,217,728 / 55,924 (2400.002…)
      {134'217'728, 1, 4},            // a strip's other side
      {100, 1, 4},                    // 100 / 25
      {7, 1, 7},
  };
  // The wanted sizes fit a factor of in / (4 * out) rounded down, used once in exceeds 8 * out.
  // For 9000 to 600 that is 9000 / 2400 = 3.75, so 3, and 9000 / 3 = 3000.
  for (const Case& c : cases) {
    const std::uint32_t got = lanczos_prefilter_size(c.in, c.out);
    EXPECT_EQ(got, c.want) << c.in << " to " << c.out;
    if (got != c.in) {
      EXPECT_GE(got, 4 * c.out) << c.in << " to " << c.out;
      EXPECT_LT(got, 8 * c.out) << c.in << " to " << c.out;
    }
  }

  // Through the pre-filter, flat colour stays flat and an edge stays where it was.
  const RgbaImage flat = resize_lanczos3(solid_image(30'000, 3, {12, 200, 77, 128}), 10, 1);
  ASSERT_EQ(flat.width, 10u);
  ASSERT_EQ(flat.height, 1u);
  for (std::uint32_t x = 0; x < 10; ++x) EXPECT_EQ(pixel_at(flat, x, 0).g, 200) << x;
  RgbaImage halves = solid_image(20'000, 2, {0, 0, 0, 255});
  for (std::uint32_t y = 0; y < 2; ++y)
    for (std::uint32_t x = 10'000; x < 20'000; ++x)
      for (int c = 0; c < 3; ++c) halves.pixels[(y * 20'000 + x) * 4 + c] = 255;
  // The 20,000 columns are first averaged to 40, in groups of 500, which puts the edge exactly at
  // column 20.
  const RgbaImage edge = resize_lanczos3(halves, 10, 1);
  EXPECT_EQ(pixel_at(edge, 0, 0).r, 0);
  EXPECT_EQ(pixel_at(edge, 9, 0).r, 255);
  EXPECT_NEAR(pixel_at(edge, 4, 0).r + pixel_at(edge, 5, 0).r, 255, 2) << "symmetric around the edge";
}

TEST(LanczosResampler, SameSizeIsACopy) {
  const RgbaImage image = noise_image(13, 9);
  // Noise has no flat areas that could hide a shifted or blurred pixel.
  EXPECT_EQ(resize_lanczos3(image, 13, 9).pixels, image.pixels);
}

}  // namespace
}  // namespace qm::covers
