/*
 * Runs parse_process_stat over a table of well-formed and malformed stat lines, then checks
 * read_process_stat against the running test process, whose parent and state are known.
 */
#include "core/process_stat.h"

#include <gtest/gtest.h>
#include <unistd.h>

namespace qm {
namespace {

// The fields are counted after the name's last ')', whatever the name holds; a line cut short, or one
// without its name, is no stat line.
TEST(ProcessStatTest, FieldsAreCountedAfterTheNamesLastParenthesis) {
  // What follows the parent's id in a stat line. The start time, 987654, is the eighteenth number
  // here and so field 22 of the whole line; a parser that miscounts by one gets 0 or 1000 instead.
  const std::string tail = " 1 1 0 -1 4194560 100 0 0 0 3 4 0 0 20 0 1 0 987654 1000 100 18446744073709551615";
  struct Case {
    std::string text;
    std::optional<ProcessStat> want;
  };
  const Case cases[] = {
      {"1234 (quiremark) S 77" + tail + "\n", ProcessStat{"quiremark", 'S', 77, 987654}},
      {"1234 (a) (b) c) Z 77" + tail, ProcessStat{"a) (b) c", 'Z', 77, 987654}},
      {"1234 (two words) R 1" + tail, ProcessStat{"two words", 'R', 1, 987654}},
      {"1234 () S 77" + tail, ProcessStat{"", 'S', 77, 987654}},
      {"1234 (quiremark) S 77 1 1 0", std::nullopt},
      {"1234 quiremark S 77" + tail, std::nullopt},
      {"1234 (quiremark) SS 77" + tail, std::nullopt},
      {"1234 (quiremark) S x" + tail, std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    const auto got = parse_process_stat(c.text);
    ASSERT_EQ(got.has_value(), c.want.has_value());
    if (!got) continue;
    EXPECT_EQ(got->name, c.want->name);
    EXPECT_EQ(got->state, c.want->state);
    EXPECT_EQ(got->parent, c.want->parent);
    EXPECT_EQ(got->start, c.want->start);
  }
  // Starts at a value other than 0, so that the check below proves the call set it.
  int error = -1;
  const auto mine = read_process_stat(::getpid(), error);
  ASSERT_TRUE(mine.has_value());
  EXPECT_EQ(error, 0);
  EXPECT_EQ(mine->parent, ::getppid());
  // The process is reading its own entry, so it is running at that moment.
  EXPECT_EQ(mine->state, 'R');
}

}  // namespace
}  // namespace qm
