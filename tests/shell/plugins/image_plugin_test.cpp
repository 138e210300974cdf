// The image commands through the shell's invoke path, with the program's decoders: raw pixels in and out,
// encoded images from bytes, from a file and from another image's resource id, and the refusals of pixels
// that do not match the size, bytes that are no image and closed resource ids.
#include "shell/plugins/image_plugin.h"

#include <gtest/gtest.h>

#include "core/files.h"
#include "support/desktop_ui_test_app.h"
#include "support/plugin_test_support.h"
#include "support/test_images.h"

namespace qm::shell {
namespace {

using testing::invoke;
using testing::ok_json;
using testing::rejection_text;

struct ImageFixture {
  testing::TempDir dir;
  // `dir` must be declared first, since the application is built on its path.
  std::unique_ptr<testing::DesktopUiTestApp> t = testing::make_desktop_ui_app(dir.path());
  App& app() { return *t->app; }
  Reply call(const std::string& cmd, nlohmann::json args) { return invoke(app(), "plugin:image|" + cmd, std::move(args)); }
};

TEST(ImagePlugin, NewThenRgbaAnswersTheSamePixels) {
  ImageFixture f;
  // Four pixels of four numbers each, in the order red, green, blue, alpha. The last has an alpha
  // of 4, so colours scaled by alpha on the way would not come back as 1, 2, 3.
  const nlohmann::json pixels = {255, 0, 0, 255, 0, 255, 0, 255, 0, 0, 255, 255, 1, 2, 3, 4};
  const auto rid = ok_json(f.call("new", {{"rgba", pixels}, {"width", 2}, {"height", 2}}));
  EXPECT_EQ(ok_json(f.call("rgba", {{"rid", rid}})), pixels);
  EXPECT_EQ(std::get<OkJson>(f.call("rgba", {{"rid", rid}})).json, "[255,0,0,255,0,255,0,255,0,0,255,255,1,2,3,4]");
  // The text pins the key order, width first, which the parsed comparison below cannot see.
  EXPECT_EQ(std::get<OkJson>(f.call("size", {{"rid", rid}})).json, R"({"width":2,"height":2})");
  EXPECT_EQ(ok_json(f.call("size", {{"rid", rid}})), (nlohmann::json{{"width", 2}, {"height", 2}}));
  // Another image's resource id gives its pixels.
  const auto copy = ok_json(f.call("new", {{"rgba", rid}, {"width", 2}, {"height", 2}}));
  EXPECT_NE(copy, rid);
  EXPECT_EQ(ok_json(f.call("rgba", {{"rid", copy}})), pixels);
}

TEST(ImagePlugin, EncodedImagesFromBytesAndFromAFile) {
  ImageFixture f;
  // Width and height differ so that swapping them shows. PNG is lossless, so the decoded pixels
  // must equal these 24 numbers exactly.
  const auto image = covers::testing::solid_image(3, 2, {10, 20, 30, 255});
  const auto png = covers::testing::encode_png(image);
  const auto from_bytes = ok_json(f.call("from_bytes", {{"bytes", nlohmann::json(png)}}));
  EXPECT_EQ(ok_json(f.call("size", {{"rid", from_bytes}})), (nlohmann::json{{"width", 3}, {"height", 2}}));
  EXPECT_EQ(ok_json(f.call("rgba", {{"rid", from_bytes}})), nlohmann::json(image.pixels));

  const auto file = f.dir.path() / "icon.png";
  write_file_atomic(file, png);
  const auto from_path = ok_json(f.call("from_path", {{"path", file.string()}}));
  EXPECT_EQ(ok_json(f.call("rgba", {{"rid", from_path}})), nlohmann::json(image.pixels));
}

TEST(ImagePlugin, Refusals) {
  ImageFixture f;
  // One pixel needs 1 × 1 × 4 = 4 bytes and three are given.
  EXPECT_EQ(rejection_text(f.call("new", {{"rgba", {1, 2, 3}}, {"width", 1}, {"height", 1}})),
            "the image's pixels are 3 bytes; 1×1 RGBA needs 4");
  EXPECT_EQ(rejection_text(f.call("from_bytes", {{"bytes", {1, 2, 3}}})), "the image could not be decoded");
  // Unlike the line above, where the bytes are valid but form no image, 256 is no byte at all and
  // is refused as an argument.
  EXPECT_NE(rejection_text(f.call("from_bytes", {{"bytes", {1, 256}}})).find("numbers 0 to 255"), std::string::npos);
  // The image is valid at first, so the later refusal is due to the close and not to a bad id.
  const auto rid = ok_json(f.call("new", {{"rgba", {0, 0, 0, 0}}, {"width", 1}, {"height", 1}}));
  EXPECT_TRUE(ok_json(invoke(f.app(), "plugin:resources|close", {{"rid", rid}})).is_null());
  EXPECT_EQ(rejection_text(f.call("rgba", {{"rid", rid}})), "resource id " + rid.dump() + " is invalid");
  const auto missing = invoke(f.app(), "plugin:image|from_path", {{"path", (f.dir.path() / "none.png").string()}});
  // This check is fatal because std::get throws when the reply holds another type. The code is
  // compared, as callers can tell a missing file from a failed decode by it.
  ASSERT_TRUE(std::holds_alternative<CommandError>(missing));
  EXPECT_EQ(std::get<CommandError>(missing).code, "fs/not-found");
}

}  // namespace
}  // namespace qm::shell
