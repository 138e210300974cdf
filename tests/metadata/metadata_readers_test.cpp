// The reader table: every format word's answer, and each reader it hands out called on a real file of its
// format (pandoc's EPUB and FictionBook, a FictionBook zipped with zip, a comic archive, MOBI and AZW3
// files written by the PalmDB writer).
#include "metadata/metadata_readers.h"

#include <gtest/gtest.h>

#include <cstdlib>

#include "core/files.h"
#include "metadata/comic_metadata.h"
#include "metadata/epub_metadata.h"
#include "metadata/fictionbook_metadata.h"
#include "metadata/mobi_metadata.h"
#include "support/image_files.h"
#include "support/palmdb_writer.h"
#include "support/temp_dir.h"
#include "support/zip_writer.h"

namespace qm::metadata {
namespace {

using testing_support::jpeg_file;

// The word is matched exactly, so capitals or a leading space mean no reader, and so do related
// names such as azw and htm. There are three kinds of answer: a reader function, NoReaderNeeded
// for txt and html, and NoReader for the rest. A pdf does get a reader, the empty one, and mobi
// and azw3 share theirs.
TEST(MetadataReaders, TheFormatWordChoosesTheReaderByteForByte) {
  struct Case {
    std::string_view format;
    ReaderChoice want;
  } cases[] = {
      {"epub", &read_epub_metadata},
      {"fb2", &read_fictionbook_metadata},
      {"cbz", &read_comic_metadata},
      {"mobi", &read_mobi_metadata},
      {"azw3", &read_mobi_metadata},
      {"pdf", &empty_book_metadata},
      {"txt", NoReaderNeeded{}},
      {"html", NoReaderNeeded{}},
      {"EPUB", NoReader{}},
      {" epub", NoReader{}},
      {"azw", NoReader{}},
      {"prc", NoReader{}},
      {"kf8", NoReader{}},
      {"fbz", NoReader{}},
      {"cbr", NoReader{}},
      {"htm", NoReader{}},
      {"xhtml", NoReader{}},
      {"text", NoReader{}},
      {"", NoReader{}},
  };
  for (const auto& c : cases) EXPECT_EQ(metadata_reader_for_format(c.format), c.want) << c.format;
}

// The path does not exist, so any attempt to open it would show up as an error instead of an empty
// success.
TEST(MetadataReaders, TheEmptyReaderSucceedsWithNothingWithoutTouchingTheFile) {
  const auto metadata = empty_book_metadata("/nonexistent/book.pdf");
  ASSERT_TRUE(metadata);
  EXPECT_FALSE(metadata->title || metadata->author || metadata->cover);
}

TEST(MetadataReaders, EachReaderReadsARealFileOfItsFormat) {
  desktop::testing::TempDir dir;
  const std::string cover = jpeg_file(600, 900);
  write_file_atomic(dir.path() / "cover.jpg", std::string_view(cover));
  const std::string script = std::string(QM_TEST_SOURCE_DIR) + "/support/make_pandoc_books.sh";
  ASSERT_EQ(std::system(fmt::format("'{}' '{}' '{}' && cd '{}' && zip -q book.fb2.zip book.fb2", script,
                                    dir.path().string(), (dir.path() / "cover.jpg").string(), dir.path().string())
                            .c_str()),
            0);
  // The second page is stored first, yet the expected cover is page1.jpg, so the order of storage
  // must not decide.
  testing_support::write_zip(dir.path() / "comic.cbz", {{"page2.jpg", jpeg_file(100, 100)}, {"page1.jpg", cover}});
  for (const auto& [name, version] : {std::pair{"book.mobi", 6u}, std::pair{"book.azw3", 8u}}) {
    // Record 0 is the header and record 1 the JPEG. The cover offset 0 in EXTH record 201, added
    // to first_image_index 1, gives record 1. The title comes from full_name and the author from
    // EXTH record 100.
    const std::string file = testing_support::palmdb_file(
        {testing_support::mobi_header_record({.file_version = version, .full_name = "The Quiet Harbour",
                                              .first_image_index = 1,
                                              .exth = std::vector<testing_support::ExthRecord>{
                                                  {100, "Ada Lovelace"}, {201, testing_support::exth_number(0)}}}),
         cover});
    write_file_atomic(dir.path() / name, std::string_view(file));
  }

  // A row with titled false, the comic, must give neither title nor author but still a cover.
  struct Case {
    std::string_view format, file;
    bool titled;
  } cases[] = {
      {"epub", "book-epub2.epub", true}, {"epub", "book-epub3.epub", true}, {"fb2", "book.fb2", true},
      {"fb2", "book.fb2.zip", true},     {"cbz", "comic.cbz", false},       {"mobi", "book.mobi", true},
      {"azw3", "book.azw3", true},
  };
  for (const auto& c : cases) {
    const auto choice = metadata_reader_for_format(c.format);
    // Fatal, because std::get on the next line throws when the choice holds something other than a
    // reader.
    ASSERT_TRUE(std::holds_alternative<MetadataReader>(choice)) << c.format;
    const auto metadata = std::get<MetadataReader>(choice)(dir.path() / c.file);
    ASSERT_TRUE(metadata) << c.file << ": " << metadata.error();
    EXPECT_EQ(metadata->title, c.titled ? std::optional<std::string>("The Quiet Harbour") : std::nullopt) << c.file;
    EXPECT_EQ(metadata->author, c.titled ? std::optional<std::string>("Ada Lovelace") : std::nullopt) << c.file;
    ASSERT_TRUE(metadata->cover) << c.file;
    EXPECT_EQ(metadata->cover->mime, "image/jpeg") << c.file;
    EXPECT_EQ(std::string(metadata->cover->bytes.begin(), metadata->cover->bytes.end()), cover) << c.file;
  }
}

}  // namespace
}  // namespace qm::metadata
