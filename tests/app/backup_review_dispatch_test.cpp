// The review and row-choice rows of the dispatch table on a parked planned restore: the whole reply as
// the page sees it, the argument rejections before any work, the calling window as the task's owner, and
// a choice seen by the next page.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <string>

#include "app/dispatch_table.h"
#include "backup/backup_tasks.h"
#include "restore/2_review/planned_restore_fixture.h"
#include "support/shell_test_support.h"

namespace qm::app {
namespace {

using Json = nlohmann::json;
using restore::testing::kPlannedTaskId;

// Sends two backup commands through the dispatch table against a restore task that is already
// parked when each test begins. The fixture fills a source and a target library, plans the books
// table and parks the plan in the app's BackupTasks; call() then sends a command as a given window
// and gives the reply back as one string. One test follows the revision through a read, a choice
// and a second read, and the other sends calls that must be refused and then looks at the state of
// the task slot.
struct BackupReviewDispatch : ::testing::Test {
  testing_support::TempDir dir;
  // Declared after dir because it needs the path, and so destroyed before the folder goes.
  // BackupTasks is managed here because the fixture's constructor and the last check of the file
  // fetch it from the app's state.
  std::unique_ptr<shell::testing::TestApp> t = [this] {
    shell::AppBuilder builder;
    builder.manage<backup::BackupTasks>();
    return shell::testing::make_test_app(std::move(builder), dir.path());
  }();
  restore::testing::PlannedRestoreFixture plan{dir.path() / "staging"};

  BackupReviewDispatch() {
    // Row 1 is on both sides with different titles and row 2 only in the source, which makes two
    // entries to decide: the first review below counts unresolved as 2.
    plan.source_sql("CREATE TABLE books(id INTEGER PRIMARY KEY, title TEXT); INSERT INTO books VALUES (1,'a'),(2,'b');");
    plan.target_sql("CREATE TABLE books(id INTEGER PRIMARY KEY, title TEXT); INSERT INTO books VALUES (1,'A');");
    plan.plan_table("books", restore::RowPolicy::DomainState);
    // Parking comes last, when both libraries and the table's plan are in place for the commands
    // to read.
    plan.park(t->app->state<backup::BackupTasks>());
  }

  std::string call(std::string cmd, const Json& args, std::string window = "main") {
    return shell::testing::shown(shell::testing::dispatch(*t->app, shell::testing::call(std::move(cmd), args, std::move(window))));
  }
};

TEST_F(BackupReviewDispatch, PagesAndChoicesThroughTheTable) {
  const std::int64_t one = plan.entry_id("books", std::int64_t{1});
  const std::int64_t two = plan.entry_id("books", std::int64_t{2});
  const std::string revision = plan.revision();
  EXPECT_EQ(call("backup_import_review", {{"taskId", kPlannedTaskId}, {"query", {{"kind", "rowDecisions"}}}}),
            "ok {\"kind\":\"rowDecisions\",\"revision\":\"" + revision + "\",\"unresolved\":2,\"source\":0,\"target\":0}");

  const std::string chosen = call(
      "backup_import_choose_rows",
      {{"taskId", kPlannedTaskId},
       {"request", {{"expectedRevision", revision}, {"edits", Json::array({Json::array({"books", one, "source"})})}}}});
  ASSERT_TRUE(chosen.starts_with("ok {\"revision\":\"")) << chosen;
  // Skips the three characters of "ok " so that only the JSON is parsed; the assertion above has
  // made sure of the prefix.
  const Json result = Json::parse(chosen.substr(3));
  EXPECT_EQ(result["changed"], 1);
  // Read from the plan again, since `revision` still holds the value from before the choice.
  EXPECT_EQ(result["revision"], plan.revision());

  // This query is an array read by position, while the others here are objects with a kind; the
  // command has to accept both.
  const Json rows = Json::parse(
      call("backup_import_review",
           {{"taskId", kPlannedTaskId}, {"query", Json::array({"rows", "books", nullptr, 10})}})
          .substr(3));
  ASSERT_EQ(rows["entries"].size(), 2u);
  EXPECT_EQ(rows["entries"][0]["selection"], "source");
  EXPECT_EQ(rows["entries"][1]["entryId"], two);
  EXPECT_EQ(rows["decisionRevision"], result["revision"]);

  const std::string field = call(
      "backup_import_review",
      {{"taskId", kPlannedTaskId},
       {"query", {{"kind", "rowField"}, {"table", "books"}, {"entryId", one}, {"column", "title"}, {"side", "target"}, {"offset", 0}}}});
  // QQ== is base64 for the one byte of the target's A; the source's a would give YQ==. Reading
  // from offset 0 reaches the end of that byte, so nextOffset is null.
  EXPECT_EQ(field, "ok {\"kind\":\"rowField\",\"table\":\"books\",\"entryId\":" + std::to_string(one) +
                       ",\"column\":\"title\",\"side\":\"target\",\"value\":{\"type\":\"text\",\"base64\":\"QQ==\","
                       "\"text\":\"A\",\"byteLength\":1,\"offset\":0,\"nextOffset\":null}}");
}

TEST_F(BackupReviewDispatch, RejectionsAndTheCallingWindow) {
  // Replies that begin with text refuse the arguments themselves; those that begin with error
  // carry a code and come after the arguments were read. Another window gets the same answer as an
  // unknown task id, and revision x without edits reads well but is refused as a decision.
  const struct {
    std::string cmd;
    Json args;
    std::string window;
    std::string shown;
  } cases[] = {
      {"backup_import_review", {{"taskId", kPlannedTaskId}}, "main",
       "text invalid args `query` for command `backup_import_review`: command backup_import_review missing required key query"},
      {"backup_import_review", {{"taskId", kPlannedTaskId}, {"query", {{"table", "books"}}}}, "main",
       "text invalid args `query` for command `backup_import_review`: missing field `kind`"},
      {"backup_import_review", {{"query", {{"kind", "rowDecisions"}}}}, "main",
       "text invalid args `taskId` for command `backup_import_review`: command backup_import_review missing required key taskId"},
      {"backup_import_choose_rows", {{"taskId", kPlannedTaskId}, {"request", {{"edits", Json::array()}}}}, "main",
       "text invalid args `request` for command `backup_import_choose_rows`: missing field `expectedRevision`"},
      {"backup_import_review", {{"taskId", kPlannedTaskId}, {"query", {{"kind", "rowDecisions"}}}}, "other",
       "error backup/changed Backup task is no longer available"},
      {"backup_import_choose_rows",
       {{"taskId", kPlannedTaskId}, {"request", {{"expectedRevision", "x"}, {"edits", Json::array()}}}}, "main",
       "error backup/invalid-archive Invalid backup row decision"},
      {"backup_import_review",
       {{"taskId", "0f8fad5b-d9cb-469f-a165-70867728950e"}, {"query", {{"kind", "rowDecisions"}}}}, "main",
       "error backup/changed Backup task is no longer available"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args.dump());
    EXPECT_EQ(call(c.cmd, c.args, c.window), c.shown);
  }
  // Checked once after the loop: no refusal may have ended the task or taken it out of its slot.
  EXPECT_EQ(t->app->state<backup::BackupTasks>().slot_view(), backup::BackupTasks::SlotView::Parked);
}

}  // namespace
}  // namespace qm::app
