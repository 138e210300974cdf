/*
 * Encodes small known pictures in each supported format, decodes them with decode_image and
 * compares the RGBA pixels, exactly for lossless formats and within a tolerance for lossy ones.
 * read_image_size is held to the same files, since it has to name the size the decoder finds
 * without decoding. The later tests feed both with damaged input and with headers that claim huge
 * sizes. Limits are checked from the header, before pixels are allocated, which is why fixtures of
 * a few kilobytes can stand for pictures of more than a gigabyte.
 */
#include "covers/image_decoder.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "support/test_images.h"

namespace qm::covers {
namespace {

using namespace testing;

// A small picture with four distinct quadrants and one half-transparent pixel, so that row order,
// channel order and alpha all show.
RgbaImage quadrants() {
  RgbaImage image = solid_image(6, 4, {255, 0, 0, 255});
  for (std::uint32_t y = 0; y < 4; ++y)
    for (std::uint32_t x = 0; x < 6; ++x) {
      Rgba c = y < 2 ? (x < 3 ? Rgba{255, 0, 0, 255} : Rgba{0, 255, 0, 255})
                     : (x < 3 ? Rgba{0, 0, 255, 255} : Rgba{250, 250, 250, 255});
      // Pixels lie row after row, four bytes each, so pixel (x, y) starts at (y × 6 + x) × 4.
      std::uint8_t* p = image.pixels.data() + (y * 6 + x) * 4;
      p[0] = c.r, p[1] = c.g, p[2] = c.b, p[3] = c.a;
    }
  // The alpha byte of pixel (5, 3), the bottom right corner: (3 × 6 + 5) × 4 + 3 = 95, the last of
  // the 96 bytes.
  image.pixels[(3 * 6 + 5) * 4 + 3] = 128;
  return image;
}

// A failed ASSERT leaves this helper but not the test that called it, so the remaining layouts are
// still checked. The text passed as `what` tells which call failed.
void expect_same_pixels(const std::optional<RgbaImage>& got, const RgbaImage& want, const std::string& what) {
  ASSERT_TRUE(got.has_value()) << what;
  EXPECT_EQ(got->width, want.width) << what;
  EXPECT_EQ(got->height, want.height) << what;
  EXPECT_EQ(got->pixels, want.pixels) << what;
}

// Lossy formats: every channel within `tolerance`.
void expect_close_pixels(const std::optional<RgbaImage>& got, const RgbaImage& want, int tolerance,
                         const std::string& what) {
  ASSERT_TRUE(got.has_value()) << what;
  // The sides must match before the loop below, which indexes the decoded pixels by the length of
  // the expected ones.
  ASSERT_EQ(got->width, want.width) << what;
  ASSERT_EQ(got->height, want.height) << what;
  int worst = 0;
  // Bytes are promoted to int before the subtraction, so a difference may be negative and abs
  // gives the true distance. Keeping the worst one gives a single figure to report.
  for (std::size_t i = 0; i < want.pixels.size(); ++i) worst = std::max(worst, std::abs(got->pixels[i] - want.pixels[i]));
  EXPECT_LE(worst, tolerance) << what;
}

// Works on its own copy and gives the picture that a format without alpha should return: the
// half-transparent corner turns solid and its colour stays as it was.
RgbaImage opaque(RgbaImage image) {
  for (std::size_t i = 3; i < image.pixels.size(); i += 4) image.pixels[i] = 255;
  return image;
}

// The expected grey is the red channel copied into green and blue, not a weighted mix of the
// three. The green quadrant, whose red is 0, is therefore expected as black.
RgbaImage grey_of(const RgbaImage& image, bool keep_alpha) {
  RgbaImage g = image;
  for (std::size_t i = 0; i < g.pixels.size(); i += 4) {
    g.pixels[i + 1] = g.pixels[i + 2] = g.pixels[i];
    if (!keep_alpha) g.pixels[i + 3] = 255;
  }
  return g;
}

TEST(ImageDecoder, ReadsEveryPngLayoutAsRgba) {
  const RgbaImage image = quadrants();
  expect_same_pixels(decode_image(encode_png(image)), image, "rgba 8");
  expect_same_pixels(decode_image(encode_png(image, PngOptions().as(PngKind::rgb))), opaque(image), "rgb 8");
  // Samples of 16 bits have to come back as exactly the 8-bit values that were put in, with no
  // rounding drift.
  expect_same_pixels(decode_image(encode_png(image, PngOptions().as(PngKind::rgba, 16))), image, "rgba 16");
  expect_same_pixels(decode_image(encode_png(image, PngOptions().as(PngKind::grey))), grey_of(image, false), "grey 8");
  expect_same_pixels(decode_image(encode_png(image, PngOptions().as(PngKind::grey_alpha))), grey_of(image, true),
                     "grey alpha");
  // PNG interlacing spreads the pixels over seven passes, and the third starts at row 4. This
  // picture has rows 0 to 3, so that pass is empty and has to be skipped.
  expect_same_pixels(decode_image(encode_png(image, PngOptions().interlace())), image, "interlaced");
  // In noise nearly every pixel differs from its neighbours, so one put in the wrong place shows.
  // Neither 37 nor 29 is a multiple of 8, which leaves partly filled blocks at both edges.
  const RgbaImage noise = noise_image(37, 29);
  expect_same_pixels(decode_image(encode_png(noise, PngOptions().interlace())), noise, "interlaced noise");
}

TEST(ImageDecoder, ExpandsOneBitGreyAndPalettes) {
  // Ten one-bit pixels take two bytes a row, the second only partly used. The bottom row stays
  // black, so bits that spill over from the first row would be seen.
  RgbaImage bw = solid_image(10, 2, {0, 0, 0, 255});
  for (std::uint32_t x = 0; x < 10; x += 3) bw.pixels[x * 4] = bw.pixels[x * 4 + 1] = bw.pixels[x * 4 + 2] = 255;
  expect_same_pixels(decode_image(encode_png(bw, PngOptions().as(PngKind::grey, 1))), bw, "1-bit grey");

  // The three entries are opaque, fully transparent and half transparent. The transparent one must
  // keep its colour 200, 100, 50, because all four channels are compared.
  const std::vector<Rgba> palette = {{10, 20, 30, 255}, {200, 100, 50, 0}, {1, 2, 3, 128}};
  const std::vector<std::uint8_t> indices = {0, 1, 2, 2, 1, 0};
  RgbaImage want;
  allocate_pixels(want, 3, 2);
  for (std::size_t i = 0; i < indices.size(); ++i) {
    const Rgba c = palette[indices[i]];
    want.pixels[i * 4] = c.r, want.pixels[i * 4 + 1] = c.g, want.pixels[i * 4 + 2] = c.b, want.pixels[i * 4 + 3] = c.a;
  }
  expect_same_pixels(decode_image(encode_palette_png(3, 2, indices, palette)), want, "palette with tRNS");
}

TEST(ImageDecoder, ReadsJpegInRgbGreyAndCmyk) {
  const RgbaImage image = opaque(solid_image(16, 16, {200, 40, 90, 255}));
  expect_close_pixels(decode_image(encode_test_jpeg(image, 95)), image, 6, "rgb jpeg");
  // One grey channel spread over three gives equal values, so a tighter tolerance than for colour
  // is enough.
  expect_close_pixels(decode_image(encode_test_jpeg(image, 95, /*grey=*/true)), grey_of(image, false), 2, "grey jpeg");

  // Pure red in Adobe's inverted convention: C=0 M=255 Y=255 K=0 stored as 255, 0, 0, 255.
  std::vector<std::uint8_t> cmyk;
  for (int i = 0; i < 16 * 16; ++i) cmyk.insert(cmyk.end(), {255, 0, 0, 255});
  expect_close_pixels(decode_image(encode_cmyk_jpeg(16, 16, cmyk)), solid_image(16, 16, {255, 0, 0, 255}), 6,
                      "adobe cmyk jpeg");
}

TEST(ImageDecoder, ReadsStillAndAnimatedWebp) {
  const RgbaImage image = quadrants();
  // Lossless WebP must return every channel exactly, the half-transparent corner included.
  expect_same_pixels(decode_image(encode_webp(image, /*lossless=*/true)), image, "lossless webp");
  const RgbaImage big = opaque(solid_image(32, 32, {30, 160, 220, 255}));
  expect_close_pixels(decode_image(encode_webp(big, /*lossless=*/false)), big, 8, "lossy webp");

  const RgbaImage first = solid_image(8, 8, {255, 0, 0, 255});
  const RgbaImage second = solid_image(8, 8, {0, 0, 255, 255});
  // Red comes first and blue second, so a decoder that went on to the last frame would fail on
  // every pixel.
  expect_same_pixels(decode_image(encode_animated_webp({first, second})), first, "animated webp, first frame");
}

TEST(ImageDecoder, DrawsTheFirstGifFrameOntoTheScreen) {
  const std::vector<Rgba> palette = {{0, 0, 0, 255}, {255, 0, 0, 255}, {0, 255, 0, 255}, {0, 0, 255, 255}};
  // A 2 × 2 frame at (1, 1) of a 4 × 3 screen; index 3 is transparent; a second frame must not show.
  GifFrame frame{1, 1, 2, 2, {1, 2, 3, 1}, 3, false};
  // This frame covers the whole screen in green with no transparent index, given as -1. If it were
  // drawn, every check below would see it.
  GifFrame later{0, 0, 4, 3, std::vector<std::uint8_t>(12, 2), -1, false};
  const std::optional<RgbaImage> got = decode_image(encode_gif(4, 3, palette, {frame, later}));
  ASSERT_TRUE(got.has_value());
  ASSERT_EQ(got->width, 4u);
  ASSERT_EQ(got->height, 3u);
  // Channels are widened to int so that a failure prints numbers and not characters.
  const auto at = [&](std::uint32_t x, std::uint32_t y) {
    const Rgba p = pixel_at(*got, x, y);
    return std::vector<int>{p.r, p.g, p.b, p.a};
  };
  EXPECT_EQ(at(0, 0), (std::vector<int>{0, 0, 0, 0})) << "outside the frame stays transparent";
  EXPECT_EQ(at(1, 1), (std::vector<int>{255, 0, 0, 255}));
  EXPECT_EQ(at(2, 1), (std::vector<int>{0, 255, 0, 255}));
  EXPECT_EQ(at(1, 2), (std::vector<int>{0, 0, 0, 0})) << "the transparent index";
  EXPECT_EQ(at(2, 2), (std::vector<int>{255, 0, 0, 255}));

  // Interlaced rows come back in display order.
  std::vector<std::uint8_t> rows;
  // An interlaced GIF stores rows 0 and 8, then 4, then 2, 6 and 10, then the odd ones. Eleven
  // rows give each of the four passes something to do. The colours repeat every three rows, a step
  // that matches none of the passes, so rows left in stored order show up.
  for (int y = 0; y < 11; ++y) rows.push_back(static_cast<std::uint8_t>(y % 3));
  const std::optional<RgbaImage> tall = decode_image(encode_gif(1, 11, palette, {{0, 0, 1, 11, rows, -1, true}}));
  ASSERT_TRUE(tall.has_value());
  for (std::uint32_t y = 0; y < 11; ++y) EXPECT_EQ(pixel_at(*tall, 0, y).r, y % 3 == 1 ? 255 : 0) << "row " << y;
}

TEST(ImageDecoder, ReadsBitmapsOfEveryDepth) {
  const RgbaImage image = opaque(quadrants());
  expect_same_pixels(decode_image(encode_bmp24(image)), image, "24-bit bottom-up");
  expect_same_pixels(decode_image(encode_bmp24(image, /*top_down=*/true)), image, "24-bit top-down");
  // Seven pixels of three bytes make 21, and bitmap rows are padded to a multiple of four, here
  // 24. Failing to skip the three extra bytes would shift each later row.
  const RgbaImage odd = opaque(noise_image(7, 5));
  expect_same_pixels(decode_image(encode_bmp24(odd)), odd, "24-bit with row padding");
  // With an alpha mask the 128 in the corner has to survive, unlike in the 24-bit cases, where the
  // picture is made opaque first.
  expect_same_pixels(decode_image(encode_bmp32_alpha(quadrants())), quadrants(), "32-bit with an alpha mask");

  const std::vector<Rgba> palette = {{0, 0, 0, 255}, {255, 255, 255, 255}, {10, 200, 30, 255}, {90, 80, 70, 255}};
  // Five pixels a row fill neither whole bytes at 4 bits (two and a half) nor at 1 bit (five bits
  // of one), so the decoder must drop the spare bits as well as the row padding.
  const std::vector<std::uint8_t> indices = {0, 1, 2, 3, 3, 2, 1, 0, 1, 1};
  RgbaImage want;
  allocate_pixels(want, 5, 2);
  for (std::size_t i = 0; i < indices.size(); ++i) {
    const Rgba c = palette[indices[i]];
    want.pixels[i * 4] = c.r, want.pixels[i * 4 + 1] = c.g, want.pixels[i * 4 + 2] = c.b, want.pixels[i * 4 + 3] = 255;
  }
  expect_same_pixels(decode_image(encode_bmp_indexed(5, 2, 8, indices, palette)), want, "8-bit");
  expect_same_pixels(decode_image(encode_bmp_indexed(5, 2, 4, indices, palette)), want, "4-bit");
  // One bit can select just the first two palette entries, black and white, so this case needs its
  // own indices and its own expected picture.
  std::vector<std::uint8_t> bits = {0, 1, 1, 0, 1, 1, 0, 0, 0, 1};
  RgbaImage bw;
  allocate_pixels(bw, 5, 2);
  for (std::size_t i = 0; i < bits.size(); ++i)
    for (int c = 0; c < 4; ++c) bw.pixels[i * 4 + c] = c == 3 || bits[i] ? 255 : 0;
  expect_same_pixels(decode_image(encode_bmp_indexed(5, 2, 1, bits, palette)), bw, "1-bit");
}

TEST(ImageDecoder, ReadsRle8BitmapsAndLeavesSkippedPixelsTransparent) {
  const std::vector<Rgba> palette = {{0, 0, 0, 255}, {255, 0, 0, 255}, {0, 0, 255, 255}};
  // Bottom row: a run of three 1s, then an absolute run "2 1 2" (padded), end of line. Top row: a delta
  // of one pixel, one 2, end of bitmap.
  const Bytes rle = {3, 1, 0, 3, 2, 1, 2, 0, 0, 0, 0, 2, 1, 0, 1, 2, 0, 1};
  const std::optional<RgbaImage> got = decode_image(encode_bmp_rle8(6, 2, rle, palette));
  ASSERT_TRUE(got.has_value());
  const auto red = [&](std::uint32_t x, std::uint32_t y) { return pixel_at(*got, x, y).r; };
  // Bitmap rows are stored from the bottom up, so the first row in the data is y = 1 in the
  // decoded picture.
  for (std::uint32_t x = 0; x < 3; ++x) EXPECT_EQ(red(x, 1), 255) << x;
  EXPECT_EQ(pixel_at(*got, 3, 1).b, 255);
  EXPECT_EQ(red(4, 1), 255);
  EXPECT_EQ(pixel_at(*got, 5, 1).b, 255);
  // Palette entry 0 is opaque black, so an alpha of 0 tells a pixel that was skipped from one that
  // was painted black.
  EXPECT_EQ(pixel_at(*got, 0, 0).a, 0) << "skipped by the delta";
  EXPECT_EQ(pixel_at(*got, 1, 0).b, 255);
  EXPECT_EQ(pixel_at(*got, 5, 0).a, 0) << "never written";
}

TEST(ImageDecoder, RefusesDamagedAndUnknownInput) {
  const RgbaImage image = quadrants();
  const Bytes png = encode_png(image);
  const Bytes jpeg = encode_test_jpeg(opaque(image));
  const Bytes webp = encode_webp(image);
  const Bytes gif = encode_gif(2, 2, {{1, 2, 3, 255}}, {{0, 0, 2, 2, {0, 0, 0, 0}}});
  const Bytes bmp = encode_bmp24(opaque(image));
  // Keeps the first n bytes; n must not be larger than the input.
  const auto cut = [](const Bytes& b, std::size_t n) { return Bytes(b.begin(), b.begin() + static_cast<long>(n)); };
  // The cuts fall at telling places. Twenty bytes off the end of the PNG remove its 12-byte end
  // chunk and reach into the chunk before it. Thirteen bytes of GIF are the signature and the
  // screen descriptor with no frame. Thirty bytes of bitmap stop inside the info header, just
  // before the compression field.
  struct Damaged {
    const char* what;
    Bytes bytes;
  } cases[] = {
      {"empty", {}},
      {"svg is never decoded", bytes_of("<svg xmlns=\"http://www.w3.org/2000/svg\" width=\"200\" height=\"300\"/>")},
      {"text", bytes_of("not an image at all")},
      {"png signature only", cut(png, 8)},
      {"png cut in its image data", cut(png, png.size() - 20)},
      {"jpeg header only", cut(jpeg, 20)},
      {"webp cut short", cut(webp, webp.size() / 2)},
      {"gif header only", cut(gif, 13)},
      {"bmp without its pixels", cut(bmp, bmp.size() - 10)},
      {"bmp headers only", cut(bmp, 30)},
  };
  for (const Damaged& c : cases) EXPECT_FALSE(decode_image(c.bytes).has_value()) << c.what;
}

TEST(ImageDecoder, RefusesAGifScreenWithAZeroSide) {
  // The logical screen's width and height are the 16-bit fields at offsets 6 and 8.
  const Bytes gif = encode_gif(3, 2, {{1, 2, 3, 255}}, {{0, 0, 3, 2, std::vector<std::uint8_t>(6, 0)}});
  // The untouched file has to decode first; the refusals below are then due to the cleared side
  // and nothing else.
  ASSERT_TRUE(decode_image(gif).has_value());
  for (const std::size_t side : {6u, 8u}) {
    Bytes empty = gif;
    // Both bytes of the 16-bit field are cleared, so the side is really zero and not just smaller.
    empty[side] = empty[side + 1] = 0;
    // decode_gif is called directly as well, so the refusal must hold in the GIF decoder itself
    // and not just in the function that chooses the format.
    EXPECT_FALSE(decode_gif(empty).has_value()) << "side at " << side;
    EXPECT_FALSE(decode_image(empty).has_value()) << "side at " << side;
    EXPECT_EQ(read_image_size(empty), std::nullopt) << "side at " << side;
  }
}

TEST(ImageDecoder, HeaderSizesAreWhatTheDecoderFinds) {
  const RgbaImage image = solid_image(37, 23, {10, 20, 30, 255});
  Bytes rle;  // one run of 37 on each of the 23 rows
  // Each row is a run of 37 pixels of colour 1 followed by the end-of-line code 0, 0. The closing
  // 0, 1 ends the bitmap.
  for (int y = 0; y < 23; ++y) rle.insert(rle.end(), {37, 1, 0, 0});
  rle.insert(rle.end(), {0, 1});
  // Where a format has more than one size, the cases tell them apart: the GIF's frame is 5 × 5 at
  // (2, 2) of a 37 × 23 screen, and the size wanted is that of the screen.
  struct Case {
    const char* what;
    Bytes bytes;
  } cases[] = {
      {"png rgba", encode_png(image)},
      {"png grey1 interlaced", encode_png(image, PngOptions().as(PngKind::grey, 1).interlace())},
      {"png palette", encode_palette_png(37, 23, std::vector<std::uint8_t>(37 * 23, 0), {{1, 2, 3, 4}})},
      {"jpeg", encode_test_jpeg(image)},
      {"jpeg grey", encode_test_jpeg(image, 90, true)},
      {"webp lossless", encode_webp(image)},
      {"webp lossy", encode_webp(image, false)},
      {"webp animated", encode_animated_webp({image, image})},
      {"gif", encode_gif(37, 23, {{1, 2, 3, 255}}, {{2, 2, 5, 5, std::vector<std::uint8_t>(25, 0)}})},
      {"bmp 24", encode_bmp24(image)},
      {"bmp 24 top-down", encode_bmp24(image, true)},
      {"bmp 32 with alpha", encode_bmp32_alpha(image)},
      {"bmp rle8", encode_bmp_rle8(37, 23, rle, {{1, 2, 3, 255}, {4, 5, 6, 255}})},
  };
  for (const Case& c : cases) {
    const std::optional<RgbaImage> decoded = decode_image(c.bytes);
    // The decoder's answer serves as the reference, so it must exist before its sides are read.
    ASSERT_TRUE(decoded.has_value()) << c.what;
    EXPECT_EQ(read_image_size(c.bytes), (ImageSize{decoded->width, decoded->height})) << c.what;
  }
  // A header is all the size reader needs: sizes far over the decode limit read without a pixel.
  EXPECT_EQ(read_image_size(encode_huge_grey1_png(20000, 20000)), (ImageSize{20000, 20000}));
  EXPECT_EQ(read_image_size(encode_bmp_rle8(134'217'728, 1, {0, 1}, {{1, 2, 3, 255}})), (ImageSize{134'217'728, 1}));
}

TEST(ImageDecoder, HeaderSizesOfDamagedInputAreNothing) {
  const RgbaImage image = quadrants();
  const Bytes png = encode_png(image);
  const Bytes jpeg = encode_test_jpeg(opaque(image));
  const Bytes gif = encode_gif(2, 2, {{1, 2, 3, 255}}, {{0, 0, 2, 2, {0, 0, 0, 0}}});
  const Bytes bmp = encode_bmp24(opaque(image));
  const auto cut = [](const Bytes& b, std::size_t n) { return Bytes(b.begin(), b.begin() + static_cast<long>(n)); };
  // Takes the bytes by value, so the caller's copy stays whole and calls can be nested to change
  // several bytes.
  const auto patched = [](Bytes b, std::size_t at, std::uint8_t v) { return b[at] = v, b; };
  // In a PNG the type of the first chunk starts at offset 12, the four bytes of the width at 16
  // and the colour type at 25. 5 is not a colour type that PNG defines, and a width has to be
  // cleared in all four bytes to become zero.
  struct Damaged {
    const char* what;
    Bytes bytes;
  } cases[] = {
      {"empty", {}},
      {"svg", bytes_of("<svg xmlns=\"http://www.w3.org/2000/svg\" width=\"200\" height=\"300\"/>")},
      {"text", bytes_of("not an image at all")},
      {"png signature only", cut(png, 8)},
      {"png with a zero width", patched(patched(patched(patched(png, 16, 0), 17, 0), 18, 0), 19, 0)},
      {"png with an unknown colour type", patched(png, 25, 5)},
      {"png whose first chunk is not IHDR", patched(png, 12, 'X')},
      {"jpeg without its frame header", cut(jpeg, 20)},
      {"webp header only", cut(encode_webp(image), 12)},
      {"gif signature only", cut(gif, 6)},
      {"bmp without its pixels", cut(bmp, bmp.size() - 10)},
      {"bmp headers only", cut(bmp, 30)},
  };
  // The size reader looks at more than the two sides: a 24-bit bitmap that lost its last ten bytes
  // has an intact header and is still refused.
  for (const Damaged& c : cases) EXPECT_EQ(read_image_size(c.bytes), std::nullopt) << c.what;
}

TEST(ImageDecoder, KeepsToTheMemoryLimitBeforeAllocating) {
  EXPECT_TRUE(within_decode_limit(16384, 8192));   // exactly 512 MiB
  EXPECT_FALSE(within_decode_limit(16384, 8193));  // one row more
  // The pixel count alone nearly fills 64 bits, and four bytes a pixel would overflow them, so the
  // check must not rely on the plain product.
  EXPECT_FALSE(within_decode_limit(0xFFFFFFFFu, 0xFFFFFFFFu));
  // A zero side needs no memory and passes this check. Refusing empty pictures is left to the
  // format's own header checks, as for the GIF screen above.
  EXPECT_TRUE(within_decode_limit(0, 0xFFFFFFFFu));

  // A real, valid 20,000 × 20,000 PNG: decoding it would take 1.6 GB, so it answers nothing.
  const Bytes huge = encode_huge_grey1_png(20000, 20000);
  EXPECT_FALSE(decode_image(huge).has_value());
  // Called directly too, so the limit has to hold in the PNG decoder and not just on the way to
  // it.
  EXPECT_FALSE(decode_png(huge).has_value());
}

// Each format's header against a caller's limits: sides, pixel count and the bytes of the file's own
// pixel layout (16-bit RGBA 8 a pixel, 8-bit RGB 3, grey 1, JPEG colour 3, WebP without alpha 3, GIF and
// BMP read as RGBA 4).
TEST(ImageDecoder, KeepsToTheCallersLimitsFromTheHeader) {
  const RgbaImage image = solid_image(10, 10, {10, 20, 30, 255});
  // The fields are the largest width, height, pixel count and source bytes. The first three are
  // far above the 10 × 10 picture, so the byte limit alone decides.
  const auto limits = [](std::uint64_t source_bytes) { return DecodeLimits{1000, 1000, 1000, source_bytes}; };
  struct Case {
    std::string what;
    Bytes bytes;
    std::uint64_t bytes_per_pixel;
  };
  const std::vector<Case> cases = {
      {"png rgba16", encode_png(image, PngOptions().as(PngKind::rgba, 16)), 8},
      {"png rgb8", encode_png(image, PngOptions().as(PngKind::rgb, 8)), 3},
      {"png grey16", encode_png(image, PngOptions().as(PngKind::grey, 16)), 2},
      {"png grey1", encode_png(image, PngOptions().as(PngKind::grey, 1)), 1},
      {"png palette with alpha", encode_palette_png(10, 10, std::vector<std::uint8_t>(100, 0), {{1, 2, 3, 4}}), 4},
      {"jpeg", encode_test_jpeg(image), 3},
      {"jpeg grey", encode_test_jpeg(image, 90, true), 1},
      {"webp", encode_webp(image), 3},
      {"gif", encode_gif(10, 10, {{1, 2, 3, 255}}, {{0, 0, 10, 10, std::vector<std::uint8_t>(100, 0)}}), 4},
      {"bmp", encode_bmp24(image), 4},
  };
  for (const Case& c : cases) {
    // The limit is inclusive. For 16-bit RGBA the 100 pixels need 800 bytes, so 800 passes and 799
    // fails. That pins down the bytes counted for a pixel from both sides.
    EXPECT_TRUE(decode_image(c.bytes, limits(100 * c.bytes_per_pixel)).has_value()) << c.what;
    EXPECT_FALSE(decode_image(c.bytes, limits(100 * c.bytes_per_pixel - 1)).has_value()) << c.what;
    EXPECT_FALSE(decode_image(c.bytes, DecodeLimits{9, 1000, 1000}).has_value()) << c.what << ": width";
    EXPECT_FALSE(decode_image(c.bytes, DecodeLimits{1000, 9, 1000}).has_value()) << c.what << ": height";
    // Each of these three sets one limit a single step below the picture's 10, 10 and 100 and
    // leaves the others wide, so that each limit is shown to work alone.
    EXPECT_FALSE(decode_image(c.bytes, DecodeLimits{1000, 1000, 99}).has_value()) << c.what << ": pixels";
    EXPECT_TRUE(decode_image(c.bytes, DecodeLimits{10, 10, 100}).has_value()) << c.what << ": at the limits";
  }
  EXPECT_FALSE(DecodeLimits{}.allows(1u << 31, 1u << 31, 0)) << "no overflow in the size check";
  // 2^31 × 2^31 is 2^62 pixels, and four bytes each make 2^64, which wraps to 0 in 64 bits. A
  // plain product would call this picture empty and let it through.
  EXPECT_FALSE(within_decode_limit(1u << 31, 1u << 31));
  EXPECT_TRUE(DecodeLimits{}.allows(8192, 8192, 8));
  EXPECT_FALSE(DecodeLimits{}.allows(0xFFFFFFFFu, 0xFFFFFFFFu, 8));
}

TEST(ImageDecoder, FitIntoABox) {
  EXPECT_EQ(fit_into_box(4000, 1000, 2048, 2048), (std::pair<std::uint32_t, std::uint32_t>{2048, 512}));
  // The height would be 2048 / 3000, about 0.68, and comes out as 1, so a thin strip keeps at
  // least one row.
  EXPECT_EQ(fit_into_box(3000, 1, 2048, 2048), (std::pair<std::uint32_t, std::uint32_t>{2048, 1}));
  EXPECT_EQ(fit_into_box(1200, 900, 600, 900), (std::pair<std::uint32_t, std::uint32_t>{600, 450}));
  // The width already fits, but the height sets the scale: 3 × 0.9 is 2.7, which rounds back to 3.
  EXPECT_EQ(fit_into_box(3, 1000, 600, 900), (std::pair<std::uint32_t, std::uint32_t>{3, 900}));
}

}  // namespace
}  // namespace qm::covers
