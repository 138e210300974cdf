// The database check of a planned restore inside one read transaction that its caller declares: a check
// that passed there stands for the next ones only while the connection still reads that unwritten
// snapshot. Every way the live database can change under the plan still fails the next check.
#include "restore/base/target_checks.h"

#include <gtest/gtest.h>

#include <sqlite3.h>

#include <functional>
#include <ostream>
#include <string>
#include <vector>

#include "restore/base/target_digest.h"
#include "restore/2_review/planned_restore_fixture.h"
#include "support/temp_dir.h"
#include "support/test_support.h"

namespace qm::restore {
namespace {

using qm::testing_support::error_of;

const CommandError kChanged("backup/changed", "target database changed after event merge planning");

// The live library: a WAL database with a few rows, so that another connection can commit while the
// check's connection holds its read transaction.
struct LiveLibrary {
  qm::testing_support::TempDir dir;
  std::string path = (dir.path() / "library.sqlite").string();
  sql::Connection live = open();
  sql::Connection other = open();

  LiveLibrary() {
    live.exec("PRAGMA journal_mode=WAL; CREATE TABLE settings(key TEXT PRIMARY KEY, value TEXT);"
              "INSERT INTO settings VALUES ('theme','dark'),('font','serif');");
  }
  sql::Connection open() const {
    return sql::Connection::open(path, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE);
  }
};

// A plan made over the live library as it is now, and a cancel check that counts its calls.
struct PlannedLibrary {
  qm::testing_support::TempDir staging;
  testing::PlannedRestoreFixture fixture{staging.path() / "staging"};
  LiveLibrary library;
  PlannedRestore& planned = *fixture.restore();
  int checkpoints = 0;
  const backup::Checkpoint counting = [this] { ++checkpoints; };

  PlannedLibrary() { planned.plan_revision = digest_target_database(library.live, [] {}); }
};

struct MemoCase {
  std::string name;
  // Runs between the first (passing) check and the second, inside the declared transaction.
  std::function<void(LiveLibrary&)> between;
  CommandError expected;
  friend void PrintTo(const MemoCase& c, std::ostream* os) { *os << c.name; }
};

std::vector<MemoCase> memo_cases() {
  return {
      {"nothing happens", [](LiveLibrary&) {}, qm::testing_support::kNoError},
      {"another connection commits while the snapshot is held",
       [](LiveLibrary& l) { l.other.exec("INSERT INTO settings VALUES ('size','12')"); },
       qm::testing_support::kNoError},
      {"a row written through the connection",
       [](LiveLibrary& l) { l.live.exec("UPDATE settings SET value='light' WHERE key='theme'"); }, kChanged},
      {"a table made through the connection", [](LiveLibrary& l) { l.live.exec("CREATE TABLE extra(x)"); },
       kChanged},
      {"the transaction ended over another connection's commit",
       [](LiveLibrary& l) {
         l.live.exec("COMMIT");
         l.other.exec("DELETE FROM settings WHERE key='font'");
         l.live.exec("BEGIN; SELECT count(*) FROM settings;");
       },
       kChanged},
  };
}

class ReadTransactionMemo : public ::testing::TestWithParam<MemoCase> {};

TEST_P(ReadTransactionMemo, StandsOnlyForAnUnwrittenSnapshot) {
  PlannedLibrary t;
  t.library.live.exec("BEGIN");
  {
    const ReadTransactionChecks one_snapshot(t.planned);
    check_restore_target_database_unchanged(t.planned, t.library.live, t.counting);
    GetParam().between(t.library);
    t.checkpoints = 0;
    EXPECT_EQ(error_of([&] { check_restore_target_database_unchanged(t.planned, t.library.live, t.counting); }),
              GetParam().expected);
    if (GetParam().expected == qm::testing_support::kNoError) {
      // Nothing read again, but the cancel check still ran.
      EXPECT_EQ(t.checkpoints, 1);
    } else {
      EXPECT_GT(t.checkpoints, 1);  // digested again
    }
  }
  t.library.live.exec("ROLLBACK");
}

INSTANTIATE_TEST_SUITE_P(Table, ReadTransactionMemo, ::testing::ValuesIn(memo_cases()),
                         [](const ::testing::TestParamInfo<MemoCase>& info) {
                           return qm::testing_support::case_test_name(info.param.name);
                         });

TEST(ReadTransactionMemo, EndsWithItsScope) {
  PlannedLibrary t;
  t.library.live.exec("BEGIN");
  {
    const ReadTransactionChecks one_snapshot(t.planned);
    check_restore_target_database_unchanged(t.planned, t.library.live, t.counting);
  }
  const int digest_checkpoints = t.checkpoints;
  t.checkpoints = 0;
  // The same snapshot, but no caller vouches for the transaction any more: the check digests again.
  check_restore_target_database_unchanged(t.planned, t.library.live, t.counting);
  EXPECT_EQ(t.checkpoints, digest_checkpoints);
  EXPECT_GT(t.checkpoints, 1);
  t.library.live.exec("ROLLBACK");
}

// A step that declares its own snapshot inside a caller's (the credential restore inside a longer read)
// leaves the caller's memo in place when it ends.
TEST(ReadTransactionMemo, ANestedScopeLeavesTheOuterOne) {
  PlannedLibrary t;
  t.library.live.exec("BEGIN");
  {
    const ReadTransactionChecks outer(t.planned);
    {
      const ReadTransactionChecks inner(t.planned);
      check_restore_target_database_unchanged(t.planned, t.library.live, t.counting);
    }
    t.checkpoints = 0;
    check_restore_target_database_unchanged(t.planned, t.library.live, t.counting);
    EXPECT_EQ(t.checkpoints, 1);
  }
  t.checkpoints = 0;
  check_restore_target_database_unchanged(t.planned, t.library.live, t.counting);
  EXPECT_GT(t.checkpoints, 1);
  t.library.live.exec("ROLLBACK");
}

}  // namespace
}  // namespace qm::restore
