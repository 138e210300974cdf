// SHA-256 (also on a thread of its own), random bytes, UUIDs, timestamps and atomic writes.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <set>
#include <vector>

#include "core/command_error.h"
#include "core/files.h"
#include "core/random.h"
#include "core/sha256.h"
#include "core/threaded_sha256.h"
#include "core/time.h"
#include "core/uuid.h"

namespace qm {
namespace {

// Checks digests, random bytes, UUID text, timestamps and atomic file writes, each through the
// function's result or what is left on disk. The hash tests feed the same bytes in pieces and in
// one call and expect equal digests, while the UUID and time tests convert in both directions. The
// tests share no state, and those built on AtomicWrite get a directory that is made before and
// removed after each of them.
TEST(Sha256, KnownVectorsOneShotAndStreaming) {
  EXPECT_EQ(sha256_hex(""), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  EXPECT_EQ(sha256_hex("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  const std::string million(1000000, 'a');
  Sha256 h;
  // 4093 is no multiple of the 64-byte SHA-256 block, so pieces end in mid-block and the hasher
  // must carry the rest over. The last piece starts at 998692, where substr cuts the count to the
  // 1308 bytes left.
  for (std::size_t i = 0; i < million.size(); i += 4093) h.update(std::string_view(million).substr(i, 4093));
  EXPECT_EQ(h.finish_hex(), "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0");
}

TEST(Sha256, OnItsOwnThreadHashesThePiecesInOrderAndStartsAnewAfterEachDigest) {
  // One buffer refilled after each wait, as a writer reuses its read buffer: a wait that returned before
  // its piece was hashed would hash bytes of the next piece.
  const std::string text = [] {
    std::string t(1000000, '\0');
    // i * 7 alone would repeat every 256 bytes; i / 4093 adds one more for each piece.
    for (std::size_t i = 0; i < t.size(); ++i) t[i] = static_cast<char>(i * 7 + i / 4093);
    return t;
  }();
  ThreadedSha256 h;
  std::vector<std::uint8_t> buffer(4093);
  for (std::size_t i = 0; i < text.size(); i += buffer.size()) {
    h.wait();
    const std::size_t n = std::min(buffer.size(), text.size() - i);
    std::copy_n(text.data() + i, n, buffer.begin());
    h.update(std::span(buffer.data(), n));
  }
  h.wait();
  // The last wait has returned, so wiping the buffer must not change the digest; a piece still
  // being read would now hash as zeros.
  std::fill(buffer.begin(), buffer.end(), 0);
  EXPECT_EQ(h.take_hex(), sha256_hex(text));
  // Nothing was added since the last digest, so this one must be that of empty input.
  EXPECT_EQ(h.take_hex(), sha256_hex(""));
  const std::string abc = "abc";
  // No wait is needed between these updates because abc stays alive and unchanged until the digest
  // is taken.
  h.update(std::span(reinterpret_cast<const std::uint8_t*>(abc.data()), 2));
  h.update(std::span(reinterpret_cast<const std::uint8_t*>(abc.data()) + 2, 1));
  h.update({});
  EXPECT_EQ(h.take_hex(), sha256_hex("abc"));
  // Dropped with a piece handed over: the destructor waits for it.
  h.update(std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
}

TEST(Random, FillsAndDiffers) {
  auto a = random_bytes(32), b = random_bytes(32);
  EXPECT_EQ(a.size(), 32u);
  EXPECT_NE(a, b);
  EXPECT_TRUE(random_bytes(0).empty());
}

TEST(Uuid, GeneratesVersion4) {
  std::set<std::string> seen;
  for (int i = 0; i < 100; ++i) {
    const std::string u = new_uuid_v4();
    // A shorter text must stop the test here, since the checks below index up to 19.
    ASSERT_EQ(u.size(), 36u);
    // The third group starts at 8 + 1 + 4 + 1 = 14, and its first digit is the version.
    EXPECT_EQ(u[14], '4');
    // The fourth group starts at 19. Its top two bits are the variant, binary 10, which leaves 8,
    // 9, a or b.
    EXPECT_TRUE(std::string_view("89ab").find(u[19]) != std::string_view::npos) << u;
    EXPECT_EQ(format_uuid(*parse_uuid(u)), u);
    seen.insert(u);
  }
  EXPECT_EQ(seen.size(), 100u);
}

TEST(Uuid, ParsesAcceptedFormsOnly) {
  const std::string canonical = "67e55044-10b1-426f-9247-bb680e5fe0c8";
  for (std::string_view form : {"67e55044-10b1-426f-9247-bb680e5fe0c8", "67E55044-10B1-426F-9247-BB680E5FE0C8",
                                "67e5504410b1426f9247bb680e5fe0c8", "{67e55044-10b1-426f-9247-bb680e5fe0c8}",
                                "urn:uuid:67e55044-10b1-426f-9247-bb680e5fe0c8"}) {
    auto parsed = parse_uuid(form);
    ASSERT_TRUE(parsed) << form;
    EXPECT_EQ(format_uuid(*parsed), canonical);
  }
  // Braces and the urn:uuid: prefix are accepted only around the hyphenated form; 32 bare digits
  // must stand alone.
  for (std::string_view bad : {"", "67e55044-10b1-426f-9247-bb680e5fe0c", "67e55044_10b1-426f-9247-bb680e5fe0c8",
                               "{67e5504410b1426f9247bb680e5fe0c8}", "67e55044-10b1-426f-9247-bb680e5fe0cg",
                               "urn:uuid:67e5504410b1426f9247bb680e5fe0c8", " 67e55044-10b1-426f-9247-bb680e5fe0c8"})
    EXPECT_EQ(parse_uuid(bad), std::nullopt) << bad;
}

TEST(Time, TimestampText) {
  struct Case {
    std::int64_t ms;
    std::string_view text;
  } cases[] = {{0, "1970-01-01T00:00:00.000Z"},
               {1765826486123, "2025-12-15T19:21:26.123Z"},
               {951782400000, "2000-02-29T00:00:00.000Z"},
               {253402300799999, "9999-12-31T23:59:59.999Z"}};
  // Each pair is checked both ways. For example, 951782400000 ms is exactly 11016 days, which
  // lands on 29 February because 2000, divisible by 400, is a leap year.
  for (const auto& c : cases) {
    EXPECT_EQ(utc_timestamp(c.ms), c.text);
    EXPECT_EQ(parse_utc_timestamp(c.text), c.ms);
  }
  // In order: a day that 2025 lacks, no milliseconds, a space in place of the T, and hour 24.
  for (std::string_view bad : {"2025-02-29T00:00:00.000Z", "2025-12-15T19:21:26Z", "2025-12-15 19:21:26.123Z",
                               "2025-12-15T24:00:00.000Z"})
    EXPECT_EQ(parse_utc_timestamp(bad), std::nullopt) << bad;
  EXPECT_EQ(utc_timestamp_now().size(), 24u);
}

// The process id in the directory name keeps test processes running at the same time apart.
class AtomicWrite : public ::testing::Test {
 protected:
  std::filesystem::path dir = std::filesystem::temp_directory_path() / ("qm-files-" + std::to_string(::getpid()));
  void SetUp() override { std::filesystem::create_directories(dir); }
  void TearDown() override {
    // A test that ends early can leave the directory without write permission, and its entries
    // could then not be removed.
    std::filesystem::permissions(dir, std::filesystem::perms::owner_all);
    std::filesystem::remove_all(dir);
  }
};

TEST_F(AtomicWrite, ReplacesContentWithModeAndLeavesNoTemporary) {
  const auto path = dir / "secret.key";
  write_file_atomic(path, "old");
  write_file_atomic(path, "new content", {.mode = static_cast<std::filesystem::perms>(0600)});
  EXPECT_EQ(read_file(path), "new content");
  struct stat st{};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  // st_mode also holds the file type, so only the permission bits are compared.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  // The one entry is the target itself; a leftover temporary file would make it two.
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir), {}), 1);
}

TEST_F(AtomicWrite, FailureKeepsOldFileAndMapsError) {
  const auto path = dir / "a.json";
  write_file_atomic(path, "kept");
  if (::geteuid() != 0) {  // root ignores directory permissions
    // Without write permission no entry can be created or renamed here, yet read and search
    // permission still let the old file be read.
    std::filesystem::permissions(dir, std::filesystem::perms::owner_read | std::filesystem::perms::owner_exec);
    try {
      write_file_atomic(path, "lost");
      FAIL();
    } catch (const CommandError& e) {
      EXPECT_EQ(e.code, "fs/permission");
    }
    std::filesystem::permissions(dir, std::filesystem::perms::owner_all);
  }
  try {
    write_file_atomic(dir / "missing" / "b.json", "x");
    FAIL();
  } catch (const CommandError& e) {
    EXPECT_EQ(e.code, "fs/not-found");
  }
  EXPECT_EQ(read_file(path), "kept");
  try {
    read_file(dir / "nope");
    FAIL();
  } catch (const CommandError& e) {
    EXPECT_EQ(e.code, "fs/not-found");
    EXPECT_EQ(e.message, "No such file or directory (os error 2)");
  }
}

}  // namespace
}  // namespace qm
