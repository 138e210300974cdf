// Row choices on a planned restore made from real SQLite files: the refusals that store nothing, the
// revision as the request's concurrency token, counting only real changes, and a batch that is stored
// whole or not at all (a refusal half-way, a disk that fills up, a process killed inside the batch).
#include "restore/2_review/row_choices.h"

#include <gtest/gtest.h>

#include <sqlite3.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <filesystem>
#include <regex>
#include <string>
#include <vector>

#include "db/query.h"
#include "restore/2_review/planned_restore_fixture.h"
#include "restore/2_review/review_pages.h"
#include "support/sync_counting_vfs.h"
#include "support/temp_dir.h"
#include "support/test_support.h"

namespace qm::restore {
namespace {

using qm::testing_support::error_of;
using testing::kPlannedOwner;
using testing::kPlannedTaskId;

const CommandError kInvalidDecision("backup/invalid-archive", "Invalid backup row decision");

// "books" differs row by row (1 and 2 on both sides with other titles, 3 only in the backup, 4 only in
// the library, 5 equal); "plugin_rows" and "meta" differ too, under the plugin-data and schema policies.
// "many" holds 100 rows only in the backup.
struct RowChoicesTest : ::testing::Test {
  qm::testing_support::TempDir dir;
  testing::PlannedRestoreFixture plan{dir.path() / "staging"};
  backup::BackupTasks tasks;

  RowChoicesTest() {
    const std::string tables =
        "CREATE TABLE books(id INTEGER PRIMARY KEY, title TEXT); CREATE TABLE plugin_rows(id INTEGER PRIMARY KEY, v);"
        "CREATE TABLE meta(id INTEGER PRIMARY KEY, v); CREATE TABLE many(id INTEGER PRIMARY KEY, v);";
    plan.source_sql(tables +
                    "INSERT INTO books VALUES (1,'a'),(2,'b'),(3,'c'),(5,'e'); INSERT INTO plugin_rows VALUES (1,'x');"
                    "INSERT INTO meta VALUES (1,'x');"
                    "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i+1 FROM n WHERE i<100) INSERT INTO many SELECT i,i FROM n;");
    plan.target_sql(tables +
                    "INSERT INTO books VALUES (1,'A'),(2,'B'),(4,'d'),(5,'e'); INSERT INTO plugin_rows VALUES (1,'y');"
                    "INSERT INTO meta VALUES (1,'y');");
    plan.plan_table("books", RowPolicy::DomainState);
    plan.plan_table("plugin_rows", RowPolicy::PluginData);
    plan.plan_table("meta", RowPolicy::Schema);
    plan.plan_table("many", RowPolicy::LegacyData);
    plan.park(tasks);
  }

