// The background recovery of every start over a real database: what it finishes when all goes well
// (nothing logged), and that each failing step is logged on its own while the next step still runs.
#include "commands/startup_recovery.h"

#include <gtest/gtest.h>

#include <fmt/format.h>

#include "commands/projection_commands.h"
#include "core/log.h"
#include "db/query.h"
#include "events/projection_state.h"
#include "import/import_session.h"
#include "support/plugin_trees.h"
#include "support/storage_test_app.h"

namespace qm::commands {
namespace {

struct StartupRecovery : ::testing::Test, shell::testing::StorageTestApp {
  StartupRecovery() { app.manage<import::ImportSession>(import::ImportSession{"this-run"}); }
  void exec(std::string_view sql) {
    db.with([&](sql::Connection& conn) { conn.exec(sql); });
  }
  std::int64_t count(std::string_view sql) {
    return db.with([&](sql::Connection& conn) {
      sql::Statement st = conn.prepare(sql);
      return db::query_row(st, {}, [](const db::Row& r) { return r.integer(0); });
    });
  }
  // The records of the recovery's own target, as "LEVEL message".
  std::vector<std::string> run() {
    std::vector<std::string> lines;
    const int sink = log::add_sink([&](const log::Record& r) {
      if (r.target == kStartupRecoveryTarget) lines.push_back(fmt::format("{} {}", log::level_name(r.level), r.message));
    });
    startup_recovery_blocking(app);
    log::remove_sink(sink);
    return lines;
  }
};

TEST_F(StartupRecovery, FinishesRemovalsAndOtherRunsImportsQuietly) {
  EXPECT_EQ(run(), std::vector<std::string>{});
  exec("INSERT INTO books (id, title, author, format, file_name, file_size, created_at, updated_at) "
       "VALUES ('gone', 'T', 'A', 'epub', 'f', 1, 't', 't'); DELETE FROM books WHERE id = 'gone';"
       "INSERT INTO book_import_cleanup VALUES ('0f8fad5b-d9cb-469f-a165-70867728950e', 'earlier-run'), "
       "('1f8fad5b-d9cb-469f-a165-70867728950e', 'this-run')");
  EXPECT_EQ(run(), std::vector<std::string>{});
  EXPECT_EQ(count("SELECT COUNT(*) FROM book_removal_cleanup"), 0);
  EXPECT_EQ(count("SELECT COUNT(*) FROM book_import_cleanup WHERE owner = 'this-run'"), 1);
  EXPECT_EQ(count("SELECT COUNT(*) FROM book_import_cleanup"), 1);
}

TEST_F(StartupRecovery, EveryFailingStepIsLoggedAndTheNextOneRuns) {
  exec("INSERT INTO books (id, title, author, format, file_name, file_size, created_at, updated_at) "
       "VALUES ('gone', 'T', 'A', 'epub', 'f', 1, 't', 't'); DELETE FROM books WHERE id = 'gone';");
  // The staged-event replay fails, so the projections stay stale for the two steps after it; the import
  // recovery cannot read its table.
  db.with([](sql::Connection& conn) { events::set_projections_stale(conn, true); });
  exec("DROP TABLE collections; DROP TABLE book_import_cleanup");
  const std::vector<std::string> lines = run();
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_TRUE(lines[0].starts_with("ERROR staged-event recovery failed: ")) << lines[0];
  EXPECT_EQ(lines[1],
            "WARN book removal recovery deferred: [library/cleanup-stale] Wait for projection recovery before "
            "releasing book files");
  EXPECT_TRUE(lines[2].starts_with("WARN interrupted import recovery deferred: [db/error] no such table: "
                                   "book_import_cleanup"))
      << lines[2];
  EXPECT_EQ(count("SELECT COUNT(*) FROM book_removal_cleanup"), 1);
}

// What earlier runs left half-written (a blob's staging file, a file created or linked under ".tmp" and
// six letters and digits and killed before its rename, a plugin's staging folder) goes; the same names
// made by this run, finalized candidates, blob files and names that only look alike stay.
TEST_F(StartupRecovery, RemovesTheStagingLeftoversOfEarlierRunsOnly) {
  namespace fs = std::filesystem;
  const fs::path data = data_dir.path();
  const fs::path blobs = data / "blobs";
  const fs::path candidates = data / "plugins" / ".candidates";
  const std::string old_staging = ".staging-0f8fad5b-d9cb-469f-a165-70867728950e";
  const std::string new_staging = ".staging-1f8fad5b-d9cb-469f-a165-70867728950e";
  const std::string candidate = "2f8fad5b-d9cb-469f-a165-70867728950e";
  using testing_support::write_text_file;
  write_text_file(blobs / "cover%3Aold.tmp", "half a cover");
  write_text_file(blobs / "bookfile%3Aold.tmp", "half a book");
  write_text_file(blobs / "cover%3Akept", "a cover");
  write_text_file(blobs / ".tmpAb3xY9", "a restored file killed before its rename");
  write_text_file(blobs / ".tmpAb3xY", "five drawn characters");
  write_text_file(blobs / ".tmpAb3xY90", "seven drawn characters");
  write_text_file(blobs / ".tmpAb-xY9", "not a drawn character");
  fs::create_directories(blobs / "folder.tmp");
  fs::create_directories(blobs / ".tmpFold3r");
  write_text_file(candidates / old_staging / "manifest.json", "{}");
  write_text_file(candidates / old_staging / "lib" / "main.js", "x");
  write_text_file(candidates / candidate / "manifest.json", "{}");
  const auto earlier = fs::file_time_type::clock::now() - std::chrono::hours(1);
  for (const fs::path& p : {blobs / "cover%3Aold.tmp", blobs / "bookfile%3Aold.tmp", blobs / "cover%3Akept",
                            blobs / ".tmpAb3xY9", blobs / ".tmpAb3xY", blobs / ".tmpAb3xY90", blobs / ".tmpAb-xY9",
                            blobs / "folder.tmp", blobs / ".tmpFold3r", candidates / old_staging,
                            candidates / candidate}) {
    fs::last_write_time(p, earlier);
  }
  // Written by this run, after its session began.
  write_text_file(blobs / "cover%3Anew.tmp", "being written");
  write_text_file(blobs / ".tmpN3wOne", "being restored");
  write_text_file(candidates / new_staging / "manifest.json", "{}");

  EXPECT_EQ(run(), std::vector<std::string>{});
  std::vector<std::string> left;
  for (const fs::path& dir : {blobs, candidates}) {
    for (const auto& e : fs::directory_iterator(dir)) left.push_back(e.path().filename().string());
  }
  std::sort(left.begin(), left.end());
  EXPECT_EQ(left, (std::vector<std::string>{new_staging, ".tmpAb-xY9", ".tmpAb3xY", ".tmpAb3xY90", ".tmpFold3r",
                                            ".tmpN3wOne", candidate, "cover%3Akept", "cover%3Anew.tmp",
                                            "folder.tmp"}));
}

}  // namespace
}  // namespace qm::commands
