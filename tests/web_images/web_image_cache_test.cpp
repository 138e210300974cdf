// The web image cache on a real folder: keys, types and sizes, the entry file, the entries that a get
// removes, the prune limits after a put, and a failing write that leaves nothing behind.
#include "web_images/web_image_cache.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "support/failing_file_system.h"
#include "support/temp_dir.h"
#include "support/test_support.h"

namespace qm::web_images {
namespace {

namespace stdfs = std::filesystem;
using testing_support::error_of;
using testing_support::TempDir;
using Bytes = std::vector<std::uint8_t>;

// The i-th distinct key: 64 lower-case hex digits.
std::string key_of(unsigned i) {
  // Overwrites as many zeros at the end as the number has digits, so the length stays 64: 512
  // gives 61 zeros and then "512". Decimal digits are valid hex digits.
  std::string key(64, '0');
  const std::string tail = std::to_string(i);
  key.replace(key.size() - tail.size(), tail.size(), tail);
  return key;
}

// The folder path is built from root, so root has to be declared first. Nothing here creates the
// folder; the first put does, which lets a test check that a refused put did not.
struct WebImageCache : ::testing::Test {
  TempDir root;
  stdfs::path dir = root.path() / "local" / "web-images";

  stdfs::path entry(unsigned i) const { return dir / (key_of(i) + ".v1"); }
  // Goes by the extension alone and throws when the folder does not exist, so call it after a put.
  std::size_t entry_count() const {
    std::size_t n = 0;
    for (const auto& e : stdfs::directory_iterator(dir)) n += e.path().extension() == ".v1" ? 1 : 0;
    return n;
  }
  // Moves the modification time back. The cache takes an entry's age from that time, so no test
  // has to wait.
  void age(const stdfs::path& path, std::chrono::seconds by) {
    stdfs::last_write_time(path, Clock::now() - by);
  }
};

TEST_F(WebImageCache, PutThenGetAnswersTheTypeByteAndTheImage) {
  write_web_image_cache(dir, key_of(1), "image/png", Bytes{1, 2, 3});
  // The answer is the type byte followed by the image, the same bytes the entry file holds: 1 for
  // PNG and three image bytes make the 4 checked below.
  EXPECT_EQ(read_web_image_cache(dir, key_of(1)), (Bytes{1, 1, 2, 3}));
  EXPECT_EQ(stdfs::file_size(entry(1)), 4u);
  // A second put of the key replaces the entry.
  write_web_image_cache(dir, key_of(1), "image/avif", Bytes{9});
  EXPECT_EQ(read_web_image_cache(dir, key_of(1)), (Bytes{4, 9}));
  // A miss is an empty answer and not an error, and so is a folder that has vanished, as checked
  // at the end.
  EXPECT_EQ(read_web_image_cache(dir, key_of(2)), Bytes{});
  // No temporary file stays behind.
  for (const auto& e : stdfs::directory_iterator(dir)) EXPECT_EQ(e.path().extension(), ".v1") << e.path();
  stdfs::remove_all(dir);
  EXPECT_EQ(read_web_image_cache(dir, key_of(1)), Bytes{});
}

TEST_F(WebImageCache, TypeBytes) {
  // An empty optional means unsupported. It has to differ from 0, which is the valid byte for
  // JPEG. The match is exact, so upper case and parameters are refused.
  const std::vector<std::pair<std::string, std::optional<std::uint8_t>>> cases = {
      {"image/jpeg", 0}, {"image/png", 1},  {"image/webp", 2},    {"image/gif", 3},
      {"image/avif", 4}, {"IMAGE/JPEG", {}}, {"image/svg+xml", {}}, {"image/png; q=1", {}}, {"", {}}};
  for (const auto& [mime, byte] : cases) EXPECT_EQ(web_image_type_byte(mime), byte) << mime;
}

TEST_F(WebImageCache, RefusedPutsTouchNothing) {
  const Bytes one{7};
  struct Case {
    std::string rule;
    std::string key;
    std::string mime;
    Bytes image;
    CommandError error;
  };
  // The path case is padded to 64 characters, so the length check alone would let it through. The
  // case with key "x" breaks the key, type and size rules at once, and the key error is the one
  // reported.
  const std::vector<Case> cases = {
      {"63 digits", key_of(1).substr(1), "image/png", one, invalid_image_cache_key()},
      {"upper case", std::string(64, 'A'), "image/png", one, invalid_image_cache_key()},
      {"a path", "../" + key_of(1).substr(3), "image/png", one, invalid_image_cache_key()},
      {"the key comes first", "x", "text/html", {}, invalid_image_cache_key()},
      {"svg", key_of(1), "image/svg+xml", one, unsupported_image_mime()},
      {"upper-case type", key_of(1), "image/JPEG", one, unsupported_image_mime()},
      {"empty image", key_of(1), "image/png", {}, invalid_image_cache_size()},
      {"one byte over", key_of(1), "image/png", Bytes(kMaxImageBytes + 1, 1), invalid_image_cache_size()},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(error_of([&] { write_web_image_cache(dir, c.key, c.mime, c.image); }), c.error) << c.rule;
  }
  // The checks run before the folder is created, so none of the refused puts left a trace on disk.
  EXPECT_FALSE(stdfs::exists(dir));
  // A get checks the key as well: a malformed one is an error, not a miss.
  EXPECT_EQ(error_of([&] { (void)read_web_image_cache(dir, key_of(1).substr(1)); }), invalid_image_cache_key());
  EXPECT_EQ(invalid_image_cache_key(), CommandError("search/invalid-input", "Invalid image cache key"));
  EXPECT_EQ(invalid_image_cache_size(), CommandError("search/too-large", "Invalid image cache size"));
  EXPECT_EQ(unsupported_image_mime(), CommandError("search/invalid-input", "Unsupported image MIME"));
  EXPECT_EQ(missing_image_cache_metadata(), CommandError("search/invalid-input", "Missing image cache metadata"));
  EXPECT_EQ(invalid_image_cache_body(), CommandError("search/too-large", "Invalid image cache body"));
}

TEST_F(WebImageCache, TheLargestImageIsStored) {
  const Bytes image(kMaxImageBytes, 0xAB);
  write_web_image_cache(dir, key_of(1), "image/jpeg", image);
  const Bytes got = read_web_image_cache(dir, key_of(1));
  // The limit applies to the image, so a full-size entry is one byte longer than kMaxImageBytes. A
  // reader that held the whole file to the limit would lose it.
  ASSERT_EQ(got.size(), kMaxImageBytes + 1);
  EXPECT_EQ(got[0], 0);
  EXPECT_TRUE(std::equal(image.begin(), image.end(), got.begin() + 1));
}

TEST_F(WebImageCache, DamagedAndExpiredEntriesAnswerEmptyAndAreRemoved) {
  struct Case {
    std::string rule;
    Bytes content;
    std::chrono::seconds age{0};
  };
  // Type 5 is one past the highest known byte, and a single byte is a type without an image. The
  // overlong entry starts with 0, a valid type, so its length is the only thing wrong:
  // kMaxImageBytes + 2 is one more than the largest entry.
  const std::vector<Case> cases = {
      {"unknown type byte", Bytes{5, 1, 2}},
      {"one byte", Bytes{1}},
      {"empty", Bytes{}},
      {"too long", Bytes(kMaxImageBytes + 2, 0)},
      {"31 days old", Bytes{1, 2}, std::chrono::hours(24 * 31)},
      {"a second past 30 days", Bytes{1, 2}, kEntryLifetime + std::chrono::seconds(1)},
  };
  write_web_image_cache(dir, key_of(0), "image/png", Bytes{1});
  for (const Case& c : cases) {
    {
      // The inner block closes the stream before the file is aged and read. A later flush would
      // set the modification time anew and undo the ageing.
      std::ofstream out(entry(1), std::ios::binary | std::ios::trunc);
      out.write(reinterpret_cast<const char*>(c.content.data()), static_cast<std::streamsize>(c.content.size()));
    }
    if (c.age.count() > 0) age(entry(1), c.age);
    EXPECT_EQ(read_web_image_cache(dir, key_of(1)), Bytes{}) << c.rule;
    // The get itself removes the bad entry, so the next case starts from an absent file.
    EXPECT_FALSE(stdfs::exists(entry(1))) << c.rule;
  }
  // Just inside the lifetime the entry is still served.
  age(entry(0), kEntryLifetime - std::chrono::seconds(60));
  // The minute of margin covers the time the test itself takes between ageing the entry and
  // reading it.
  EXPECT_EQ(read_web_image_cache(dir, key_of(0)), (Bytes{1, 1}));
}

TEST_F(WebImageCache, AFutureModificationTimeIsResetSoTheEntryStillExpires) {
  write_web_image_cache(dir, key_of(1), "image/gif", Bytes{1});
  const auto future = Clock::now() + std::chrono::hours(24 * 365);
  stdfs::last_write_time(entry(1), future);
  const auto now = Clock::now();
  // The time is passed in so that the reset can be compared exactly. The entry is served even
  // though its time lies a year ahead.
  EXPECT_EQ(read_web_image_cache(dir, key_of(1), now), (Bytes{3, 1}));
  // Left in the future, the entry would outlive its 30 days by that whole year.
  EXPECT_EQ(stdfs::last_write_time(entry(1)), now);
  // Thirty-one days on, it is gone like any other entry.
  EXPECT_EQ(read_web_image_cache(dir, key_of(1), now + std::chrono::hours(24 * 31)), Bytes{});
  // The prune resets it the same way.
  write_web_image_cache(dir, key_of(2), "image/gif", Bytes{1});
  stdfs::last_write_time(entry(2), future);
  prune_web_image_cache(dir, now);
  EXPECT_EQ(stdfs::last_write_time(entry(2)), now);
  prune_web_image_cache(dir, now + std::chrono::hours(24 * 31));
  EXPECT_FALSE(stdfs::exists(entry(2)));
}

TEST_F(WebImageCache, APutKeepsAtMost512Entries) {
  // Fills the cache exactly to its limit, so the next put is the first that has to evict.
  for (unsigned i = 0; i < 512; ++i) write_web_image_cache(dir, key_of(i), "image/png", Bytes{1});
  // Make the first entry clearly the oldest, whatever the clock's resolution.
  age(entry(0), std::chrono::hours(1));
  write_web_image_cache(dir, key_of(512), "image/png", Bytes{1});
  EXPECT_EQ(entry_count(), 512u);
  // The oldest entry makes room and the one just written stays.
  EXPECT_FALSE(stdfs::exists(entry(0)));
  EXPECT_TRUE(stdfs::exists(entry(512)));
}

TEST_F(WebImageCache, APutKeepsAtMost128MiB) {
  const Bytes image(kMaxImageBytes, 1);
  // Each entry is 4 MiB plus its type byte. Were that byte not counted, 32 entries would fit 128
  // MiB exactly; with it 31 remain.
  for (unsigned i = 0; i < 33; ++i) write_web_image_cache(dir, key_of(i), "image/webp", image);
  // 32 entry files of 4,194,305 bytes would be 32 bytes over the limit.
  EXPECT_EQ(entry_count(), 31u);
  EXPECT_TRUE(stdfs::exists(entry(32)));
}

TEST_F(WebImageCache, ThePruneCountsOnlyEntryFiles) {
  // A folder with the entry extension: the name alone must not make it an entry.
  stdfs::create_directories(dir / "sub.v1");
  { std::ofstream(dir / ".tmpabcdef") << "left over"; }
  { std::ofstream(dir / "note.txt") << "x"; }
  // A link with a valid entry name whose target is aged past the lifetime below. A prune that
  // followed links would take it for an expired entry and remove it.
  stdfs::create_symlink(dir / "note.txt", dir / (key_of(9) + ".v1"));
  age(dir / "note.txt", std::chrono::hours(24 * 40));
  // The put is what starts the prune here.
  write_web_image_cache(dir, key_of(1), "image/png", Bytes{1});
  EXPECT_TRUE(stdfs::exists(dir / "sub.v1"));
  EXPECT_TRUE(stdfs::exists(dir / ".tmpabcdef"));
  EXPECT_TRUE(stdfs::exists(dir / "note.txt"));
  EXPECT_TRUE(stdfs::is_symlink(dir / (key_of(9) + ".v1")));
}

TEST_F(WebImageCache, AFailedWriteOrRenameLeavesNoFile) {
  // The two calls fail at different stages: during the write the temporary file is incomplete, at
  // the rename it is complete but not yet in place. It has to be removed in both cases.
  for (FileCall call : {FileCall::Write, FileCall::Rename}) {
    FailingFileSystem fs;
    fs.fail(call, ENOSPC);
    EXPECT_EQ(error_of([&] { write_web_image_cache(dir, key_of(1), "image/png", Bytes{1, 2}, fs); }).code, "fs/no-space");
    // The check covers files of any name, so a leftover temporary file would fail it. The folder
    // itself remains; is_empty would throw if it did not exist.
    EXPECT_TRUE(stdfs::is_empty(dir));
  }
}

}  // namespace
}  // namespace qm::web_images
