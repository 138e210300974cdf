// The zip layer over archives written by libzip and by the zip tool: directory order, exact lookup, reads
// whole and in chunks, and the damaged archives a book file may be (not a zip, lying sizes, encrypted members).
#include "core/zip_archive.h"

#include <fcntl.h>
#include <gtest/gtest.h>

#include <cstdlib>

#include "core/files.h"
#include "support/temp_dir.h"
#include "support/zip_writer.h"

namespace qm {
namespace {

using testing_support::set_declared_size;
using testing_support::write_zip;

// Takes the descriptor route, so a test can write and patch the file by path first and open it
// afterwards. The expected goes back unchecked, which lets a caller look at either the archive or
// the error text.
std::expected<ZipArchive, std::string> open_archive(const std::filesystem::path& path) {
  return ZipArchive::open(UniqueFd(::open(path.c_str(), O_RDONLY | O_CLOEXEC)));
}

std::string as_string(const std::vector<std::uint8_t>& bytes) { return {bytes.begin(), bytes.end()}; }

TEST(ZipArchive, ListsFindsAndReadsEntriesByTheirStoredNames) {
  desktop::testing::TempDir dir;
  const auto path = dir.path() / "book.zip";
  const std::string big(300'000, 'q');
  // The third field stores a member uncompressed, so this archive mixes stored and deflated
  // entries. The long run of one letter makes big.txt inflate to far more than it takes up in the
  // file.
  write_zip(path, {{"mimetype", "application/epub+zip", true}, {"OEBPS/Cover Art.jpg", "jpeg bytes"}, {"big.txt", big}});
  auto archive = open_archive(path);
  ASSERT_TRUE(archive) << archive.error();
  ASSERT_EQ(archive->entry_count(), 3u);
  std::vector<std::string> names;
  for (std::uint64_t i = 0; i < archive->entry_count(); ++i) names.push_back(archive->entry_at(i).value().name);
  // The order is that of writing. Sorting by byte value would put OEBPS first and mimetype last,
  // so a sorted directory fails here.
  EXPECT_EQ(names, (std::vector<std::string>{"mimetype", "OEBPS/Cover Art.jpg", "big.txt"}));

  const auto entry = archive->find("big.txt").value();
  EXPECT_EQ(entry.index, 2u);
  EXPECT_EQ(entry.declared_size, big.size());
  EXPECT_EQ(archive->read_string(entry).value(), big);
  EXPECT_EQ(as_string(archive->read_bytes(archive->find("OEBPS/Cover Art.jpg").value()).value()), "jpeg bytes");

  // Exact names only: case, a leading slash or a missing folder never match.
  const std::string_view misses[] = {"BIG.TXT", "/big.txt", "Cover Art.jpg", "", std::string_view("big.txt\0", 8)};
  // The last miss is eight bytes long and ends in a NUL. A lookup that passed it on as a C string
  // would stop at the NUL and find big.txt, so the length has to count too.
  for (const auto miss : misses)
    EXPECT_EQ(archive->find(miss).error(), "No such file") << miss;
  // Three entries have the indices 0 to 2, so 3 is the first one past the end and has to come back
  // as an error.
  EXPECT_FALSE(archive->entry_at(3));
}

TEST(ZipArchive, WholeReadsHoldExactlyTheDeclaredBytes) {
  // Lengths around the short-string buffer, where a new allocation is rounded up past the length asked for.
  desktop::testing::TempDir dir;
  const auto path = dir.path() / "sizes.zip";
  std::vector<testing_support::ZipMember> members;
  // Member f0 is empty: a read of zero bytes has to succeed with an empty string, not count as a
  // failure.
  for (std::size_t n = 0; n <= 64; ++n) members.push_back({"f" + std::to_string(n), std::string(n, 'x')});
  write_zip(path, members);
  auto archive = open_archive(path);
  ASSERT_TRUE(archive) << archive.error();
  for (std::size_t n = 0; n <= 64; ++n) {
    const auto entry = archive->find("f" + std::to_string(n)).value();
    EXPECT_EQ(archive->read_string(entry).value(), std::string(n, 'x')) << n;
    std::string chunked;
    // The callback returns an empty expected to report success for its chunk. Appending the chunks
    // in the order they arrive must give the same text as the whole read above.
    ASSERT_TRUE(archive->read_chunks(entry, [&](std::span<const char> c) -> std::expected<void, std::string> {
      chunked.append(c.data(), c.size());
      return {};
    }));
    EXPECT_EQ(chunked, std::string(n, 'x')) << n;
  }
}

TEST(ZipArchive, ReadsWhatTheZipToolWrites) {
  desktop::testing::TempDir dir;
  write_file_atomic(dir.path() / "a.txt", std::string_view("alpha"));
  // The temporary string lives until the end of the full expression, so the view into it stays
  // valid for the whole write.
  write_file_atomic(dir.path() / "b.txt", std::string_view(std::string(10'000, 'b')));
  // The cd makes the tool store bare names, a.txt and not a longer path, which the exact lookups
  // below depend on. The quotes keep a directory name with spaces in one piece.
  ASSERT_EQ(std::system(("cd '" + dir.path().string() + "' && zip -q -9 t.zip a.txt b.txt").c_str()), 0);
  auto archive = open_archive(dir.path() / "t.zip");
  ASSERT_TRUE(archive) << archive.error();
  EXPECT_EQ(archive->read_string(archive->find("a.txt").value()).value(), "alpha");
  EXPECT_EQ(archive->read_string(archive->find("b.txt").value()).value(), std::string(10'000, 'b'));
}

TEST(ZipArchive, ANonZipFailsWithTheZipReadersText) {
  desktop::testing::TempDir dir;
  const auto path = dir.path() / "not.zip";
  write_file_atomic(path, std::string_view("this is plain text, not an archive at all"));
  EXPECT_EQ(open_archive(path).error(), "Not a zip archive");
}

// The members are written honestly with 100,000 bytes and then just the declared size is patched,
// so the data and the directory disagree. Opening and finding still work and report the false
// size; the disagreement comes out when the entry is read.
TEST(ZipArchive, ALyingSizeNeverMakesTheReadInflateMore) {
  desktop::testing::TempDir dir;
  const std::string content(100'000, 'z');
  struct Case {
    std::string_view name;
    std::uint32_t declared;
    bool stored;
    std::string_view error;
  } cases[] = {
      {"understated, deflated", 1'000, false, "Zip entry x.txt holds more data than its declared size"},
      {"understated, stored", 1'000, true, "Zip entry x.txt holds more data than its declared size"},
      {"overstated, deflated", 200'000, false, ""},
      {"overstated, stored", 200'000, true, ""},
  };
  for (const auto& c : cases) {
    const auto path = dir.path() / "lying.zip";
    write_zip(path, {{"x.txt", content, c.stored}});
    // The patch has to come before the archive is opened, because the entry's declared size is
    // expected to be the patched one.
    set_declared_size(path, "x.txt", c.declared);
    auto archive = open_archive(path);
    ASSERT_TRUE(archive) << c.name << ": " << archive.error();
    const auto entry = archive->find("x.txt").value();
    EXPECT_EQ(entry.declared_size, c.declared) << c.name;
    const auto read = archive->read_string(entry);
    ASSERT_FALSE(read) << c.name;
    // An empty text in the table means that the read must fail but its wording is left open. That
    // is so for the overstated sizes, where the data ends 100,000 bytes early.
    if (!c.error.empty()) {
      EXPECT_EQ(read.error(), c.error) << c.name;
    }
    std::uint64_t handed = 0;
    const auto chunked = archive->read_chunks(entry, [&](std::span<const char> chunk) -> std::expected<void, std::string> {
      handed += chunk.size();
      return {};
    });
    ASSERT_FALSE(chunked) << c.name;
    // Chunks may reach the callback before the error does, but no more than was declared: with
    // 1,000 declared, at most 1,000 of the 100,000 bytes.
    EXPECT_LE(handed, c.declared) << c.name;
    if (!c.error.empty()) {
      EXPECT_EQ(chunked.error(), c.error) << c.name;
    }
  }
}

TEST(ZipArchive, AnEncryptedEntryCannotBeOpened) {
  desktop::testing::TempDir dir;
  write_file_atomic(dir.path() / "secret.txt", std::string_view("hidden"));
  write_file_atomic(dir.path() / "open.txt", std::string_view("visible"));
  // The first run creates the archive with an encrypted member, the second adds a plain one to it.
  // The encrypted member therefore has index 0, which the check on entry_at(0) needs.
  ASSERT_EQ(std::system(("cd '" + dir.path().string() + "' && zip -q -P pw e.zip secret.txt && zip -q e.zip open.txt").c_str()), 0);
  auto archive = open_archive(dir.path() / "e.zip");
  ASSERT_TRUE(archive) << archive.error();
  EXPECT_EQ(archive->entry_at(0).error(), "No password provided");
  EXPECT_EQ(archive->find("secret.txt").error(), "No password provided");
  // One encrypted member does not spoil the archive: it opened above, and its plain neighbour
  // still reads.
  EXPECT_EQ(archive->read_string(archive->find("open.txt").value()).value(), "visible");
}

}  // namespace
}  // namespace qm
