// The log excerpts of the diagnostics: newest file first within the shared budget, the name pattern,
// replacement of invalid UTF-8, and a missing directory.
#include "shell/log_excerpts.h"

#include <gtest/gtest.h>

#include <sys/time.h>

#include <fstream>

#include "support/temp_dir.h"

namespace qm::shell {
namespace {

namespace fs = std::filesystem;
using testing_support::TempDir;

// Binary mode and a plain stream keep the bytes exactly as given, which the cases need for their
// exact sizes and for content that is not valid UTF-8.
void write_file(const fs::path& p, const std::string& bytes) {
  std::ofstream out(p, std::ios::binary);
  out << bytes;
}

// Sets the access and the modification time to the same whole second. A failed ASSERT here leaves
// only this helper; the calling test goes on with the failure recorded.
void set_mtime(const fs::path& p, std::int64_t seconds) {
  struct timeval times[2] = {{seconds, 0}, {seconds, 0}};
  ASSERT_EQ(::utimes(p.c_str(), times), 0);
}

TEST(LogExcerpts, NewestFirstWithinTheBudget) {
  TempDir dir;
  write_file(dir.path() / "quiremark.log", std::string(200000, 'a'));
  // 99,999 letters and a line end make 100,000 bytes. The line end marks the tail, so the excerpt
  // shows which end of the file was kept.
  write_file(dir.path() / "quiremark_2026-03-01_09-15-02.log", std::string(99999, 'b').append(1, '\n'));
  write_file(dir.path() / "quiremark_2026-02-01_09-15-02.log", std::string(5000, 'c'));
  // Files written moments apart could share a time, so each gets its own. By name the February
  // file would come before the March one; by time it comes last.
  set_mtime(dir.path() / "quiremark.log", 1700000300);
  set_mtime(dir.path() / "quiremark_2026-03-01_09-15-02.log", 1700000200);
  set_mtime(dir.path() / "quiremark_2026-02-01_09-15-02.log", 1700000100);

  const auto excerpts = read_log_excerpts(dir.path());
  // The first file takes 200,000 bytes whole and the second the remaining 62,144. Nothing is left
  // for the third, which is left out rather than listed with an empty text.
  ASSERT_EQ(excerpts.size(), 2u);
  EXPECT_EQ(excerpts[0].name, "quiremark.log");
  EXPECT_EQ(excerpts[0].modified_ms, 1700000300000u);
  EXPECT_EQ(excerpts[0].text.size(), 200000u);
  EXPECT_FALSE(excerpts[0].truncated);
  EXPECT_EQ(excerpts[1].name, "quiremark_2026-03-01_09-15-02.log");
  EXPECT_EQ(excerpts[1].text, std::string(62143, 'b').append(1, '\n'));  // its last 62,144 bytes
  EXPECT_TRUE(excerpts[1].truncated);
}

TEST(LogExcerpts, NamePatternAndEncoding) {
  TempDir dir;
  write_file(dir.path() / "QuireMark.log", "case differs");
  write_file(dir.path() / "quiremark.txt", "other extension");
  write_file(dir.path() / "other.log", "other prefix");
  // The byte 0xFF never occurs in valid UTF-8, so it must come out as U+FFFD, three bytes in
  // UTF-8.
  write_file(dir.path() / "quiremark-extra.log", "ok \xff end");
  fs::create_directory(dir.path() / "quiremark-dir.log");  // listed, but cannot be read: skipped
  set_mtime(dir.path() / "quiremark-extra.log", 1700000000);

  const auto excerpts = read_log_excerpts(dir.path());
  ASSERT_EQ(excerpts.size(), 1u);
  EXPECT_EQ(excerpts[0].name, "quiremark-extra.log");
  EXPECT_EQ(excerpts[0].text, "ok \xEF\xBF\xBD end");
  // Compared as text, so the order of the keys and the absence of spaces count too. The fixed time
  // above makes the exact comparison possible.
  EXPECT_EQ(log_excerpts_json(excerpts),
            "[{\"name\":\"quiremark-extra.log\",\"modifiedMs\":1700000000000,\"text\":\"ok \xEF\xBF\xBD end\","
            "\"truncated\":false}]");
}

TEST(LogExcerpts, CutInsideACharacterGivesAReplacement) {
  TempDir dir;
  // "é" is two bytes; a budget cut between them leaves a lone continuation byte at the start.
  std::string content = "\xC3\xA9" + std::string(kLogExcerptBudget - 1, 'x');
  // The content is one byte over the budget: two for the first character and budget - 1 for the
  // rest. Keeping the tail drops 0xC3 and leaves 0xA9.
  write_file(dir.path() / "quiremark.log", content);
  const auto excerpts = read_log_excerpts(dir.path());
  ASSERT_EQ(excerpts.size(), 1u);
  EXPECT_TRUE(excerpts[0].truncated);
  // Replacement comes after the cut: one stray byte grows to three, so the text is two bytes
  // longer than the budget.
  EXPECT_EQ(excerpts[0].text, "\xEF\xBF\xBD" + std::string(kLogExcerptBudget - 1, 'x'));
}

TEST(LogExcerpts, MissingDirectoryGivesAnEmptyList) {
  TempDir dir;
  EXPECT_TRUE(read_log_excerpts(dir.path() / "absent").empty());
}

}  // namespace
}  // namespace qm::shell
