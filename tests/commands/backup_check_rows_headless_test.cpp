// "backup_import_check_rows" over the real JSON-lines protocol: its arguments are decoded in the table's
// order, and without a planned task of the calling window the checkout's answer comes back as it is.
#include <gtest/gtest.h>

#include "support/headless_peer.h"

namespace qm::shell::testing {
namespace {

using BackupCheckRowsHeadless = HeadlessPeerTest;

TEST_F(BackupCheckRowsHeadless, WithoutAPlannedTaskTheCheckoutAnswers) {
  constexpr std::string_view kTask = "0f8fad5b-d9cb-469f-a165-70867728950e";
  EXPECT_EQ(host.call("backup_import_check_rows", {{"taskId", kTask}, {"expectedRevision", "r"}}),
            error_reply("backup/changed", "Backup task is no longer available"));
  const nlohmann::json missing = host.call("backup_import_check_rows", {{"taskId", kTask}});
  ASSERT_TRUE(missing.at("error").is_string()) << missing;
  EXPECT_NE(error_text(missing).find("expectedRevision"), std::string::npos) << missing;
  EXPECT_NE(error_text(missing).find("backup_import_check_rows"), std::string::npos) << missing;
  const nlohmann::json no_task = host.call("backup_import_check_rows", {{"expectedRevision", "r"}});
  EXPECT_NE(error_text(no_task).find("taskId"), std::string::npos) << no_task;
}

}  // namespace
}  // namespace qm::shell::testing
