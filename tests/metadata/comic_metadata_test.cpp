// The comic archive reader on archives made with the zip tool and with libzip: the first page in natural
// order, the size limit of that page, and the archives that give no cover.
#include "metadata/comic_metadata.h"

#include <gtest/gtest.h>

#include <cstdlib>

#include "core/files.h"
#include "support/temp_dir.h"
#include "support/image_files.h"
#include "support/zip_writer.h"
#include "support/test_support.h"

namespace qm::metadata {
namespace {

using testing_support::jpeg_file;
using testing_support::png_file;
using testing_support::write_zip;

using testing_support::bytes_text;

// Each test gets its own temporary folder. The counter gives every archive a fresh name
// (comic1.cbz, comic2.cbz), so a test can build several without overwriting one.
class ComicMetadataTest : public ::testing::Test {
 protected:
  std::filesystem::path archive(const std::vector<testing_support::ZipMember>& members) {
    const auto path = dir_.path() / fmt::format("comic{}.cbz", ++count_);
    write_zip(path, members);
    return path;
  }
  const std::filesystem::path& dir() const { return dir_.path(); }

 private:
  desktop::testing::TempDir dir_;
  int count_ = 0;
};

// The cover page is added last, so taking the first archive entry would give page10.jpg instead.
// Its upper-case suffix must still count as an image.
TEST_F(ComicMetadataTest, TheFirstPageInNaturalOrderIsTheCover) {
  const std::string first = png_file(30, 40);
  for (const auto& [name, bytes] : std::vector<std::pair<std::string, std::string>>{
           {"page10.jpg", jpeg_file(200, 300)}, {"page2.jpg", jpeg_file(200, 300)}, {"page1.PNG", first}})
    write_file_atomic(dir() / name, std::string_view(bytes));
  // The names are passed in this order to fix the order of the entries. A zip tool that is missing
  // or fails gives a non-zero status and stops the test here.
  ASSERT_EQ(std::system(fmt::format("cd '{}' && zip -q book.cbz page10.jpg page2.jpg page1.PNG", dir().string()).c_str()), 0);
  const auto metadata = read_comic_metadata(dir() / "book.cbz");
  ASSERT_TRUE(metadata) << metadata.error();
  EXPECT_FALSE(metadata->title || metadata->author);
  ASSERT_TRUE(metadata->cover);
  EXPECT_EQ(metadata->cover->mime, "image/png");  // not put through the usable-cover test: 30 pixels is fine
  EXPECT_EQ(bytes_text(metadata->cover->bytes), first);
}

TEST_F(ComicMetadataTest, EqualNamesKeepArchiveOrderAndFoldersCount) {
  const std::string seven = jpeg_file(20, 20);
  // Read as numbers, 7 and 007 are equal, so the entry that comes first in the archive wins. One
  // is a JPEG and the other a PNG, so the bytes tell which was taken.
  const auto path = archive({{"img7.jpg", seven}, {"img007.jpg", png_file(20, 20)}, {"pages/", ""}, {"notes.txt", "x"}});
  EXPECT_EQ(bytes_text(read_comic_metadata(path).value().cover->bytes), seven);
  const std::string nested = jpeg_file(21, 20);
  EXPECT_EQ(bytes_text(read_comic_metadata(archive({{"pages/001.JPG", nested}, {"pages/002.jpg", seven}})).value().cover->bytes),
            nested);
}

// Only the first page is considered. When cover.jpg turns out to be text, the reader does not move
// on to the valid page1.jpg but reports success without a cover.
TEST_F(ComicMetadataTest, ArchivesWithoutAUsablePageGiveNoCoverAndNoError) {
  struct Case {
    std::string_view rule;
    std::vector<testing_support::ZipMember> members;
  } cases[] = {
      {"only text files", {{"a.txt", "x"}, {"info.xml", "<x/>"}}},
      {"no entries at all", {}},
      {"the first page holds text bytes", {{"cover.jpg", "not an image"}, {"page1.jpg", jpeg_file(20, 20)}}},
      {"a folder entry named like an image", {{"scans.jpg/", ""}, {"readme.txt", "x"}}},
  };
  for (const auto& c : cases) {
    const auto metadata = read_comic_metadata(archive(c.members));
    ASSERT_TRUE(metadata) << c.rule << ": " << metadata.error();
    EXPECT_FALSE(metadata->cover) << c.rule;
  }
}

TEST_F(ComicMetadataTest, TheFirstPageIsReadOnlyWithinItsLimit) {
  std::string page = jpeg_file(20, 20);
  // The limit is 20 * 1024 * 1024 = 20,971,520 bytes. The padded page is exactly that long and is
  // returned whole, padding included.
  page.resize(20'971'520, '\0');  // trailing bytes after the image's end
  const auto exact = archive({{"p1.jpg", page}});
  const auto read = read_comic_metadata(exact);
  ASSERT_TRUE(read) << read.error();
  ASSERT_TRUE(read->cover);
  EXPECT_EQ(read->cover->bytes.size(), 20'971'520u);
  page.push_back('\0');
  // One byte more and the page is passed over without an error. The small p2.jpg is not used in
  // its place.
  const auto over = read_comic_metadata(archive({{"p1.jpg", page}, {"p2.jpg", jpeg_file(20, 20)}}));
  ASSERT_TRUE(over) << over.error();
  EXPECT_FALSE(over->cover);
}

// Unlike an oversized or unrecognised page, these cases fail the whole read and return an error
// text.
TEST_F(ComicMetadataTest, UnreadableFilesAndPagesAreTheReadersFailures) {
  const auto not_zip = dir() / "plain.cbz";
  write_file_atomic(not_zip, std::string_view("plain text"));
  EXPECT_EQ(read_comic_metadata(not_zip).error(), "Not a zip archive");
  EXPECT_EQ(read_comic_metadata(dir() / "absent.cbz").error(),
            "Failed to open " + (dir() / "absent.cbz").string() + ": No such file or directory (os error 2)");
  const auto lying = archive({{"p1.jpg", jpeg_file(40, 40)}});
  // The declared size is changed to 100 after writing, while the stored image inflates to more
  // than that.
  testing_support::set_declared_size(lying, "p1.jpg", 100);
  EXPECT_EQ(read_comic_metadata(lying).error(), "Zip entry p1.jpg holds more data than its declared size");
}

// The name must end in a dot and a known suffix: "jpg" has no dot, and "a.jpg/" ends in a slash
// and so names a folder.
TEST(ComicImageNames, SuffixesAreTestedWithoutCase) {
  for (std::string_view yes : {"a.jpg", "A.JPEG", "x/y.png", "p.gif", "p.bmp", "p.webp", "p.svg", "p.jxl", "p.avif", "ab.Jpg"})
    EXPECT_TRUE(is_comic_image_name(yes)) << yes;
  for (std::string_view no : {"jpg", ".jp", "a.txt", "pages/", "a.jpg/", "a.tiff"})
    EXPECT_FALSE(is_comic_image_name(no)) << no;
  EXPECT_FALSE(cover_from_image_bytes({'t', 'e', 'x', 't'}));
}

}  // namespace
}  // namespace qm::metadata
