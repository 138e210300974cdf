/*
 * Stores covers through store_cover_blob and checks the traces it leaves: the file under the data
 * directory, the blob row and the pending push row. The fixture supplies the connection, the
 * directory and the row lookups. A second test blocks the file write and expects the error to come
 * through with no row left behind.
 */
#include "covers/cover_blob.h"

#include <gtest/gtest.h>

#include <fstream>
#include <iterator>

#include "support/blob_test_support.h"
#include "core/sha256.h"
#include "support/test_images.h"

namespace qm::covers {
namespace {

// TEST_F takes the suite name from its fixture class, so this empty class gives the shared fixture
// the name CoverBlob.
class CoverBlob : public blobs::testing::BlobDatabase {};

// A file that cannot be opened reads as no bytes, so a missing blob shows up as a failed
// comparison.
std::vector<std::uint8_t> file_bytes(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

TEST_F(CoverBlob, StoresUnderTheBookCoverKeyAsASyncedCoverImage) {
  const CoverImage image{testing::encode_png(testing::solid_image(4, 4, {9, 9, 9, 255})), "image/png"};
  const std::string sha = store_cover_blob(conn(), data_dir(), "book 1", image);
  EXPECT_EQ(sha, Sha256().update(image.bytes).finish_hex());
  // The file name is the key percent-encoded, colon to %3A and space to %20, while the rows are
  // looked up by the plain key.
  EXPECT_EQ(file_bytes(blob_path("cover%3Abook%201")), image.bytes);
  const auto row = blob_row("cover:book 1");
  ASSERT_TRUE(row.has_value());
  EXPECT_EQ(row->kind, "cover_image");
  EXPECT_EQ(row->mime_type, "image/png");
  EXPECT_EQ(row->byte_size, static_cast<std::int64_t>(image.bytes.size()));
  EXPECT_EQ(row->sha256, sha);
  EXPECT_EQ(row->storage_uri, "blobs/cover%3Abook%201");
  EXPECT_EQ(row->sync_required, 1);
  const auto push = push_row("cover:book 1");
  ASSERT_TRUE(push.has_value());
  EXPECT_EQ(push->push_state, "pending");
  EXPECT_EQ(cover_blob_key("x"), "cover:x");
}

TEST_F(CoverBlob, PassesOnTheBlobStoreErrors) {
  // A directory where the staging file goes makes the write fail, and nothing is registered.
  std::filesystem::create_directories(blob_path("cover%3Ab.tmp") / "inside");
  const CoverImage image{{1, 2, 3}, "image/jpeg"};
  EXPECT_EQ(testing_support::error_of([&] { store_cover_blob(conn(), data_dir(), "b", image); }),
            CommandError("internal", "Is a directory (os error 21)"));
  EXPECT_FALSE(blob_row("cover:b").has_value());
}

}  // namespace
}  // namespace qm::covers