  std::int64_t book(std::int64_t id) const { return plan.entry_id("books", id); }
  RowChoiceResult choose(const std::vector<RowChoiceEdit>& edits, std::string revision = {}) {
    return set_backup_row_choices({tasks, kPlannedOwner, kPlannedTaskId},
                                  RowChoiceRequest{revision.empty() ? plan.revision() : revision, edits});
  }
  CommandError refusal(const std::vector<RowChoiceEdit>& edits, std::string revision = {}) {
    return error_of([&] { choose(edits, std::move(revision)); });
  }
  // Every stored choice, "-" for none, in entry order.
  std::vector<std::string> choices() const {
    sql::Connection c = sql::Connection::open(plan.plan_path().string(), SQLITE_OPEN_READONLY);
    sql::Statement st = c.prepare("SELECT ifnull(choice,'-') FROM row_matches ORDER BY entry_id");
    return db::query_rows(st, {}, [](const db::Row& r) { return r.text(0); });
  }
};

TEST_F(RowChoicesTest, RefusedRequestsStoreNothing) {
  std::vector<RowChoiceEdit> hundred;
  for (std::int64_t i = 1; i <= 100; ++i) hundred.push_back({"many", plan.entry_id("many", i), RowChoice::source});
  std::vector<RowChoiceEdit> too_many = hundred;
  too_many.push_back({"books", book(1), RowChoice::source});
  const RowChoiceEdit good{"books", book(1), RowChoice::source};

  const struct {
    const char* what;
    std::vector<RowChoiceEdit> edits;
    std::string revision;
  } cases[] = {
      {"no edits", {}, {}},
      {"101 edits", too_many, {}},
      {"a repeated entry", {good, {"books", book(1), RowChoice::target}}, {}},
      {"the same entry id under two tables", {good, {"many", book(1), RowChoice::target}}, {}},
      {"a revision that is no UUID", {good}, "revision-1"},
      {"an equal row", {good, {"books", book(5), RowChoice::source}}, {}},
      {"a row only in the library", {good, {"books", book(4), RowChoice::target}}, {}},
      {"a plugin-data row", {good, {"plugin_rows", plan.entry_id("plugin_rows", std::int64_t{1}), RowChoice::source}}, {}},
      {"a schema row", {good, {"meta", plan.entry_id("meta", std::int64_t{1}), RowChoice::source}}, {}},
      {"a table outside the plan", {good, {"nope", book(2), RowChoice::source}}, {}},
      {"a table over 256 bytes", {good, {std::string(257, 'b'), book(2), RowChoice::source}}, {}},
      {"an entry of another table", {good, {"many", book(2), RowChoice::source}}, {}},
      {"entry id 0", {good, {"books", 0, RowChoice::source}}, {}},
      {"an entry id past 2^53", {good, {"books", 9007199254740992, RowChoice::source}}, {}},
      {"no such entry", {good, {"books", 999, RowChoice::source}}, {}},
  };
  const std::string revision = plan.revision();
  const std::vector<std::string> before = choices();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(refusal(c.edits, c.revision), kInvalidDecision);
    EXPECT_EQ(choices(), before);
    EXPECT_EQ(plan.revision(), revision);
  }
  // A hundred edits is the most a request may carry.
  EXPECT_EQ(choose(hundred).changed, 100u);
  EXPECT_EQ(tasks.slot_view(), backup::BackupTasks::SlotView::Parked);
}

TEST_F(RowChoicesTest, TheRevisionGuardsAndCountsOnlyChanges) {
  const std::string first = plan.revision();
  EXPECT_EQ(refusal({{"books", book(1), RowChoice::source}}, "0f8fad5b-d9cb-469f-a165-70867728950e"),
            CommandError("backup/changed", "Backup row choices changed after review"));

  const RowChoiceResult one = choose({{"books", book(1), RowChoice::source}}, first);
  EXPECT_EQ(one.changed, 1u);
  EXPECT_TRUE(std::regex_match(one.revision, std::regex("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}")))
      << one.revision;
  EXPECT_NE(one.revision, first);
  EXPECT_EQ(plan.revision(), one.revision);
  // The same request on the old revision is stale; on the new one it changes nothing.
  EXPECT_EQ(refusal({{"books", book(1), RowChoice::source}}, first),
            CommandError("backup/changed", "Backup row choices changed after review"));
  EXPECT_EQ(choose({{"books", book(1), RowChoice::source}, {"books", book(2), RowChoice::clear}}, one.revision),
            (RowChoiceResult{one.revision, 0}));
  EXPECT_EQ(plan.revision(), one.revision);

  // "target" for a row only in the backup, and "clear" of a stored "source".
  const RowChoiceResult two =
      choose({{"books", book(3), RowChoice::target}, {"books", book(1), RowChoice::clear}}, one.revision);
  EXPECT_EQ(two.changed, 2u);
  EXPECT_NE(two.revision, one.revision);
  // The revision may be sent in any UUID form, but must name the current one byte for byte.
  std::string upper = two.revision;
  for (char& ch : upper) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
  EXPECT_EQ(refusal({{"books", book(2), RowChoice::source}}, upper).code, "backup/changed");

  EXPECT_EQ(
      std::get<RowDecisionState>(run_backup_review({tasks, kPlannedOwner, kPlannedTaskId}, ReviewRowDecisionsQuery{})),
      (RowDecisionState{two.revision, 102, 0, 1}));
}

TEST_F(RowChoicesTest, AFailureAtTheFiftiethEditStoresNoneOfTheFirst) {
  std::vector<RowChoiceEdit> edits;
  for (std::int64_t i = 1; i <= 49; ++i) edits.push_back({"many", plan.entry_id("many", i), RowChoice::source});
  edits.push_back({"books", book(5), RowChoice::source});
  const std::vector<std::string> before = choices();
  const std::string revision = plan.revision();
  EXPECT_EQ(refusal(edits), kInvalidDecision);
  EXPECT_EQ(choices(), before);
  EXPECT_EQ(plan.revision(), revision);
}

TEST_F(RowChoicesTest, TaskRules) {
  const std::vector<RowChoiceEdit> edits = {{"books", book(1), RowChoice::source}};
  EXPECT_EQ(error_of([&] {
              set_backup_row_choices({tasks, "other-window", kPlannedTaskId}, RowChoiceRequest{plan.revision(), edits});
            }),
            CommandError("backup/changed", "Backup task is no longer available"));
  {
    backup::BackupTaskGuard running =
        backup::checkout_backup_task({tasks, kPlannedOwner, kPlannedTaskId}, backup::BackupTaskPhase::ImportPlanned);
    EXPECT_EQ(refusal(edits), CommandError("backup/busy", "Backup task is still running"));
    backup::BackupTaskState state = std::move(*running.take_state());
    backup::park_backup_task(std::move(running), std::move(state));
  }
  const std::string revision = plan.revision();
  backup::cancel_backup_task(tasks, kPlannedOwner, kPlannedTaskId);
  // The cancel dropped the task with its stages.
  EXPECT_FALSE(std::filesystem::exists(plan.plan_path()));
  EXPECT_EQ(refusal(edits, revision), CommandError("backup/changed", "Backup task is no longer available"));
}

// Runs `f` on the parked task's own plan connection (checked out and parked again around it).
template <class F>
void on_task_plan_connection(const backup::BackupTasks& tasks, F&& f) {
  backup::BackupTaskGuard running =
      backup::checkout_backup_task({tasks, kPlannedOwner, kPlannedTaskId}, backup::BackupTaskPhase::ImportPlanned);
  backup::BackupTaskState state = std::move(*running.take_state());
  f(state.contents_as<PlannedRestore>().plan);
  backup::park_backup_task(std::move(running), std::move(state));
}

// A failure inside the batch, at its fiftieth update: a refusing trigger, or a disk that is full (the
// plan database may not grow, and the trigger's write needs new pages). Either way nothing of the batch
// remains, the task stays parked, and the next request goes through.
TEST_F(RowChoicesTest, AFailingWriteInsideTheBatchLeavesEveryChoice) {
  const struct {
    const char* trigger_body;
    const char* code;
  } faults[] = {
      {"SELECT RAISE(FAIL, 'refused by the test')", "db/error"},
      {"INSERT INTO filler VALUES (zeroblob(1048576))", "fs/no-space"},
  };
  std::vector<RowChoiceEdit> edits;
  for (std::int64_t i = 1; i <= 60; ++i) edits.push_back({"many", plan.entry_id("many", i), RowChoice::source});
  const std::int64_t fiftieth = plan.entry_id("many", std::int64_t{50});
  plan.plan_sql("CREATE TABLE filler(b BLOB)");
  on_task_plan_connection(tasks, [](sql::Connection& c) {
    sql::Statement st = c.prepare("PRAGMA page_count");
    const std::int64_t pages = db::query_row(st, {}, [](const db::Row& r) { return r.integer(0); });
    c.exec("PRAGMA max_page_count = " + std::to_string(pages + 2));
  });
  for (const auto& f : faults) {
    SCOPED_TRACE(f.code);
    plan.plan_sql("CREATE TRIGGER fault AFTER UPDATE OF choice ON row_matches WHEN NEW.entry_id = " +
                  std::to_string(fiftieth) + " BEGIN " + f.trigger_body + "; END");
    const std::string revision = plan.revision();
    const std::vector<std::string> before = choices();
    EXPECT_EQ(refusal(edits).code, f.code);
    EXPECT_EQ(choices(), before);
    EXPECT_EQ(plan.revision(), revision);
    EXPECT_EQ(tasks.slot_view(), backup::BackupTasks::SlotView::Parked);
    plan.plan_sql("DROP TRIGGER fault");
  }
  EXPECT_EQ(choose(edits).changed, 60u);
}

// A batch whose pages do not fit the page cache: the plan connection keeps ten pages, and the rows of
// "many" are padded to half a page each, so SQLite writes changed pages into the file before the batch
// ends. Refused at its sixtieth edit, the batch is undone from the journal all the same.
TEST_F(RowChoicesTest, ABatchWiderThanThePageCacheIsUndoneWhole) {
  std::vector<RowChoiceEdit> edits;
  for (std::int64_t i = 1; i <= 59; ++i) edits.push_back({"many", plan.entry_id("many", i), RowChoice::source});
  edits.push_back({"books", book(5), RowChoice::source});
  plan.plan_sql("UPDATE row_matches SET row_key = zeroblob(2000) || row_key WHERE table_name = 'many'");
  on_task_plan_connection(tasks, [](sql::Connection& c) { c.exec("PRAGMA cache_size = 10"); });
  const std::vector<std::string> before = choices();
  const std::string revision = plan.revision();
  EXPECT_EQ(refusal(edits), kInvalidDecision);
  EXPECT_EQ(choices(), before);
  EXPECT_EQ(plan.revision(), revision);
  edits.pop_back();
  EXPECT_EQ(choose(edits).changed, 59u);
}

// The plan database writes its rollback journal in memory and waits for no disk: a request costs no
// sync and no journal file, and one refused at its fiftieth edit still leaves every choice and the
// revision as they were, even when its updates were spilled to the file before the refusal (a page cache
// of one page): the journal in memory takes them back. The next request on the same connection goes
// through.
struct CountedFiles {
  testing_support::SyncCountingVfs vfs;  // the default VFS before the fixture opens its databases
};
struct RowChoicesOnCountedFiles : CountedFiles, RowChoicesTest {};

TEST_F(RowChoicesOnCountedFiles, ARequestWaitsForNoDiskAndStaysWholeInsideTheProcess) {
  std::vector<RowChoiceEdit> edits;
  for (std::int64_t i = 1; i <= 60; ++i) edits.push_back({"many", plan.entry_id("many", i), RowChoice::source});
  const testing_support::DiskCounts start = testing_support::SyncCountingVfs::counts();
  EXPECT_EQ(choose(edits).changed, 60u);
  EXPECT_EQ(testing_support::SyncCountingVfs::counts() - start, (testing_support::DiskCounts{0, 0}));

  std::vector<RowChoiceEdit> refused;
  for (std::int64_t i = 1; i <= 49; ++i) refused.push_back({"many", plan.entry_id("many", i), RowChoice::target});
  refused.push_back({"books", book(5), RowChoice::source});
  const std::vector<std::string> before = choices();
  const std::string revision = plan.revision();
  on_task_plan_connection(tasks, [](sql::Connection& c) { c.exec("PRAGMA cache_size=1; PRAGMA cache_spill=1;"); });
  const testing_support::DiskCounts again = testing_support::SyncCountingVfs::counts();
  EXPECT_EQ(refusal(refused), kInvalidDecision);
  EXPECT_EQ(testing_support::SyncCountingVfs::counts() - again, (testing_support::DiskCounts{0, 0}));
  EXPECT_EQ(choices(), before);
  EXPECT_EQ(plan.revision(), revision);

  refused.pop_back();
  EXPECT_EQ(choose(refused).changed, 49u);
  const std::vector<std::string> after = choices();
  EXPECT_EQ(std::count(after.begin(), after.end(), "target"), 49);
}

// The process killed inside the batch, after thirty of its updates: a request's pages stay in the page
// cache until its commit (a hundred edits dirty far fewer pages than the cache holds), so nothing of it
// has reached the file, which still holds the choices and the revision from before the request. (Had
// the cache spilled pages to the file, the stage of a killed process would be removed at the next start.)
TEST_F(RowChoicesTest, AKilledProcessLeavesEveryChoice) {
  std::vector<RowChoiceEdit> edits;
  for (std::int64_t i = 1; i <= 60; ++i) edits.push_back({"many", plan.entry_id("many", i), RowChoice::target});
  const std::string revision = plan.revision();
  const std::vector<std::string> before = choices();

  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    on_task_plan_connection(tasks, [](sql::Connection& c) {
      const int base = sqlite3_total_changes(c.handle());
      sqlite3* handle = c.handle();
      c.set_progress_handler(1, [handle, base] {
        if (sqlite3_get_autocommit(handle) == 0 && sqlite3_total_changes(handle) - base >= 30) ::kill(::getpid(), SIGKILL);
        return false;
      });
    });
    try {
      choose(edits, revision);
    } catch (...) {
    }
    ::_exit(3);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFSIGNALED(status)) << status;
  EXPECT_EQ(WTERMSIG(status), SIGKILL);

  EXPECT_EQ(choices(), before);
  EXPECT_EQ(plan.revision(), revision);
  EXPECT_EQ(choose(edits, revision).changed, 60u);
}

}  // namespace
}  // namespace qm::restore
