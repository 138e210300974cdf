// The guarded image decoder and the preview rendition, on image files made by the tests: every limit at
// its edge, the formats told by content, and the preview's size and form.
#include "resources/resource_images.h"

#include <fcntl.h>
#include <gtest/gtest.h>

#include <fstream>

#include "covers/image_decoder.h"
#include "support/test_images.h"
#include "support/test_support.h"

namespace qm::resources {
namespace {

using covers::testing::Bytes;
using covers::testing::PngKind;
using covers::testing::PngOptions;
using testing_support::error_of;

// One error stands for each refusal tested here, so a caller cannot tell an oversized file from a
// damaged or a foreign one.
const CommandError kUnusable("ui/invalid-target", "Image is unsupported, invalid or exceeds resource image limits");

class ResourceImagesTest : public ::testing::Test {
 protected:
  ResourceImagesTest() { std::filesystem::create_directories(dir.path()); }
  // Puts the bytes into a new numbered file in the test's folder and returns a read-only
  // descriptor owned by the caller.
  UniqueFd file_of(const Bytes& bytes) {
    const auto path = dir.path() / ("image" + std::to_string(++files));
    // The stream is a temporary, so it is flushed and closed at the end of this statement, before
    // the file is opened for reading.
    std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(bytes.data()),
                                                static_cast<std::streamsize>(bytes.size()));
    return UniqueFd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  }
  // Also checks that the pixel buffer is exactly stride times height, so a test that asks only for
  // the size still notices a short buffer.
  std::pair<std::uint32_t, std::uint32_t> decoded_size(const Bytes& bytes) {
    const covers::RgbaImage image = decode_resource_image(file_of(bytes));
    EXPECT_EQ(image.pixels.size(), image.stride() * image.height);
    return {image.width, image.height};
  }
  CommandError failure_of(const Bytes& bytes) {
    return error_of([&] { decode_resource_image(file_of(bytes)); });
  }

