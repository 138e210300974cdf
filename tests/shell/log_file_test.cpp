// The log file: the line format, the size cap with its rotation names, the ".bak" move, the number of
// earlier files kept, and the levels per target.
#include "shell/log_file.h"

#include <gtest/gtest.h>

#include <fstream>
#include <regex>

#include "core/files.h"
#include "shell/log_setup.h"
#include "support/shell_test_support.h"

namespace qm::shell {
namespace {

namespace fs = std::filesystem;

// Builds a record at level Warn. The default time is read at each call; tests that depend on the
// rotation name pass a fixed one.
log::Record record(std::string message, std::chrono::system_clock::time_point when = std::chrono::system_clock::now(),
                   std::string target = "quire_mark_desktop_lib") {
  return log::Record{log::Level::Warn, std::move(target), std::move(message), when};
}

// A directory iterator gives entries in no set order, so the names are sorted before they are
// compared.
std::vector<std::string> names_in(const fs::path& dir) {
  std::vector<std::string> out;
  for (const auto& e : fs::directory_iterator(dir)) out.push_back(e.path().filename().string());
  std::sort(out.begin(), out.end());
  return out;
}

TEST(LogFile, WritesTheLineFormatIntoQuiremarkLog) {
  testing::TempDir dir;
  LogFile file(dir.path() / "logs");
  file.write(record("hello"));
  const std::string text = read_file(dir.path() / "logs" / "quiremark.log");
  // regex_match must cover the whole text, so this also proves that the file holds exactly one
  // line and that it ends in a line end. Date and time are matched by shape only, since the record
  // carries the current time.
  EXPECT_TRUE(std::regex_match(
      text, std::regex(R"(\[\d{4}-\d{2}-\d{2}\]\[\d{2}:\d{2}:\d{2}\]\[WARN\]\[quire_mark_desktop_lib\] hello\n)")))
      << text;
  // None of the three folders exists yet, so the log file has to create the whole chain. The loop
  // below checks that the parents it made, not just the last folder, are open to the owner alone
  // (0700).
  LogFile nested(dir.path() / "state" / "com.quiremark.app" / "logs");
  nested.write(record("nested"));
  for (const fs::path& p : {dir.path() / "logs", dir.path() / "state", dir.path() / "state" / "com.quiremark.app"}) {
    EXPECT_EQ(fs::status(p).permissions() & fs::perms::all, fs::perms::owner_all) << p;
  }
}

TEST(LogFile, RotatesBeforeARecordWouldPassTheCap) {
  testing::TempDir dir;
  // A line is the 53-byte prefix, the message and a line end: two lines of 40-byte messages fit in 200.
  LogFile file(dir.path(), "quiremark", 200, 4);
  const auto t0 = std::chrono::system_clock::from_time_t(1'700'000'000);
  // Each line takes 53 + 40 + 1 = 94 bytes. Two make 188, within the cap of 200; a third would
  // make 282, so the file is moved away before that record is written.
  file.write(record(std::string(40, 'a'), t0));
  file.write(record(std::string(40, 'b'), t0));
  EXPECT_EQ(names_in(dir.path()), std::vector<std::string>{"quiremark.log"});
  file.write(record(std::string(40, 'c'), t0));

  // The expected name is built in local time, so the test holds in any time zone. It comes from
  // the time of the records, which lies in the past, and not from the clock at the moment of the
  // move.
  std::tm tm{};
  const std::time_t tt = std::chrono::system_clock::to_time_t(t0);
  localtime_r(&tt, &tm);
  char stamp[32];
  std::strftime(stamp, sizeof stamp, "%Y-%m-%d_%H-%M-%S", &tm);
  const std::string moved = std::string("quiremark_") + stamp + ".log";
  EXPECT_EQ(names_in(dir.path()), (std::vector<std::string>{"quiremark.log", moved}));
  EXPECT_NE(read_file(dir.path() / "quiremark.log").find(std::string(40, 'c')), std::string::npos);
  EXPECT_NE(read_file(dir.path() / moved).find(std::string(40, 'b')), std::string::npos);

  // A second move within the same second first moves the earlier file to "<name>.bak".
  file.write(record(std::string(40, 'd'), t0));
  // The file holds the lines of c and d by now, 188 bytes again, so this record causes the second
  // move. The same record time gives the same name, which is already taken.
  file.write(record(std::string(40, 'e'), t0));
  EXPECT_EQ(names_in(dir.path()), (std::vector<std::string>{"quiremark.log", moved, moved + ".bak"}));
  // The ".bak" file is the first one moved, with a and b. Moving onto the taken name without this
  // step would have lost those lines.
  EXPECT_NE(read_file(dir.path() / (moved + ".bak")).find(std::string(40, 'b')), std::string::npos);
}

TEST(LogFile, KeepsAtMostFourEarlierFiles) {
  testing::TempDir dir;
  for (const char* old : {"quiremark_2020-01-01_00-00-00.log", "quiremark_2020-01-02_00-00-00.log",
                          "quiremark_2020-01-03_00-00-00.log", "quiremark_2020-01-04_00-00-00.log"}) {
    write_file_atomic(dir.path() / old, std::string_view("old\n"));
  }
  // With a cap of 100 one line of 94 bytes fits and a second does not, so two records are enough
  // for one rotation.
  LogFile file(dir.path(), "quiremark", 100, 4);
  const auto t0 = std::chrono::system_clock::from_time_t(1'700'000'000);
  file.write(record(std::string(40, 'a'), t0));
  file.write(record(std::string(40, 'b'), t0));  // rotates: the oldest goes first
  const auto names = names_in(dir.path());
  // Five names are the current file, the one just moved and three of the four old ones. The limit
  // of 4 counts earlier files only.
  EXPECT_EQ(names.size(), 5u);
  EXPECT_EQ(std::count(names.begin(), names.end(), "quiremark_2020-01-01_00-00-00.log"), 0);
  EXPECT_EQ(std::count(names.begin(), names.end(), "quiremark_2020-01-02_00-00-00.log"), 1);
}

TEST(TargetLevels, LongestMatchingNameDecides) {
  const TargetLevels levels(log::Level::Info, {{"http_client", log::Level::Warn},
                                               {"http_client::pool", log::Level::Debug},
                                               {"updater", log::Level::Info}});
  struct Case {
    log::Level level;
    const char* target;
    bool allowed;
  } cases[] = {
      {log::Level::Info, "quire_mark_desktop_lib", true},            // the default
      {log::Level::Debug, "quire_mark_desktop_lib", false},
      {log::Level::Info, "http_client", false},                      // the name itself
      {log::Level::Warn, "http_client", true},
      {log::Level::Info, "http_client::connect", false},             // name and "::"
      {log::Level::Debug, "http_client::pool::idle", true},          // the longer name wins
      {log::Level::Info, "http_clientele", true},                    // no "::": the default
      {log::Level::Info, "updater", true},
  };
  // For example, "http_client::pool::idle" falls under both "http_client" (Warn) and
  // "http_client::pool" (Debug). The longer one decides, so a Debug record passes, though the
  // shorter name would stop it.
  for (const auto& c : cases) EXPECT_EQ(levels.allows(c.level, c.target), c.allowed) << c.target;

  // The table the program itself uses: the HTTP client's Info records are dropped while its
  // warnings pass, and TLS is kept from Info as well. The updater and the program's own modules
  // still log at Info.
  const TargetLevels app = TargetLevels::application();
  EXPECT_FALSE(app.allows(log::Level::Info, log_targets::kHttpClient));
  EXPECT_TRUE(app.allows(log::Level::Warn, log_targets::kHttpClient));
  EXPECT_FALSE(app.allows(log::Level::Info, log_targets::kTls));
  EXPECT_TRUE(app.allows(log::Level::Info, log_targets::kUpdater));
  EXPECT_TRUE(app.allows(log::Level::Info, "quire_mark_desktop_lib::storage::execution"));
}

}  // namespace
}  // namespace qm::shell
