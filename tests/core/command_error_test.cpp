/*
 * Checks how failures become a CommandError with a code and a message. Tables feed the mapping
 * functions directly with SQLite codes, errno values and texts, and the SqliteErrors fixture then
 * provokes such failures on a real database file, so the throwing path of the sql wrapper is
 * covered too. Items quoted in messages are checked for escaping and length.
 */
#include "core/command_error.h"

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <cerrno>
#include <filesystem>
#include <fstream>

#include "core/sqlite.h"

namespace qm {
namespace {

TEST(CommandError, TextForms) {
  CommandError e = new_app_error("db/error", "x");
  EXPECT_EQ(e.display(), "[db/error] x");
  EXPECT_STREQ(e.what(), "[db/error] x");
  // The debug form escapes the quote, the line feed and the backslash. The raw string shows those
  // escapes exactly as they are printed.
  EXPECT_EQ(new_app_error("a/b", "say \"hi\"\n\\").debug(),
            R"(CommandError { code: "a/b", message: "say \"hi\"\n\\" })");
}

TEST(CommandError, Constructors) {
  EXPECT_EQ(internal_error("boom"), CommandError("internal", "boom"));
  EXPECT_EQ(new_app_error_owned("memory/not-found", "gone"), CommandError("memory/not-found", "gone"));
  // Rewrapping keeps only the inner message, set after the context and a colon. The inner code
  // fs/not-found gives way to backup/failed.
  EXPECT_EQ(rewrap_app_error("backup/failed", "reading manifest", new_app_error("fs/not-found", "missing")),
            CommandError("backup/failed", "reading manifest: missing"));
  CommandError ctx = io_error_with_context("Failed to create the import cache",
                                           std::error_code(EACCES, std::system_category()));
  EXPECT_EQ(ctx.code, "fs/permission");
  // Only the start is compared, which leaves open what follows the system's text.
  EXPECT_TRUE(ctx.message.starts_with("Failed to create the import cache: Permission denied")) << ctx.message;
  EXPECT_EQ(path_error_with_context("resolving data dir", "no home"),
            CommandError("internal", "resolving data dir: no home"));
  EXPECT_EQ(db_error_poisoned(),
            CommandError("db/error", "storage lock poisoned: poisoned lock: another task failed inside"));
}

// An item from anywhere (a peer's id, a damaged row's key) reads in a message as one line of valid UTF-8
// of bounded length, and an ordinary one as it stands.
TEST(CommandError, AnItemIsShownEscapedAndBounded) {
  const std::string long_ascii(300, 'k');
  const std::string euros = [] {
    std::string s;
    // 100 characters of three bytes make 300 bytes, past the limit, and byte 253 falls inside a
    // character.
    for (int i = 0; i < 100; ++i) s += "\xE2\x82\xAC";  // three bytes each
    return s;
  }();
  // The cut mark takes three bytes, so 253 of the 256 remain for text. The euro text stops at 252,
  // which is 84 whole characters. After 252 letters an escaped line feed would need bytes 253 and
  // 254, so it is dropped whole. The control-character row passes its length, 5, because the NUL
  // would otherwise end the string.
  const struct {
    const char* rule;
    std::string item;
    std::string shown;
  } cases[] = {
      {"an ordinary key", "bookfile:b1", "bookfile:b1"},
      {"a key with a colon, a percent and a space", "a:b%3A c", "a:b%3A c"},
      {"the quote and the backslash", "say \"hi\"\\", "say \\\"hi\\\"\\\\"},
      {"line ends and a tab", "a\nb\rc\td", "a\\nb\\rc\\td"},
      {"a NUL and other C0 controls", std::string("x\0y\x01\x1f", 5), "x\\u0000y\\u0001\\u001f"},
      {"DEL and the C1 controls", "\x7f\xC2\x85\xC2\x9f", "\\u007f\\u0085\\u009f"},
      {"bytes that are no UTF-8", "a\xFF\xC3", "a\xEF\xBF\xBD\xEF\xBF\xBD"},
      {"at most 256 bytes, cut with its mark", long_ascii, std::string(253, 'k') + "\xE2\x80\xA6"},
      {"exactly 256 bytes is not cut", std::string(256, 'k'), std::string(256, 'k')},
      {"cut on a character boundary", euros, euros.substr(0, 252) + "\xE2\x80\xA6"},
      {"never inside an escape", std::string(252, 'k') + "\n" + long_ascii, std::string(252, 'k') + "\xE2\x80\xA6"},
  };
  for (const auto& c : cases) {
    const std::string shown = item_text(c.item);
    EXPECT_EQ(shown, c.shown) << c.rule;
    EXPECT_LE(shown.size(), kMaxItemTextBytes) << c.rule;
  }
  // The error keeps its kind, and the item is added after a colon in escaped form, so the line
  // feed arrives as a backslash and an n.
  EXPECT_EQ(naming_item(CommandError::backup_incomplete("gone"), "k\n"), CommandError::backup_incomplete("gone: k\\n"));
}

// An extended SQLite code carries its primary code in the low byte: SQLITE_BUSY_SNAPSHOT is 517,
// and 517 & 0xFF is 5, SQLITE_BUSY. A full disk gets an fs code although the database reports it.
TEST(CommandError, DbErrorTable) {
  struct Case {
    std::optional<int> rc;
    const char* code;
  } cases[] = {
      {SQLITE_BUSY, "db/locked"},        {SQLITE_LOCKED, "db/locked"},
      {SQLITE_BUSY_SNAPSHOT, "db/locked"},  // extended codes count by their primary code
      {SQLITE_LOCKED_SHAREDCACHE, "db/locked"},
      {SQLITE_FULL, "fs/no-space"},      {SQLITE_CONSTRAINT_UNIQUE, "db/error"},
      {SQLITE_IOERR, "db/error"},        {std::nullopt, "db/error"},  // wrapper-made errors have no code
  };
  for (const auto& c : cases) {
    CommandError e = map_db_error({c.rc, "engine text"});
    EXPECT_EQ(e.code, c.code) << (c.rc ? *c.rc : -1);
    EXPECT_EQ(e.message, "engine text");
  }
}

TEST(CommandError, IoErrorTable) {
  struct Case {
    int err;
    const char* code;
  } cases[] = {
      {ENOSPC, "fs/no-space"}, {ENOENT, "fs/not-found"}, {EACCES, "fs/permission"},
      {EPERM, "fs/permission"}, {EPIPE, "internal"},     {EINVAL, "internal"},
  };
  for (const auto& c : cases) {
    CommandError e = map_errno(c.err);
    EXPECT_EQ(e.code, c.code) << c.err;
    // The expected text is built from the system's own message, so the test does not depend on its
    // wording. On Linux EACCES gives "Permission denied (os error 13)".
    EXPECT_EQ(e.message, std::system_category().message(c.err) + " (os error " + std::to_string(c.err) + ")");
  }
  // This code belongs to the generic category, not the system one, and must map alike. The given
  // text is used as it stands, without an error number.
  EXPECT_EQ(map_io_error(std::make_error_code(std::errc::no_such_file_or_directory), "made here"),
            CommandError("fs/not-found", "made here"));
}

TEST(CommandError, JsonAndFrameworkAreInternal) {
  EXPECT_EQ(map_json_error("trailing characters at line 1 column 3"),
            CommandError("internal", "trailing characters at line 1 column 3"));
  EXPECT_EQ(map_framework_error("window not found"), CommandError("internal", "window not found"));
}

// Real SQLite failures go through the same mapping.
class SqliteErrors : public ::testing::Test {
 protected:
  // The process id and the test name keep tests that run at the same time out of each other's
  // directory.
  std::filesystem::path dir = std::filesystem::temp_directory_path() /
                              ("qm-cmderr-" + std::to_string(::getpid()) + "-" +
                               ::testing::UnitTest::GetInstance()->current_test_info()->name());
  void SetUp() override { std::filesystem::create_directories(dir); }
  // The connections are locals of the test body, so they are closed before the directory is
  // removed.
  void TearDown() override { std::filesystem::remove_all(dir); }
  sql::Connection open() {
    auto c = sql::Connection::open((dir / "t.db").string(), SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE);
    // Waiting at most 10 ms lets the lock test fail over to its error quickly.
    sqlite3_busy_timeout(c.handle(), 10);
    return c;
  }
};

TEST_F(SqliteErrors, BusyFileIsLocked) {
  auto a = open();
  auto b = open();
  // The open exclusive transaction holds the file's lock, so the insert through b runs out its
  // wait and throws.
  a.exec("CREATE TABLE t(x); BEGIN EXCLUSIVE; INSERT INTO t VALUES (1);");
  try {
    b.exec("INSERT INTO t VALUES (2)");
    FAIL() << "expected a locked database";
  } catch (const CommandError& e) {
    EXPECT_EQ(e, CommandError("db/locked", "database is locked"));
  }
}

TEST_F(SqliteErrors, TableLockedInsideOneConnection) {
  auto a = open();
  a.exec("CREATE TABLE t(x); INSERT INTO t VALUES (1), (2);");
  auto reading = a.prepare("SELECT x FROM t");
  // One of two rows has been read, so the statement is still active and the same connection cannot
  // drop the table. This is SQLITE_LOCKED, where two connections give SQLITE_BUSY.
  ASSERT_TRUE(reading.step());
  try {
    a.exec("DROP TABLE t");
    FAIL() << "expected a locked table";
  } catch (const CommandError& e) {
    EXPECT_EQ(e.code, "db/locked");
    EXPECT_EQ(e.message, "database table is locked");
  }
}

TEST_F(SqliteErrors, ConstraintAndSyntaxAreDbError) {
  auto a = open();
  a.exec("CREATE TABLE t(x UNIQUE); INSERT INTO t VALUES (1);");
  try {
    a.prepare("INSERT INTO t VALUES (1)").run();
    FAIL();
  } catch (const CommandError& e) {
    EXPECT_EQ(e, CommandError("db/error", "UNIQUE constraint failed: t.x"));
  }
  try {
    // Bad SQL already fails in prepare, so no run() is needed.
    a.prepare("SELEC 1");
    FAIL();
  } catch (const CommandError& e) {
    EXPECT_EQ(e.code, "db/error");
    EXPECT_EQ(e.message, "near \"SELEC\": syntax error");
  }
}

TEST_F(SqliteErrors, FullDatabaseIsNoSpace) {
  auto a = open();
  // With SQLite's default page size of 4096, three pages hold 12288 bytes, far less than the blob
  // of 100000. The table is created before the limit applies.
  a.exec("CREATE TABLE t(x); PRAGMA max_page_count = 3;");
  try {
    a.exec("INSERT INTO t VALUES (zeroblob(100000))");
    FAIL();
  } catch (const CommandError& e) {
    EXPECT_EQ(e, CommandError("fs/no-space", "database or disk is full"));
  }
}

}  // namespace
}  // namespace qm
