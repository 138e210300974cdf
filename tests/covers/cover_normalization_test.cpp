/*
 * Sends encoded pictures and SVG text through normalize_cover_image and checks which of three ways
 * they go: kept byte for byte under their sniffed type, re-encoded as a JPEG that fits 600 × 900,
 * or answered with nothing. Re-encoded results are decoded again, so that size and colour are
 * judged from the pixels. is_usable_cover_image, the cheaper candidate test, is checked beside it,
 * since the two share some limits and differ in others. Many fixtures come in pairs, one exactly
 * on a limit and one just past it.
 */
#include "covers/cover_normalization.h"

#include <gtest/gtest.h>

#include <string>

#include "covers/image_decoder.h"
#include "covers/image_sniff.h"
#include "support/test_images.h"

namespace qm::covers {
namespace {

using namespace testing;

CoverImage cover(Bytes bytes, std::string mime) { return CoverImage{std::move(bytes), std::move(mime)}; }

// The normalised cover decoded again: its type, size and the colour of its first pixel.
struct Outcome {
  std::string mime;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  Rgba first{};
};
// The function returns a value, so it cannot use ASSERT. When the bytes do not decode it records a
// failure and returns the type with zero sides, and the caller's own checks then fail as well.
Outcome outcome_of(const CoverImage& out) {
  const std::optional<RgbaImage> image = decode_image(out.bytes);
  EXPECT_TRUE(image.has_value()) << "the normalised bytes decode";
  if (!image) return {out.mime};
  return {out.mime, image->width, image->height, pixel_at(*image, 0, 0)};
}

// Fills a comment inside the SVG so that the whole text has exactly the size asked for. The fixed
// text takes 53 bytes, so one mebibyte needs 1,048,523 filler letters. A size below 53 would wrap
// the unsigned subtraction.
Bytes svg_of_size(std::size_t size) {
  std::string text = "<svg xmlns=\"http://www.w3.org/2000/svg\"><!--";
  const std::string end = "--></svg>";
  text.append(size - text.size() - end.size(), 'x');
  text += end;
  return bytes_of(text);
}

TEST(CoverNormalization, KeepsSvgUpToOneMebibyte) {
  const Bytes at_limit = svg_of_size(1'048'576);
  // One byte over the limit. An SVG is not decoded here, so there is no smaller JPEG to fall back
  // on and the answer is nothing.
  const Bytes over = svg_of_size(1'048'577);
  const std::optional<CoverImage> kept = normalize_cover_image(cover(at_limit, "text/plain"));
  ASSERT_TRUE(kept.has_value());
  EXPECT_EQ(kept->bytes, at_limit);
  EXPECT_EQ(kept->mime, "image/svg+xml") << "the sniffed type, not the declared one";
  EXPECT_FALSE(normalize_cover_image(cover(over, "image/svg+xml")).has_value());
  EXPECT_TRUE(is_usable_cover_image(at_limit));
  EXPECT_FALSE(is_usable_cover_image(over));

  // Declared SVG with bytes that sniff as nothing stays SVG; a declaration with parameters is no SVG
  // declaration, so the same bytes are then an undecodable raster.
  const Bytes unsniffable = bytes_of("<!-- drawn by hand --><svg/>");
  const std::optional<CoverImage> declared = normalize_cover_image(cover(unsniffable, "image/svg+xml"));
  ASSERT_TRUE(declared.has_value());
  EXPECT_EQ(declared->bytes, unsniffable);
  EXPECT_EQ(declared->mime, "image/svg+xml");
  EXPECT_FALSE(normalize_cover_image(cover(unsniffable, "image/svg+xml; charset=utf-8")).has_value());
  EXPECT_FALSE(normalize_cover_image(cover(unsniffable, "image/SVG+xml")).has_value())
      << "the declaration is compared exactly";
}

TEST(CoverNormalization, DeclaredSvgWithRasterBytesIsHandledAsTheRaster) {
  // At 600 × 900 the PNG just fills the box, so it passes through unchanged and the bytes can be
  // compared directly.
  const Bytes png = encode_png(solid_image(600, 900, {40, 80, 120, 255}));
  const std::optional<CoverImage> out = normalize_cover_image(cover(png, "image/svg+xml"));
  ASSERT_TRUE(out.has_value());
  EXPECT_EQ(out->mime, "image/png");
  EXPECT_EQ(out->bytes, png);

  // Even a GIF of six pixels is re-encoded, so the JPEG type shows that the raster path was taken
  // in spite of the SVG declaration.
  const Bytes gif = encode_gif(3, 2, {{255, 0, 0, 255}}, {{0, 0, 3, 2, std::vector<std::uint8_t>(6, 0)}});
  const std::optional<CoverImage> from_gif = normalize_cover_image(cover(gif, "image/svg+xml"));
  ASSERT_TRUE(from_gif.has_value());
  EXPECT_EQ(outcome_of(*from_gif).mime, "image/jpeg");
}

TEST(CoverNormalization, PassesSmallFittingFilesThroughWithTheirSniffedType) {
  const RgbaImage image = solid_image(600, 900, {40, 80, 120, 255});
  // Padding brings the file to exactly 524,288 bytes, 512 KiB, without changing the picture. File
  // size is then the one thing that differs between this case and the next.
  const Bytes at_limit = encode_png(image, PngOptions().padded_to(524'288));
  ASSERT_EQ(at_limit.size(), 524'288u);
  const std::optional<CoverImage> kept = normalize_cover_image(cover(at_limit, "image/jpeg"));
  ASSERT_TRUE(kept.has_value());
  EXPECT_EQ(kept->bytes, at_limit);
  EXPECT_EQ(kept->mime, "image/png");

  const Bytes over = encode_png(image, PngOptions().padded_to(524'289));
  ASSERT_EQ(over.size(), 524'289u);
  const std::optional<CoverImage> reencoded = normalize_cover_image(cover(over, "image/png"));
  ASSERT_TRUE(reencoded.has_value());
  const Outcome o = outcome_of(*reencoded);
  EXPECT_EQ(o.mime, "image/jpeg");
  EXPECT_EQ(o.width, 600u);
  EXPECT_EQ(o.height, 900u);
  // JPEG is lossy, so colours of re-encoded covers are compared with a tolerance.
  EXPECT_NEAR(o.first.b, 120, 3);

  const Bytes jpeg = encode_test_jpeg(solid_image(300, 400, {1, 2, 3, 255}));
  // Comparing whole covers checks bytes and type together. An empty or generic declaration does no
  // harm, because the sniffed type replaces it.
  EXPECT_EQ(normalize_cover_image(cover(jpeg, "")), cover(jpeg, "image/jpeg"));
  const Bytes webp = encode_webp(solid_image(300, 400, {1, 2, 3, 255}));
  EXPECT_EQ(normalize_cover_image(cover(webp, "application/octet-stream")), cover(webp, "image/webp"));
}

TEST(CoverNormalization, ScalesIntoTheBoxKeepingTheAspectRatio) {
  // The side that is further over its limit sets the scale, and the other is rounded to the
  // nearest pixel. 601 × 900 scales by 600/601, which makes the height 898.5 and so 899; 1000 ×
  // 8000 scales by 900/8000, which makes the width 112.5 and so 113. 6400 × 100 is exactly 64 : 1,
  // the narrowest shape still accepted.
  struct Case {
    std::uint32_t width, height, want_width, want_height;
    bool jpeg;
  } cases[] = {
      {1200, 900, 600, 450, true}, {500, 1000, 450, 900, false}, {6400, 100, 600, 9, false},
      {601, 900, 600, 899, false},  {600, 901, 599, 900, false},   {100, 6400, 14, 900, false},
      {12000, 200, 600, 10, false}, {1000, 8000, 113, 900, true},
  };
  for (const Case& c : cases) {
    const RgbaImage image = solid_image(c.width, c.height, {200, 100, 50, 255});
    const Bytes bytes = c.jpeg ? encode_test_jpeg(image) : encode_png(image);
    const std::optional<CoverImage> out = normalize_cover_image(cover(bytes, "image/png"));
    ASSERT_TRUE(out.has_value()) << c.width << "x" << c.height;
    const Outcome o = outcome_of(*out);
    EXPECT_EQ(o.mime, "image/jpeg");
    EXPECT_EQ(o.width, c.want_width) << c.width << "x" << c.height;
    EXPECT_EQ(o.height, c.want_height) << c.width << "x" << c.height;
    EXPECT_NEAR(o.first.r, 200, 4);
    // The size function must predict the size found in the decoded result, so both are held to the
    // same numbers.
    EXPECT_EQ(cover_box_size(c.width, c.height), std::pair(c.want_width, c.want_height));
  }
}

TEST(CoverNormalization, FlattensTransparencyOntoWhite) {
  // Over white a channel becomes (c × a + 255 × (255 − a)) / 255. Black at alpha 128 gives 127,
  // and alpha 0 gives pure white whatever the colour was.
  struct Case {
    const char* what;
    Rgba colour;
    int want;
  } cases[] = {
      {"half-transparent black", {0, 0, 0, 128}, 127},
      {"fully transparent", {0, 0, 0, 0}, 255},
      {"opaque keeps its colour", {90, 90, 90, 255}, 90},
  };
  for (const Case& c : cases) {
    // A bitmap is re-encoded even when it is small, so the flattening is sure to show in the
    // result.
    const std::optional<CoverImage> out = normalize_cover_image(cover(encode_bmp32_alpha(solid_image(16, 16, c.colour)), "image/bmp"));
    ASSERT_TRUE(out.has_value()) << c.what;
    const Outcome o = outcome_of(*out);
    EXPECT_EQ(o.mime, "image/jpeg") << c.what;
    EXPECT_NEAR(o.first.r, c.want, 1) << c.what;
    EXPECT_NEAR(o.first.g, c.want, 1) << c.what;
    EXPECT_NEAR(o.first.b, c.want, 1) << c.what;
  }
}

TEST(CoverNormalization, ReencodesSmallGifAndBmpAtTheirOwnSize) {
  const Bytes gif = encode_gif(30, 20, {{0, 0, 255, 255}}, {{0, 0, 30, 20, std::vector<std::uint8_t>(600, 0)}});
  const Bytes bmp = encode_bmp24(solid_image(31, 17, {0, 255, 0, 255}));
  // Both pictures are far smaller than the box: they change format but are not scaled up to fill
  // it.
  for (const auto& [bytes, w, h] : {std::tuple{gif, 30u, 20u}, std::tuple{bmp, 31u, 17u}}) {
    const std::optional<CoverImage> out = normalize_cover_image(cover(bytes, "image/png"));
    ASSERT_TRUE(out.has_value());
    const Outcome o = outcome_of(*out);
    EXPECT_EQ(o.mime, "image/jpeg");
    EXPECT_EQ(o.width, w);
    EXPECT_EQ(o.height, h);
  }
}

TEST(CoverNormalization, AnswersNothingForWhatCannotBeACover) {
  EXPECT_FALSE(normalize_cover_image(cover({}, "image/png")).has_value());
  // The signature sniffs as GIF but no picture follows, so this fails in decoding, while the plain
  // text below is not recognised at all.
  EXPECT_FALSE(normalize_cover_image(cover(bytes_of("GIF89a broken"), "image/gif")).has_value());
  EXPECT_FALSE(normalize_cover_image(cover(bytes_of("plain text"), "image/jpeg")).has_value());
  // The header claims 20,000 × 20,000: over the decoding limit, so nothing is decoded at all.
  const Bytes huge = encode_huge_grey1_png(20000, 20000);
  EXPECT_FALSE(normalize_cover_image(cover(huge, "image/png")).has_value());
  EXPECT_FALSE(is_usable_cover_image(huge));
}

TEST(CoverNormalization, AStripIsNoCoverWhateverItsPath) {
  // Sides more than 64 times apart are refused by both rules, from the header: the strips of
  // 134,217,728 × 1 pixels (1 KB as RLE8, a few KB as 1-bit PNG) fit the decode limit but would cost
  // 512 MiB of pixels and a filter sized by their width.
  struct Case {
    // The first four shapes have a smaller side of exactly 120, enough for the candidate test's
    // minimum, so the ratio alone decides: 7680 / 120 is 64 and passes, 7800 / 120 is 65 and does
    // not.
    const char* what;
    Bytes bytes;
    bool cover;
  } cases[] = {
      {"64 : 1 is still a cover", encode_png(solid_image(7680, 120, {9, 9, 9, 255})), true},
      {"1 : 64 is still a cover", encode_png(solid_image(120, 7680, {9, 9, 9, 255})), true},
      {"65 : 1 is not", encode_png(solid_image(7800, 120, {9, 9, 9, 255})), false},
      {"1 : 65 is not", encode_png(solid_image(120, 7800, {9, 9, 9, 255})), false},
      {"10,000 × 1", encode_png(solid_image(10000, 1, {9, 9, 9, 255})), false},
      {"1 × 5,000", encode_png(solid_image(1, 5000, {9, 9, 9, 255})), false},
      {"an RLE8 strip of 134,217,728 × 1", encode_bmp_rle8(134'217'728, 1, {0, 1}, {{1, 2, 3, 255}}), false},
      {"a 1-bit PNG strip of 134,217,728 × 1", encode_huge_grey1_png(134'217'728, 1), false},
      {"a 1-bit PNG strip of 1 × 100,000", encode_huge_grey1_png(1, 100'000), false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(is_usable_cover_image(c.bytes), c.cover) << c.what;
    EXPECT_EQ(normalize_cover_image(cover(c.bytes, "image/png")).has_value(), c.cover) << c.what;
  }
  EXPECT_TRUE(has_cover_proportions(64, 1));
  EXPECT_TRUE(has_cover_proportions(1, 64));
  EXPECT_FALSE(has_cover_proportions(65, 1));
  // 0x3FFFFFF × 64 is 0xFFFFFFC0, just short of the long side, so the shape is refused. 0x4000000
  // × 64 is 2^32, which is enough but would wrap to 0 in 32 bits; the comparison has to survive
  // that.
  EXPECT_FALSE(has_cover_proportions(0xFFFFFFFFu, 0x3FFFFFFu));
  EXPECT_TRUE(has_cover_proportions(0xFFFFFFFFu, 0x4000000u));
}

TEST(CoverNormalization, TheCandidateTestReadsOnlyTheHeader) {
  // A header that reads is enough: an image whose pixel data is damaged passes the candidate test (its
  // normalisation then answers nothing), while a header over the decode limit does not.
  Bytes damaged = encode_bmp24(solid_image(300, 400, {1, 2, 3, 255}));
  damaged[30] = 9;  // an unknown compression: the header itself is refused
  EXPECT_FALSE(is_usable_cover_image(damaged));
  Bytes rle_cut = encode_bmp_rle8(300, 400, {10, 1}, {{1, 2, 3, 255}});  // the runs stop after ten pixels
  // This is where the two rules part: the candidate test accepts the readable 300 × 400 header,
  // and normalisation then fails on the missing runs.
  EXPECT_TRUE(is_usable_cover_image(rle_cut));
  EXPECT_FALSE(normalize_cover_image(cover(rle_cut, "image/bmp")).has_value());
  // At four bytes a pixel 16384 × 8192 is exactly 512 MiB; one more column goes over. The files
  // hold one bit a pixel, so it is the decoded size that counts, not the size on disk.
  EXPECT_FALSE(is_usable_cover_image(encode_huge_grey1_png(16385, 8192)));
  EXPECT_TRUE(is_usable_cover_image(encode_huge_grey1_png(16384, 8192)));
}

TEST(CoverNormalization, CandidateTestWantsTheSmallerSideAtLeast120) {
  // These shapes stay well inside the 64 : 1 rule, 120 × 4000 being about 33 : 1, so the smaller
  // side is what decides.
  struct Case {
    std::uint32_t width, height;
    bool usable;
  } cases[] = {{119, 2000, false}, {2000, 119, false}, {120, 120, true}, {120, 4000, true}, {1, 1, false}};
  for (const Case& c : cases) {
    EXPECT_EQ(is_usable_cover_image(encode_png(solid_image(c.width, c.height, {1, 1, 1, 255}))), c.usable)
        << c.width << "x" << c.height;
  }
  EXPECT_FALSE(is_usable_cover_image({}));
  EXPECT_FALSE(is_usable_cover_image(bytes_of("not an image")));
  // An SVG carries no pixel size to measure here, so the minimum side does not apply to it.
  EXPECT_TRUE(is_usable_cover_image(bytes_of("<svg/>")));
}

}  // namespace
}  // namespace qm::covers
