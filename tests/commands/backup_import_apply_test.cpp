// "backup_import_apply" through the dispatch table: the flat answer of an applied restore with the files
// and the backup's program back in place, the progress channel, the task's phase and its end, and the
// request decoded before any state is taken.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <string>
#include <vector>

#include "restore/5_apply/apply_fixture.h"
#include "support/test_support.h"

namespace qm::restore {
namespace {

namespace fs = std::filesystem;
using testing::RestoreApplyFixture;

struct ApplyCommand : RestoreApplyFixture {};

TEST_F(ApplyCommand, AnswersTheTaskAndTheRestoreInOneObject) {
  plan_restore();
  const nlohmann::json request_json = request();
  // Counted from the request, so the expected plugin total follows what the fixture's plan chose
  // instead of a fixed number.
  const std::size_t plugins = request_json.at("programs").size();
  const std::string reply = apply(request_json);
  ASSERT_TRUE(reply.starts_with("ok ")) << reply;
  // ordered_json keeps the keys as they stand in the reply, so the comparison below also checks
  // their order; plain json would sort them and put "cleanupPending" first. The 3 skips the "ok "
  // prefix.
  const nlohmann::ordered_json answer = nlohmann::ordered_json::parse(reply.substr(3));
  std::vector<std::string> keys;
  for (const auto& [key, _] : answer.items()) keys.push_back(key);
  EXPECT_EQ(keys, (std::vector<std::string>{"taskId", "format", "restoreId", "domainRows", "files", "plugins",
                                            "credentials", "cleanupPending"}));
  EXPECT_EQ(answer["taskId"], testing::kApplyTask);
  EXPECT_EQ(answer["format"], 2);
  EXPECT_FALSE(answer["restoreId"].get<std::string>().empty());
  EXPECT_EQ(answer["files"], 3) << "the cover, and the backup's reader: its entry module back, the live-only file removed";
  EXPECT_EQ(answer["plugins"], plugins);
  EXPECT_EQ(answer["credentials"], 1);
  EXPECT_EQ(answer["cleanupPending"], false);

  EXPECT_EQ(testing_support::read_restore_test_file(data / cover_path()), "cover bytes");
  EXPECT_EQ(testing_support::read_restore_test_file(data / "plugins" / "reader" / "main.js"), "export {};\n");
  EXPECT_FALSE(fs::exists(data / "plugins" / "reader" / "extra.js"));
  EXPECT_EQ(markers(), 0);
  EXPECT_TRUE(testing_support::no_restore_journal_left(data));
  EXPECT_GE(restoring_messages(), 1u);
  // The shared connection must be out of its transaction once the apply has answered, or later
  // writes through it would join one left open.
  EXPECT_EQ(db.with([](sql::Connection& conn) { return conn.in_transaction(); }), false);

  EXPECT_EQ(tasks.slot_view(), backup::BackupTasks::SlotView::Empty);
  // A successful apply empties the slot, so the same request sent again finds no task and gets "no
  // longer available", not the "another phase" answer of a task that is still parked.
  EXPECT_EQ(apply(request_json), "error backup/changed Backup task is no longer available");
}

TEST_F(ApplyCommand, RightAfterTheOpenTheTaskStaysOpened) {
  // The backup is opened but not planned. The request below has each required field, with empty
  // objects, so it passes decoding and the refusal comes from the phase check.
  fill();
  back_up();
  const nlohmann::json none = nlohmann::json::object();
  const nlohmann::json request_json = {
      {"rowRevision", "r"}, {"files", none}, {"programs", none}, {"programResults", none}, {"credentials", none}};
  EXPECT_EQ(apply(request_json), "error backup/changed Backup task is in another phase");
  EXPECT_EQ(tasks.slot_view(), backup::BackupTasks::SlotView::Parked);
  // The slot reads Parked for an opened task and for a planned one alike, so a plan that succeeds
  // is what proves the phase did not move.
  EXPECT_TRUE(call("backup_import_plan", args(R"("progress":"__CHANNEL__:3")")).starts_with("ok ")) << "still opened";
}

TEST_F(ApplyCommand, AMalformedRequestIsRefusedBeforeTheTaskIsTouched) {
  plan_restore();
  nlohmann::json request_json = request();
  // One missing field is enough to fail decoding. The answer is then plain "text" without a code,
  // unlike the "error backup/changed" of a refused phase, and the planned task stays parked.
  request_json.erase("credentials");
  EXPECT_EQ(apply(request_json),
            "text invalid args `request` for command `backup_import_apply`: missing field `credentials`");
  EXPECT_EQ(tasks.slot_view(), backup::BackupTasks::SlotView::Parked);
}

}  // namespace
}  // namespace qm::restore
