// The image commands through the dispatch table: the preview as raw PNG bytes, the copy to the host's
// clipboard with the unscaled size, a refused clipboard write, and the resource failures passed on.
#include "commands/resource_image_commands.h"

#include <gtest/gtest.h>

#include "covers/image_decoder.h"
#include "covers/jpeg_encoder.h"
#include "support/resource_command_app.h"
#include "support/test_images.h"

namespace qm::commands {
namespace {

using covers::testing::Bytes;

class ResourceImageCommandsTest : public ::testing::Test, protected testing_support::ResourceCommandApp {
 protected:
  // resource_of takes text, so the bytes are viewed as characters. The length is passed along,
  // because image data may contain zero bytes that would otherwise end the text early.
  std::string image_resource(const Bytes& bytes) {
    return resource_of(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
  }
};

TEST_F(ResourceImageCommandsTest, PreviewAsPngBytes) {
  // The longer side is brought down to 2048 and the shorter one follows in proportion: 4000 to
  // 2048 is a factor of 0.512, and 1000 times 0.512 is 512.
  const std::string id =
      image_resource(covers::testing::encode_png(covers::testing::solid_image(4000, 1000, {10, 20, 30, 255})));
  const shell::Reply r = reply("resource_image_preview", {{"id", id}});
  ASSERT_TRUE(std::holds_alternative<shell::OkBytes>(r)) << shell::testing::shown(r);
  const std::optional<covers::RgbaImage> png = covers::decode_png(std::get<shell::OkBytes>(r).bytes);
  ASSERT_TRUE(png);
  EXPECT_EQ(png->width, 2048u);
  EXPECT_EQ(png->height, 512u);
  // A second preview of the same resource must succeed and give identical bytes.
  const shell::Reply again = reply("resource_image_preview", {{"id", id}});
  ASSERT_TRUE(std::holds_alternative<shell::OkBytes>(again)) << "the resource stays";
  EXPECT_EQ(std::get<shell::OkBytes>(again).bytes, std::get<shell::OkBytes>(r).bytes);
  EXPECT_EQ(call("resource_image_preview", {{"id", resource_of("not an image")}}),
            "error ui/invalid-target Image is unsupported, invalid or exceeds resource image limits");
  EXPECT_EQ(call("resource_image_preview", {{"id", "unknown"}}), "error fs/not-found Resource expired or released");
}

TEST_F(ResourceImageCommandsTest, CopyToTheClipboard) {
  // The cast comes first so that the whole product is computed in size_t: 45,000,000 bytes at
  // three per pixel. The width of 5000 is above the preview's 2048, so a scaled copy would show.
  const std::vector<std::uint8_t> rgb(static_cast<std::size_t>(5000) * 3000 * 3, 77);
  const std::optional<std::vector<std::uint8_t>> jpeg = covers::encode_jpeg(rgb, 5000, 3000, 80, 65'536);
  ASSERT_TRUE(jpeg);
  const std::string id = image_resource(*jpeg);
  EXPECT_EQ(call("resource_copy_image", {{"id", id}}), R"(ok {"copied":true,"width":5000,"height":3000})");
  const auto images = t->host.scripted_clipboard().images();
  ASSERT_EQ(images.size(), 1u);
  EXPECT_EQ(images[0].width, 5000u);
  EXPECT_EQ(images[0].height, 3000u);
  // The clipboard receives four bytes per pixel, 60,000,000 in all, although the JPEG was made
  // from three.
  EXPECT_EQ(images[0].rgba.size(), static_cast<std::size_t>(5000) * 3000 * 4);

  // The scripted reason does not reach the caller, who gets a fixed message.
  t->host.scripted_clipboard().fail_writes("the clipboard is owned by another program");
  EXPECT_EQ(call("resource_copy_image", {{"id", id}}), "error ui/unavailable Image clipboard is unavailable");
  // The text starts like a GIF but cannot be decoded. Clipboard writes still fail at this point,
  // so the image error shows that decoding comes before the write.
  EXPECT_EQ(call("resource_copy_image", {{"id", resource_of("GIF8 but no more")}}),
            "error ui/invalid-target Image is unsupported, invalid or exceeds resource image limits");
  const std::string unsealed = ok("resource_create")["id"];
  EXPECT_EQ(call("resource_copy_image", {{"id", unsealed}}), "error ui/invalid-target Seal the resource before importing");
}

}  // namespace
}  // namespace qm::commands
