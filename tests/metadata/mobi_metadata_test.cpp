// The MOBI reader on PalmDB files built byte by byte: container failures, header and EXTH rules, the KF8
// header of a joint file, and the cover through the cover offset or the bounded scan of image records.
#include "metadata/mobi_metadata.h"

#include <fcntl.h>
#include <gtest/gtest.h>

#include "core/files.h"
#include "core/utf8.h"
#include "metadata/metadata_text.h"
#include "support/temp_dir.h"
#include "support/palmdb_writer.h"
#include "support/image_files.h"
#include "support/test_support.h"

namespace qm::metadata {
namespace {


using testing_support::exth_number;
using testing_support::ExthRecord;
using testing_support::kNoRecord;
using testing_support::mobi_header_record;
using testing_support::MobiHeaderRecord;
using testing_support::palmdb_file;
using testing_support::jpeg_file;
using testing_support::png_file;

using testing_support::bytes_text;

class MobiMetadataTest : public ::testing::Test {
 protected:
  MetadataResult read(const std::string& content) {
    const auto path = dir_.path() / fmt::format("book{}.mobi", ++count_);
    write_file_atomic(path, std::string_view(content));
    return read_mobi_metadata(path);
  }
  // A file whose record 0 is `header` and whose records 1.. are `others`.
  MetadataResult read_book(const MobiHeaderRecord& header, std::vector<std::string> others = {}) {
    others.insert(others.begin(), mobi_header_record(header));
    return read(palmdb_file(others));
  }
  const std::filesystem::path& dir() const { return dir_.path(); }

