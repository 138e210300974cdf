// The file-system read encodings: byte counts after file reads, marker bytes after lines, and the two
// readers they come from.
#include "shell/plugins/fs_reads.h"

#include <gtest/gtest.h>

#include <fstream>

#include "support/shell_test_support.h"

namespace qm::shell {
namespace {

using testing::TempDir;

// The unnamed stream is destroyed at the end of its statement, which flushes and closes the file
// before the path is returned, so a reader opening it sees all the content. Binary mode keeps
// carriage returns and line feeds as given.
std::filesystem::path write(const TempDir& dir, const std::string& name, const std::string& content) {
  const auto p = dir.path() / name;
  std::ofstream(p, std::ios::binary) << content;
  return p;
}

TEST(FsReadEncodings, ReadsEndWithTheirCountAndLinesWithAMarker) {
  // An empty read still carries its count, so the result is eight zero bytes and not an empty
  // buffer.
  EXPECT_EQ(encode_file_read({}), Bytes(8, 0));
  EXPECT_EQ(encode_file_read({65, 66}), (Bytes{65, 66, 0, 0, 0, 0, 0, 0, 0, 2}));
  // 0x1234 is 4660 bytes, a count that needs two bytes, so the check shows the high byte 0x12
  // coming before 0x34.
  Bytes big(0x1234, 7);
  const Bytes enc = encode_file_read(big);
  EXPECT_EQ(Bytes(enc.end() - 8, enc.end()), (Bytes{0, 0, 0, 0, 0, 0, 0x12, 0x34}));
  EXPECT_EQ(encode_text_line(Bytes{104, 105}), (Bytes{104, 105, 0}));
  // An empty line and the absence of a line differ only in the marker: 0 closes a line, 1 alone
  // means there was none.
  EXPECT_EQ(encode_text_line(Bytes{}), (Bytes{0}));
  EXPECT_EQ(encode_text_line(std::nullopt), (Bytes{1}));
}

TEST(FsReaders, AFileHandleReadsToTheEnd) {
  TempDir dir;
  auto handle = FileHandle::open_read(write(dir, "f.bin", "hello world"));
  // The handle keeps its position: of 11 bytes the first read takes 5, the next gets the 6 left
  // although 100 were asked, and at the end a read is empty, not an error.
  EXPECT_EQ(handle->read(5), (Bytes{'h', 'e', 'l', 'l', 'o'}));
  EXPECT_EQ(handle->read(100).size(), 6u);
  EXPECT_EQ(handle->read(4), Bytes{});
  try {
    FileHandle::open_read(dir.path() / "missing");
    FAIL() << "expected a failure";
  } catch (const CommandError& e) {
    EXPECT_EQ(e.code, "fs/not-found");
  }
}

TEST(FsReaders, LinesEndAtLineFeedsWithoutTheirCarriageReturn) {
  TempDir dir;
  struct Case {
    std::string content;
    std::vector<std::string> lines;
  } cases[] = {
      {"a\r\nb\n\nc", {"a", "b", "", "c"}},
      {"one\n", {"one"}},
      {"", {}},
      {"\n", {""}},
      {"x\ry\n", {"x\ry"}},
  };
  int n = 0;
  for (const auto& c : cases) {
    auto reader = LineReader::open(write(dir, "l" + std::to_string(n++), c.content));
    std::vector<std::string> got;
    while (auto line = reader->next()) got.emplace_back(line->begin(), line->end());
    EXPECT_EQ(got, c.lines) << c.content;
    // The loop above already met the end once; asking again must give the same answer.
    EXPECT_EQ(reader->next(), std::nullopt);
  }
  // Lines across the reader's buffer boundary.
  std::string long_text;
  // The text comes to 208,890 bytes, and since the lines grow from 7 to 11 bytes, breaks do not
  // fall at a fixed stride.
  for (int i = 0; i < 20000; ++i) long_text += "line " + std::to_string(i) + "\n";
  auto reader = LineReader::open(write(dir, "long", long_text));
  int count = 0;
  while (auto line = reader->next()) {
    // Each line names its own index, so a split, lost or repeated line fails at the first place it
    // happens.
    ASSERT_EQ(std::string(line->begin(), line->end()), "line " + std::to_string(count));
    ++count;
  }
  EXPECT_EQ(count, 20000);
}

}  // namespace
}  // namespace qm::shell