  testing_support::TempDir dir;
  int files = 0;
};

TEST_F(ResourceImagesTest, TheFileSizeLimit) {
  const covers::RgbaImage small = covers::testing::solid_image(3, 2, {1, 2, 3, 255});
  // 16,777,216 bytes are 16 * 1024 * 1024, and a file of just that length passes; one byte more is
  // refused. The picture is 3 by 2 both times, so the length of the file alone decides.
  EXPECT_EQ(decoded_size(covers::testing::encode_png(small, PngOptions().padded_to(16'777'216))),
            (std::pair<std::uint32_t, std::uint32_t>{3, 2}));
  EXPECT_EQ(failure_of(covers::testing::encode_png(small, PngOptions().padded_to(16'777'217))), kUnusable);
}

TEST_F(ResourceImagesTest, SidesPixelsAndDecodedSize) {
  using Size = std::pair<std::uint32_t, std::uint32_t>;
  // Both shapes hold 16,777,216 pixels and are still allowed. 4097 by 4096 is 16,781,312 pixels
  // and is refused, although each side is well under 8192.
  EXPECT_EQ(decoded_size(covers::testing::encode_huge_grey1_png(4096, 4096)), (Size{4096, 4096}));
  EXPECT_EQ(decoded_size(covers::testing::encode_huge_grey1_png(8192, 2048)), (Size{8192, 2048}));
  EXPECT_EQ(failure_of(covers::testing::encode_huge_grey1_png(4097, 4096)), kUnusable);
  // 8193 pixels are far below the pixel limit, so these two are refused for the length of a side,
  // once as width and once as height.
  EXPECT_EQ(failure_of(covers::testing::encode_huge_grey1_png(8193, 1)), kUnusable);
  EXPECT_EQ(failure_of(covers::testing::encode_huge_grey1_png(1, 8193)), kUnusable);
  // 9,000,000 pixels are allowed, but 8 bytes each at 16-bit RGBA are 72,000,000 bytes decoded.
  const covers::RgbaImage wide = covers::testing::solid_image(3000, 3000, {9, 8, 7, 255});
  EXPECT_EQ(failure_of(covers::testing::encode_png(wide, PngOptions().as(PngKind::rgba, 16))), kUnusable);
  // At 3 bytes a pixel the same picture is 27,000,000 bytes, so the refusal above came from the
  // decoded size and not from the sides or the pixel count.
  EXPECT_EQ(decoded_size(covers::testing::encode_png(wide, PngOptions().as(PngKind::rgb, 8))), (Size{3000, 3000}));
}

TEST_F(ResourceImagesTest, FormatsToldByTheirContent) {
  const covers::RgbaImage image = covers::testing::solid_image(5, 4, {200, 100, 50, 255});
  // Only the size is compared, since JPEG does not keep pixel values exactly. The GIF has one
  // palette colour and one 5 by 4 frame, hence the 20 zero indexes.
  for (const Bytes& bytes : {covers::testing::encode_png(image), covers::testing::encode_test_jpeg(image),
                             covers::testing::encode_webp(image), covers::testing::encode_bmp24(image),
                             covers::testing::encode_gif(5, 4, {{1, 2, 3, 255}}, {{0, 0, 5, 4, Bytes(20, 0)}})}) {
    EXPECT_EQ(decoded_size(bytes), (std::pair<std::uint32_t, std::uint32_t>{5, 4}));
  }
  const covers::RgbaImage grey = decode_resource_image(file_of(covers::testing::encode_png(image, PngOptions().as(PngKind::grey))));
  EXPECT_EQ(covers::testing::pixel_at(grey, 0, 0).a, 255) << "opaque alpha added";
  EXPECT_EQ(covers::testing::pixel_at(grey, 0, 0).r, covers::testing::pixel_at(grey, 0, 0).b) << "grey replicated";

  // The last input has a correct PNG signature and nothing usable after it, so the signature alone
  // is not enough. The TIFF header is built with its length of 8 because it holds zero bytes;
  // without it the string would end after three characters.
  for (const Bytes& bytes : {covers::testing::bytes_of("just some text"), Bytes{},
                             covers::testing::bytes_of(std::string("II*\0\x08\0\0\0", 8)),
                             covers::testing::bytes_of("<svg xmlns=\"http://www.w3.org/2000/svg\"/>"),
                             Bytes{0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n', 0, 0}}) {
    EXPECT_EQ(failure_of(bytes), kUnusable);
  }
}

TEST_F(ResourceImagesTest, PreviewsFitTheBound) {
  struct Case {
    std::uint32_t width, height, want_width, want_height;
  };
  // The longer side is brought to 2048 and the other follows: 4000 by 1000 shrinks by 0.512 to
  // 2048 by 512. For 3000 by 1 the height would be 0.68 and must stay at least 1. Images within
  // the bound keep their size and are not enlarged.
  for (const Case& c : {Case{4000, 1000, 2048, 512}, Case{2048, 2048, 2048, 2048}, Case{3000, 1, 2048, 1},
                        Case{1000, 4000, 512, 2048}, Case{10, 7, 10, 7}}) {
    const covers::RgbaImage image = covers::testing::solid_image(c.width, c.height, {30, 60, 90, 200});
    const std::vector<std::uint8_t> png = preview_resource_image(file_of(covers::testing::encode_png(image)));
    ASSERT_GT(png.size(), 8u);
    // The colour type follows 8 signature bytes, 8 of chunk length and type, 4 each of width and
    // height and 1 of bit depth, which makes it byte 25.
    EXPECT_EQ(png[25], 6) << "colour type RGBA in the header";
    const std::optional<covers::RgbaImage> back = covers::decode_png(png);
    ASSERT_TRUE(back);
    EXPECT_EQ(back->width, c.want_width) << c.width << "x" << c.height;
    EXPECT_EQ(back->height, c.want_height) << c.width << "x" << c.height;
    // The last pixel is where scaling could mix in something from outside the image. The colour is
    // solid, so it must come back exactly, with its partial alpha of 200.
    const covers::testing::Rgba p = covers::testing::pixel_at(*back, back->width - 1, back->height - 1);
    EXPECT_EQ((std::array<int, 4>{p.r, p.g, p.b, p.a}), (std::array<int, 4>{30, 60, 90, 200}));
  }
}

TEST_F(ResourceImagesTest, TheSamePreviewTwice) {
  // A width of 2500 is over the bound, so the scaling has to run, and noise would show a
  // difference that a solid colour could hide.
  const Bytes source = covers::testing::encode_png(covers::testing::noise_image(2500, 300));
  EXPECT_EQ(preview_resource_image(file_of(source)), preview_resource_image(file_of(source)));
  EXPECT_EQ(error_of([&] { preview_resource_image(file_of(covers::testing::bytes_of("text"))); }), kUnusable);
}

}  // namespace
}  // namespace qm::resources