 private:
  desktop::testing::TempDir dir_;
  int count_ = 0;
};

// A record of `size` bytes with `identifier` at offset 16.
std::string record_with_identifier(std::string_view identifier, std::size_t size) {
  std::string record(size, '\0');
  record.replace(16, identifier.size(), identifier);
  return record;
}

std::string be16(std::uint16_t v) { return {static_cast<char>(v >> 8), static_cast<char>(v & 0xFF)}; }

TEST_F(MobiMetadataTest, ContainerAndHeaderFailures) {
  const std::string header76(76, '\0');
  struct Case {
    std::string_view rule;
    std::string file;
    std::string error;
  } cases[] = {
      {"77 bytes", std::string(77, '\0'), "File is too short to be a PalmDB book"},
      {"no records", header76 + be16(0), "PalmDB container holds no records"},
      {"record list cut short", header76 + be16(3) + std::string(20, '\0'), "PalmDB record list is truncated"},
      {"a PalmDOC text without MOBI", palmdb_file({record_with_identifier("TEXt", 220)}),
       "Missing MOBI header"},
      {"record 0 shorter than 20 bytes", palmdb_file({std::string(19, '\0')}), "Missing MOBI header"},
      {"22 bytes with MOBI at 16", palmdb_file({record_with_identifier("MOBI", 22)}), "Truncated MOBI header"},
  };
  for (const auto& c : cases) EXPECT_EQ(read(c.file).error(), c.error) << c.rule;
  EXPECT_EQ(read_mobi_metadata(dir() / "absent.mobi").error(),
            "Failed to open " + (dir() / "absent.mobi").string() + ": No such file or directory (os error 2)");
}

TEST_F(MobiMetadataTest, TitleAndAuthorAreBoundedAtACharacterBoundary) {
  // EXTH texts of 100,000 bytes (both within record 0's limit): cut to the bound at a character
  // boundary; the full name likewise.
  std::string long_text;
  while (long_text.size() < 100'000) long_text += "Caf\xC3\xA9 ";
  const auto bounded = [](const std::optional<std::string>& text) {
    return text && text->size() <= kMaxMetadataTextBytes && text->size() > kMaxMetadataTextBytes - 8 &&
           text->starts_with("Caf\xC3\xA9 Caf") && !first_invalid_utf8(*text) && !text->ends_with(" ");
  };
  const auto from_exth = read_book({.exth = std::vector<ExthRecord>{{100, long_text}, {503, long_text}}});
  ASSERT_TRUE(from_exth) << from_exth.error();
  EXPECT_TRUE(bounded(from_exth->title));
  EXPECT_TRUE(bounded(from_exth->author));
  const auto from_name = read_book({.full_name = long_text});
  ASSERT_TRUE(from_name) << from_name.error();
  EXPECT_TRUE(bounded(from_name->title));
}

TEST_F(MobiMetadataTest, AShortRecordZeroStillGivesItsFullName) {
  std::string r(100, '\0');
  r.replace(16, 4, "MOBI");
  r[23] = static_cast<char>(232);   // header length
  r[30] = static_cast<char>(0xFD);  // 65001
  r[31] = static_cast<char>(0xE9);
  r[87] = 92;  // full name offset
  r[91] = 8;   // full name length
  r.replace(92, 8, "Short Ok");
  const auto metadata = read(palmdb_file({r}));
  ASSERT_TRUE(metadata) << metadata.error();
  EXPECT_EQ(metadata->title, "Short Ok");
  EXPECT_FALSE(metadata->cover);
  r[91] = 9;  // the full name would run past the record's end
  EXPECT_EQ(read(palmdb_file({r})).value().title, std::nullopt);
}

TEST_F(MobiMetadataTest, TitleAndAuthorFromFullNameAndExth) {
  struct Case {
    std::string_view rule;
    MobiHeaderRecord header;
    std::optional<std::string> title, author;
  } cases[] = {
      {"full name white space collapsed", {.full_name = "  Two\r\nWords   End"}, "Two Words End", std::nullopt},
      {"a blank full name gives no title", {.full_name = "   "}, std::nullopt, std::nullopt},
      {"EXTH 503 replaces a blank full name",
       {.full_name = " ", .exth = std::vector<ExthRecord>{{503, "Updated"}}}, "Updated", std::nullopt},
      {"entities stay in the full name but not in EXTH",
       {.full_name = "Tom &amp; Jerry", .exth = std::vector<ExthRecord>{{100, "Smith &amp; Sons"}}}, "Tom &amp; Jerry",
       "Smith & Sons"},
      {"entities in EXTH 503", {.exth = std::vector<ExthRecord>{{503, "Tom &amp; Jerry"}}}, "Tom & Jerry", std::nullopt},
      {"a blank EXTH 503 leaves no title", {.full_name = "Valid", .exth = std::vector<ExthRecord>{{503, "   "}}},
       std::nullopt, std::nullopt},
      {"the last EXTH 503 wins",
       {.exth = std::vector<ExthRecord>{{503, "One"}, {503, "Two"}}}, "Two", std::nullopt},
      {"the first non-blank EXTH 100 is the author",
       {.exth = std::vector<ExthRecord>{{100, "  "}, {100, "Second"}, {100, "Third"}}}, "A Title", "Second"},
      {"windows-1252 text", {.encoding = 1252, .full_name = "Caf\xE9 \x93Noir\x94", .exth = std::vector<ExthRecord>{{100, "Ren\xE9\x81"}}},
       "Caf\xC3\xA9 \xE2\x80\x9CNoir\xE2\x80\x9D", "Ren\xC3\xA9\xEF\xBF\xBD"},
      {"utf-8 with a bad byte", {.full_name = "Na\xEFve"}, "Na\xEF\xBF\xBDve", std::nullopt},
      {"an unflagged EXTH is not read", {.exth = std::nullopt}, "A Title", std::nullopt},
  };
  for (const auto& c : cases) {
    const auto metadata = read_book(c.header);
    ASSERT_TRUE(metadata) << c.rule << ": " << metadata.error();
    EXPECT_EQ(metadata->title, c.title) << c.rule;
    EXPECT_EQ(metadata->author, c.author) << c.rule;
  }
}

TEST_F(MobiMetadataTest, AMalformedExthKeepsWhatCameBefore) {
  std::string record = mobi_header_record({.full_name = "Name", .exth = std::vector<ExthRecord>{{100, "Kept"}, {503, "Lost"}}});
  // The second EXTH record's size (at E + 12 + 12 + 4) becomes 4, below the 8 bytes of its own header.
  const std::size_t second = 16 + 232 + 12 + 8 + 4;
  record.replace(second + 4, 4, std::string("\0\0\0\x04", 4));
  const auto metadata = read(palmdb_file({record}));
  ASSERT_TRUE(metadata) << metadata.error();
  EXPECT_EQ(metadata->author, "Kept");
  EXPECT_EQ(metadata->title, "Name");
}

TEST_F(MobiMetadataTest, TheCoverComesThroughTheCoverOffsetOrTheScan) {
  const std::string jpeg = jpeg_file(600, 800);
  const std::string small = png_file(64, 64);
  {
    // Cover offset 0xFFFFFFFF with thumbnail offset 2: record F + 2.
    const auto metadata = read_book({.first_image_index = 1, .exth = std::vector<ExthRecord>{{201, exth_number(kNoRecord)}, {202, exth_number(2)}}},
                                    {"text", jpeg_file(300, 300), small});
    ASSERT_TRUE(metadata) << metadata.error();
    ASSERT_TRUE(metadata->cover);
    EXPECT_EQ(bytes_text(metadata->cover->bytes), small);
  }
  {
    // The offset reaches a record that is no image: the scan from F passes over the 64-pixel image.
    const auto metadata = read_book({.first_image_index = 1, .exth = std::vector<ExthRecord>{{201, exth_number(0)}}},
                                    {"plain text record", small, jpeg});
    ASSERT_TRUE(metadata->cover);
    EXPECT_EQ(bytes_text(metadata->cover->bytes), jpeg);
    EXPECT_EQ(metadata->cover->mime, "image/jpeg");
  }
  {
    // A short EXTH 201 clears the offset; no first image means no cover at all.
    const auto metadata = read_book({.exth = std::vector<ExthRecord>{{201, exth_number(1)}}}, {jpeg});
    EXPECT_FALSE(metadata->cover);
  }
}

TEST_F(MobiMetadataTest, TheScanPassesOverStripsByTheirHeaders) {
  // Records 1 to 47 are strips of 134,217,728 × 1 pixels, a kilobyte each as RLE8 bitmaps; record 48
  // is the cover. The candidate test reads each strip's header only (decoding them whole took a
  // minute and 512 MiB a strip).
  const auto strip_bytes = covers::testing::encode_bmp_rle8(134'217'728, 1, {0, 1}, {{1, 2, 3, 255}});
  const std::string strip(strip_bytes.begin(), strip_bytes.end());
  std::vector<std::string> records(47, strip);
  const std::string jpeg = jpeg_file(600, 800);
  records.push_back(jpeg);
  const auto metadata = read_book({.first_image_index = 1}, records);
  ASSERT_TRUE(metadata) << metadata.error();
  ASSERT_TRUE(metadata->cover);
  EXPECT_EQ(bytes_text(metadata->cover->bytes), jpeg);
}

TEST_F(MobiMetadataTest, TheScanLooksFromTheFirstImageAtMost48Records) {
  const std::string jpeg = jpeg_file(600, 800);
  auto records_with_image_at = [&](std::size_t count, std::size_t image) {
    std::vector<std::string> others(count - 1, "filler");
    others[image - 1] = jpeg;
    return others;
  };
  struct Case {
    std::string_view rule;
    std::uint32_t first_image;
    std::size_t records, image_at;
    bool found;
  } cases[] = {
      {"F = 10 of 30: record 29 is looked at", 10, 30, 29, true},
      {"F = 10 of 30: record 9 is not", 10, 30, 9, false},
      {"F = 1: record 48 is the last looked at", 1, 60, 48, true},
      {"F = 1: record 49 is beyond the budget", 1, 60, 49, false},
  };
  for (const auto& c : cases) {
    const auto metadata = read_book({.first_image_index = c.first_image}, records_with_image_at(c.records, c.image_at));
    ASSERT_TRUE(metadata) << c.rule << ": " << metadata.error();
    EXPECT_EQ(metadata->cover.has_value(), c.found) << c.rule;
  }
}

TEST_F(MobiMetadataTest, AKf8HeaderTakesOverTitleAuthorAndCoverOffset) {
  const std::string jpeg = jpeg_file(600, 800);
  const std::string other = jpeg_file(500, 700);
  std::vector<std::string> records(251, "filler");
  // Record 0 points at the images from record 1 and names record 250 as the KF8 header.
  records[0] = mobi_header_record({.full_name = "Old", .first_image_index = 1,
                                   .exth = std::vector<ExthRecord>{{100, "Old Author"}, {121, exth_number(250)}, {201, exth_number(0)}}});
  records[1] = other;
  records[3] = jpeg;
  records[250] = mobi_header_record({.file_version = 8, .full_name = "New", .first_image_index = 200,
                                     .exth = std::vector<ExthRecord>{{100, "New Author"}, {201, exth_number(2)}}});
  auto metadata = read(palmdb_file(records));
  ASSERT_TRUE(metadata) << metadata.error();
  EXPECT_EQ(metadata->title, "New");
  EXPECT_EQ(metadata->author, "New Author");
  EXPECT_EQ(bytes_text(metadata->cover->bytes), jpeg);  // record 1 + 2: F from record 0, offset from KF8

  records[250] = "not a header";
  metadata = read(palmdb_file(records));
  EXPECT_EQ(metadata->title, "Old");
  EXPECT_EQ(bytes_text(metadata->cover->bytes), other);

  records.resize(200);  // record 250 out of range
  metadata = read(palmdb_file(records));
  EXPECT_EQ(metadata->author, "Old Author");
  // Version 8 and later never look for a KF8 header.
  records[0] = mobi_header_record({.file_version = 8, .full_name = "Eight", .exth = std::vector<ExthRecord>{{121, exth_number(1)}}});
  records[1] = mobi_header_record({.full_name = "Other"});
  EXPECT_EQ(read(palmdb_file(records)).value().title, "Eight");
}

TEST_F(MobiMetadataTest, ARecordStartingAfterTheNextOneReadsAsEmpty) {
  const std::string jpeg = jpeg_file(600, 800);
  std::string file = palmdb_file({mobi_header_record({.first_image_index = 1}), jpeg, "tail"});
  // Record 1 now starts beyond record 2's start: it is empty, so no image is found.
  const std::size_t entry1 = 78 + 8;
  const std::uint32_t past = static_cast<std::uint32_t>(file.size() - 2);
  for (int i = 0; i < 4; ++i) file[entry1 + i] = static_cast<char>((past >> (24 - 8 * i)) & 0xFF);
  const auto metadata = read(file);
  ASSERT_TRUE(metadata) << metadata.error();
  EXPECT_FALSE(metadata->cover);
}

TEST_F(MobiMetadataTest, AFileCutAfterItsHeaderRecordStillGivesTitleAndAuthor) {
  const std::string jpeg = jpeg_file(600, 800);
  const std::string whole = palmdb_file({mobi_header_record({.full_name = "Cut", .first_image_index = 1,
                                                             .exth = std::vector<ExthRecord>{{100, "Ada"}}}),
                                         jpeg, jpeg});
  // The two image records now lie beyond the end of the file: reading them fails, which only costs the cover.
  const std::size_t image_start = whole.size() - 2 * jpeg.size();
  const auto metadata = read(whole.substr(0, image_start + 100));
  ASSERT_TRUE(metadata) << metadata.error();
  EXPECT_EQ(metadata->title, "Cut");
  EXPECT_EQ(metadata->author, "Ada");
  EXPECT_FALSE(metadata->cover);
  // Cut inside record 0: the record list says it runs on, and reading it is the reader's failure.
  EXPECT_EQ(read(whole.substr(0, 78 + 3 * 8 + 2 + 10)).error(), "unexpected end of file");
}

TEST(PalmDbRecords, OutOfRangeAndCutAtTheLimit) {
  desktop::testing::TempDir dir;
  const auto path = dir.path() / "r.pdb";
  write_file_atomic(path, std::string_view(palmdb_file({mobi_header_record({}), "0123456789"})));
  PalmDbBook book;
  book.file = UniqueFd(::open(path.c_str(), O_RDONLY));
  book.length = std::filesystem::file_size(path);
  book.records = {{0, 0}, {book.length - 10, book.length}};
  EXPECT_EQ(read_palmdb_record(book, 2, 100).error(), "PalmDB record 2 is out of range");
  EXPECT_EQ(bytes_text(read_palmdb_record(book, 1, 4).value()), "0123");
  book.records[1] = {book.length + 10, book.length + 20};
  EXPECT_FALSE(read_palmdb_record(book, 1, 100));
}

}  // namespace
}  // namespace qm::metadata
