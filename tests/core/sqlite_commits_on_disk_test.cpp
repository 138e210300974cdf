// What a connection learns of its commits reaching the disk: the work queued for them waits until a
// checkpoint has taken the whole log (SQLite's own automatic one, at its threshold, or one asked for by
// name), a commit that flushed itself, or the close; and the commits themselves flush nothing more than
// they did.
#include "core/sqlite_commits_on_disk.h"

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "core/transaction.h"
#include "support/sync_counting_vfs.h"
#include "support/temp_dir.h"

namespace qm::sql {
namespace {

Connection open_logged(const std::filesystem::path& file, int checkpoint_pages = 1000) {
  Connection conn = Connection::open(file.string(), SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE);
  conn.exec("PRAGMA journal_mode = WAL; PRAGMA synchronous = NORMAL; PRAGMA wal_autocheckpoint = " +
            std::to_string(checkpoint_pages) + "; CREATE TABLE IF NOT EXISTS t (v BLOB)");
  return conn;
}

// A commit of about `pages` pages of the log.
void write_pages(Connection& conn, int pages) {
  conn.exec("INSERT INTO t VALUES (randomblob(" + std::to_string(pages * 4096 - 200) + "))");
}

constexpr int kThreshold = 40;

struct Ran {
  std::vector<std::string> names;
  CommitsOnDisk::Action action(std::string name) {
    return [this, name = std::move(name)](Connection&) { names.push_back(name); };
  }
};

TEST(CommitsOnDisk, WorkWaitsForTheCheckpointThatTakesTheWholeLog) {
  struct Case {
    const char* rule;
    std::function<void(Connection&)> after_queue;  // what follows the queueing
    bool ran;
  };
  const Case cases[] = {
      {"commits below the threshold: nothing", [](Connection& c) { write_pages(c, 2); }, false},
      {"SQLite's own checkpoint at its threshold", [](Connection& c) { write_pages(c, kThreshold + 5); }, true},
      {"a checkpoint asked for", [](Connection& c) { EXPECT_TRUE(c.commits_on_disk().checkpoint()); }, true},
      {"a commit that flushes itself",
       [](Connection& c) {
         const DurableCommits durable(c);
         write_pages(c, 1);
       },
       true},
      {"a reader holding the log back",
       [](Connection& c) {
         Connection reader = Connection::open(sqlite3_db_filename(c.handle(), "main"), SQLITE_OPEN_READWRITE);
         reader.exec("BEGIN; SELECT count(*) FROM t;");
         write_pages(c, kThreshold + 5);
         EXPECT_FALSE(c.commits_on_disk().checkpoint());
         reader.exec("COMMIT");
       },
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.rule);
    testing_support::TempDir dir;
    Ran ran;  // outlives the connection, whose close runs what still waits
    Connection conn = open_logged(dir.path() / "db", kThreshold);
    write_pages(conn, 1);
    conn.commits_on_disk().after_commits_on_disk("w", ran.action("w"));
    EXPECT_TRUE(ran.names.empty());
    c.after_queue(conn);
    EXPECT_EQ(ran.names, c.ran ? std::vector<std::string>{"w"} : std::vector<std::string>{});
  }
}

TEST(CommitsOnDisk, TheLogKeepsTheSizeSQLitesOwnCheckpointsKeepItAt) {
  std::vector<std::uintmax_t> sizes;
  for (const bool tracked : {false, true}) {
    testing_support::TempDir dir;
    Connection conn = open_logged(dir.path() / "db", kThreshold);
    if (tracked) (void)conn.commits_on_disk();
    for (int i = 0; i < 200; ++i) write_pages(conn, 1);
    sizes.push_back(std::filesystem::file_size(dir.path() / "db-wal"));
  }
  EXPECT_EQ(sizes[1], sizes[0]);
  EXPECT_LT(sizes[1], std::uintmax_t{3} * kThreshold * 4096);
}

TEST(CommitsOnDisk, WorkQueuedInATransactionWaitsForItsCommitAndItsCheckpoint) {
  testing_support::TempDir dir;
  Ran ran;
  Connection conn = open_logged(dir.path() / "db");
  write_pages(conn, 1);
  EXPECT_TRUE(conn.commits_on_disk().checkpoint());
  conn.exec("BEGIN");
  write_pages(conn, 1);
  conn.commits_on_disk().after_commits_on_disk("in", ran.action("in"));
  EXPECT_FALSE(conn.commits_on_disk().checkpoint());  // nothing to take inside the transaction
  EXPECT_TRUE(ran.names.empty());
  conn.exec("COMMIT");
  EXPECT_TRUE(ran.names.empty());  // committed, not yet on disk
  EXPECT_TRUE(conn.commits_on_disk().checkpoint());
  EXPECT_EQ(ran.names, std::vector<std::string>{"in"});
  // Known on disk: what is queued now runs at once, in order.
  conn.commits_on_disk().after_commits_on_disk("a", ran.action("a"));
  conn.commits_on_disk().after_commits_on_disk("b", ran.action("b"));
  EXPECT_EQ(ran.names, (std::vector<std::string>{"in", "a", "b"}));
}

TEST(CommitsOnDisk, ForgottenWorkNeverRunsAndTheCloseRunsWhatWaits) {
  testing_support::TempDir dir;
  Ran ran;
  {
    Connection first = open_logged(dir.path() / "db");
    write_pages(first, 1);
    first.commits_on_disk().after_commits_on_disk("gone", ran.action("gone"));
    first.commits_on_disk().after_commits_on_disk("kept", [&](Connection& c) {
      // The connection it is handed is the one it moved into, still open.
      Statement st = c.prepare("SELECT count(*) FROM t");
      ASSERT_TRUE(st.step());
      ran.names.push_back("kept " + std::to_string(st.column_int64(0)));
    });
    first.commits_on_disk().forget("gone");
    EXPECT_EQ(first.commits_on_disk().waiting(), 1u);
    Connection moved = std::move(first);
    EXPECT_TRUE(ran.names.empty());
  }
  EXPECT_EQ(ran.names, std::vector<std::string>{"kept 1"});
}

// A logged connection whose due work is handed to turns that are only counted, for the test to run.
struct ScheduledTurns {
  testing_support::TempDir dir;
  Ran ran;  // outlives the connection, whose close runs what still waits
  Connection conn = open_logged(dir.path() / "db", kThreshold);
  int turns = 0;
  ScheduledTurns() {
    conn.commits_on_disk().schedule_due_work([this] {
      ++turns;
      return true;
    });
  }
};

TEST(CommitsOnDisk, AScheduledTurnRunsTheDueWorkOnlyWhenNothingWasCommittedSince) {
  ScheduledTurns scheduled;
  Connection& conn = scheduled.conn;
  Ran& ran = scheduled.ran;
  const int& turns = scheduled.turns;
  write_pages(conn, 1);
  conn.commits_on_disk().after_commits_on_disk("w", ran.action("w"));
  write_pages(conn, kThreshold + 5);  // SQLite's own checkpoint: the work is due, and handed over
  EXPECT_EQ(turns, 1);
  EXPECT_TRUE(ran.names.empty());
  write_pages(conn, 1);  // committed before the turn came: the turn leaves the work for the next checkpoint
  EXPECT_EQ(turns, 1);
  conn.commits_on_disk().run_scheduled_work();
  EXPECT_TRUE(ran.names.empty());
  write_pages(conn, kThreshold + 5);
  EXPECT_EQ(turns, 2);
  conn.commits_on_disk().run_scheduled_work();
  EXPECT_EQ(ran.names, std::vector<std::string>{"w"});

  // A scheduler that declines lets the work run where it became due; a checkpoint asked for runs it at once.
  conn.commits_on_disk().schedule_due_work([&] { return false; });
  write_pages(conn, 1);
  conn.commits_on_disk().after_commits_on_disk("declined", ran.action("declined"));
  write_pages(conn, kThreshold + 5);
  conn.commits_on_disk().schedule_due_work([&] { return true; });
  write_pages(conn, 1);
  conn.commits_on_disk().after_commits_on_disk("asked", ran.action("asked"));
  EXPECT_TRUE(conn.commits_on_disk().checkpoint());
  EXPECT_EQ(ran.names, (std::vector<std::string>{"w", "declined", "asked"}));
}

TEST(CommitsOnDisk, AScheduledTurnRunsASliceOfTheDueWorkAndHandsOverTheRest) {
  ScheduledTurns scheduled;
  Connection& conn = scheduled.conn;
  Ran& ran = scheduled.ran;
  const int& turns = scheduled.turns;
  // Work that takes a whole slice each: a turn runs one of them, then hands the rest to a turn of its own.
  write_pages(conn, 1);
  for (const char* name : {"a", "b", "c"}) {
    conn.commits_on_disk().after_commits_on_disk(name, [&ran, name](Connection&) {
      const auto until = std::chrono::steady_clock::now() + CommitsOnDisk::kScheduledSlice;
      while (std::chrono::steady_clock::now() < until) {
      }
      ran.names.push_back(name);
    });
  }
  write_pages(conn, kThreshold + 5);
  for (int turn = 1; turn <= 3; ++turn) {
    EXPECT_EQ(turns, turn);
    conn.commits_on_disk().run_scheduled_work();
    EXPECT_EQ(ran.names.size(), static_cast<std::size_t>(turn));
  }
  EXPECT_EQ(turns, 3);  // nothing left to hand over
  EXPECT_EQ(conn.commits_on_disk().waiting(), 0u);
}

TEST(CommitsOnDisk, WithoutALogWorkWaitsForACheckpointAskedForOrTheClose) {
  // The end of a commit outside the log (the rollback journal's removal) is not flushed: only the
  // checkpoint asked for, which flushes it, or the close lets the work run.
  for (const bool closes : {false, true}) {
    SCOPED_TRACE(closes ? "the close" : "a checkpoint asked for");
    testing_support::TempDir dir;
    Ran ran;
    {
      Connection conn = Connection::open((dir.path() / "db").string(), SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE);
      conn.exec("CREATE TABLE t (v)");
      conn.exec("BEGIN");
      conn.commits_on_disk().after_commits_on_disk("in", ran.action("in"));
      conn.exec("INSERT INTO t VALUES (1); COMMIT");
      conn.commits_on_disk().after_commits_on_disk("out", ran.action("out"));
      conn.exec("INSERT INTO t VALUES (2)");
      EXPECT_TRUE(ran.names.empty());
      if (!closes) {
        EXPECT_TRUE(conn.commits_on_disk().checkpoint());
      }
    }
    EXPECT_EQ(ran.names, (std::vector<std::string>{"in", "out"}));
  }
}

int foreign_hook(void*, sqlite3*, const char*, int) { return SQLITE_OK; }

TEST(CommitsOnDisk, AHookPutInItsPlaceHoldsEveryCommitOffDiskUntilACheckpointOfItsOwn) {
  struct Case {
    const char* rule;
    std::function<void(Connection&)> replace;
  };
  const Case cases[] = {
      {"the threshold set again, SQLite's own hook back", [](Connection& c) { c.exec("PRAGMA wal_autocheckpoint = 1000"); }},
      {"another hook", [](Connection& c) { sqlite3_wal_hook(c.handle(), &foreign_hook, nullptr); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.rule);
    testing_support::TempDir dir;
    Ran ran;
    Connection conn = open_logged(dir.path() / "db", kThreshold);
    write_pages(conn, 1);
    ASSERT_TRUE(conn.commits_on_disk().checkpoint());  // every commit so far on disk
    c.replace(conn);
    write_pages(conn, 1);  // a commit only in the log, which no hook of the tracker's saw
    conn.commits_on_disk().after_commits_on_disk("lost", ran.action("lost"));
    EXPECT_TRUE(ran.names.empty());
    // The tracker's hook is back: its own checkpoint at the threshold takes the whole log.
    write_pages(conn, kThreshold + 5);
    EXPECT_EQ(ran.names, std::vector<std::string>{"lost"});
  }
}

TEST(CommitsOnDisk, CommitsBelowTheThresholdFlushNothing) {
  testing_support::SyncCountingVfs counting;
  testing_support::TempDir dir;
  Ran ran;
  Connection conn = open_logged(dir.path() / "db");
  write_pages(conn, 1);
  conn.commits_on_disk().after_commits_on_disk("w", ran.action("w"));
  const testing_support::DiskCounts before = testing_support::SyncCountingVfs::counts();
  for (int i = 0; i < 20; ++i) write_pages(conn, 1);
  EXPECT_EQ((testing_support::SyncCountingVfs::counts() - before).syncs, 0u);
  EXPECT_TRUE(ran.names.empty());
}

}  // namespace
}  // namespace qm::sql
