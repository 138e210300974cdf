// Covers and the web image cache through `quiremark --headless` on a data folder of its own: a cover
// uploaded, adopted by the book and served on the qmblob scheme, and an image cached and read back.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "core/base64.h"
#include "core/sha256.h"
#include "support/headless_peer.h"
#include "support/temp_dir.h"
#include "support/test_images.h"

namespace qm::commands {
namespace {

using Json = nlohmann::json;
using shell::testing::HeadlessPeer;
using shell::testing::ok_bytes;

TEST(CoverHeadless, AnUploadedCoverIsServedOnceTheBookAdoptsIt) {
  testing_support::TempDir dir;
  HeadlessPeer app(dir.path());
  const auto png = covers::testing::encode_png(covers::testing::solid_image(200, 300, {5, 6, 7, 255}));
  const std::string sha = Sha256().update(png).finish_hex();
  EXPECT_EQ(app.call_raw("library_put_cover", {{"x-book-id", "b1"}, {"x-blob-mime", "image/png"}}, png),
            (Json{{"ok", {{"coverBlobKey", "cover:b1"}, {"sha256", sha}}}}));
  EXPECT_EQ(app.call("library_cover_backlog"), (Json{{"ok", Json::array()}}));
  // Not served before the book says its cover is ready.
  EXPECT_EQ(app.request({{"uri", "qmblob://localhost/cover/b1"}})["response"]["status"], 404);
  const Json book = {{"id", "b1"},          {"title", "T"},           {"author", "A"},          {"format", "epub"},
                     {"fileName", "t.epub"}, {"fileSize", 1},          {"createdAt", "c"},       {"updatedAt", "u"},
                     {"progressPercent", 0}, {"readingStatus", "new"}, {"progress", nullptr}};
  EXPECT_EQ(app.call("library_put_book", {{"book", book}}), (Json{{"ok", nullptr}}));
  const Json served = app.request({{"uri", "qmblob://localhost/cover/b1?v=1"}, {"method", "HEAD"}});
  ASSERT_TRUE(served.contains("response")) << served.dump();
  EXPECT_EQ(served["response"]["status"], 200);
  EXPECT_EQ(served["response"]["headers"],
            Json::parse(R"([["access-control-allow-origin","*"],["content-type","image/png"],)"
                        R"(["cache-control","public, max-age=31536000, immutable"]])"));
  EXPECT_EQ(base64_decode(served["response"]["bodyBase64"].get<std::string>()).value(), png);
}

TEST(CoverHeadless, AWebImageIsCachedAndReadBack) {
  testing_support::TempDir dir;
  HeadlessPeer app(dir.path());
  const std::string key(64, 'e');
  EXPECT_EQ(app.call_raw("web_image_cache_put", {{"x-image-key", key}, {"x-image-mime", "image/jpeg"}}, {1, 2}),
            (Json{{"ok", nullptr}}));
  EXPECT_EQ(ok_bytes(app.call("web_image_cache_get", {{"key", key}})), (std::vector<std::uint8_t>{0, 1, 2}));
  EXPECT_EQ(ok_bytes(app.call("web_image_cache_get", {{"key", std::string(64, 'f')}})), std::vector<std::uint8_t>{});
}

}  // namespace
}  // namespace qm::commands
