// The key rules: kind by prefix, the file-name encoding, the storable-name rule and the managed path rule.
#include <gtest/gtest.h>

#include "blobs/blob_key.h"

namespace qm::blobs {
namespace {

TEST(BlobKey, KindComesFromTheExactPrefix) {
  struct Case {
    std::string_view key;
    BlobKind kind;
  };
  const Case cases[] = {
      {"bookfile:b1", {"book_source", true}},
      {"cover:b1", {"cover_image", true}},
      {"booktext:b1", {"book_text", false}},
      {"font:serif", {"font_face", false}},
      {"font", {"font_face", false}},          // no ":": the whole key is the prefix
      {"snapshot:7", {"checkpoint", false}},
      {"pluginasset:p:x", {"plugin_asset", false}},
      {"Cover:1", {"unknown", true}},          // case-sensitive
      {":x", {"unknown", true}},               // the empty prefix
      {"", {"unknown", true}},
      {"covers:1", {"unknown", true}},
      {"cover", {"cover_image", true}},
      {"font:a:b", {"font_face", false}},      // only the first ":" splits
  };
  for (const auto& c : cases) EXPECT_EQ(blob_kind_for_key(c.key), c.kind) << c.key;
}

TEST(BlobKey, FileNameEncoding) {
  struct Case {
    std::string_view key;
    std::string_view file_name;
  };
  const Case cases[] = {
      {"cover:ab-12", "cover%3Aab-12"},
      {"cover:ab", "cover%3Aab"},
      {"a b", "a%20b"},
      {"\xC3\xA9", "%C3%A9"},  // é
      {"~", "%7E"},
      {"a/b", "a%2Fb"},
      {"a\\b", "a%5Cb"},
      {"100%", "100%25"},
      {"AZaz09-._", "AZaz09-._"},
      {"", ""},
      {std::string_view("\x00\xff", 2), "%00%FF"},
  };
  for (const auto& c : cases) EXPECT_EQ(percent_encode_blob_key(c.key), c.file_name) << c.key;
  // Injective where a naive encoding would not be: "%" is itself encoded.
  EXPECT_NE(percent_encode_blob_key("%3A"), percent_encode_blob_key(":"));
}

TEST(BlobKey, LocationsAndStagingNames) {
  EXPECT_EQ(blob_storage_uri("cover%3Aab"), "blobs/cover%3Aab");
  EXPECT_EQ(blob_file_path("/d", "x"), std::filesystem::path("/d/blobs/x"));
  EXPECT_EQ(blob_staging_path("/d", "x"), std::filesystem::path("/d/blobs/x.tmp"));
}

TEST(BlobKey, StorableFileNames) {
  EXPECT_TRUE(is_storable_blob_file_name("cover%3Aab"));
  EXPECT_TRUE(is_storable_blob_file_name("..."));
  EXPECT_TRUE(is_storable_blob_file_name("x.tmpx"));
  EXPECT_FALSE(is_storable_blob_file_name(""));      // the blob folder itself
  EXPECT_FALSE(is_storable_blob_file_name("."));
  EXPECT_FALSE(is_storable_blob_file_name(".."));    // the data directory
  EXPECT_FALSE(is_storable_blob_file_name("x.tmp"));  // the staging file of key "x"
  EXPECT_FALSE(is_storable_blob_file_name(".tmp"));
  EXPECT_FALSE(is_storable_blob_file_name(".tmpAb3xY9"));  // a file created before its rename
  EXPECT_TRUE(is_storable_blob_file_name(".tmpAb3xY"));
  EXPECT_TRUE(is_storable_blob_file_name(".tmpAb3xY90"));
  EXPECT_TRUE(is_storable_blob_file_name(".tmpAb-xY9"));
}

TEST(BlobKey, ManagedPathRule) {
  struct Case {
    std::string_view location;
    bool managed;
  };
  const Case cases[] = {
      {"blobs/x", true},
      {"./blobs/x", true},
      {"blobs/./x", true},
      {"blobs\\x", true},
      {"blobs//x", true},
      {"x", true},
      {"blobs/x..y", true},
      {"/x", false},
      {"\\x", false},
      {"\\\\server\\share\\x", false},
      {"C:x", false},
      {"c:/x", false},
      {"blobs/../x", false},
      {"blobs\\..\\x", false},
      {"..", false},
      {"blobs/..", false},
      {"../x", false},
      // A location must name a file below the data directory: not the directory, not the blob folder.
      {"", false},
      {".", false},
      {"./.", false},
      {"//", false},
      {"blobs", false},
      {"./blobs/", false},
      {"blobs/.", false},
      {"blobs/blobs", true},
      {"x/blobs", true},
      // A NUL byte would end the name where the system reads it.
      {std::string_view("blobs/a\0b", 9), false},
      {std::string_view("\0", 1), false},
  };
  for (const auto& c : cases) EXPECT_EQ(is_managed_blob_location(c.location), c.managed) << c.location;
  EXPECT_EQ(managed_location_names("./blobs//x"), (std::vector<std::string>{"blobs", "x"}));
  EXPECT_EQ(managed_location_names("blobs\\a\\.\\b"), (std::vector<std::string>{"blobs", "a", "b"}));
}

TEST(BlobKey, JoinTakesEitherSeparator) {
  EXPECT_EQ(join_managed_location("/d", "blobs/x"), std::filesystem::path("/d/blobs/x"));
  EXPECT_EQ(join_managed_location("/d", "./blobs\\x"), std::filesystem::path("/d/blobs/x"));
  EXPECT_EQ(join_managed_location("/d", "blobs//x"), std::filesystem::path("/d/blobs/x"));
}

TEST(BlobKey, InvalidPathError) {
  EXPECT_EQ(invalid_managed_blob_path("cover:1"), CommandError("internal", "Invalid managed blob path for cover:1"));
}

}  // namespace
}  // namespace qm::blobs
