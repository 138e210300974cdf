// A backup cancel is answered while the storage queue is held by the body before it, as it must be when
// that body is the very step it cancels; a queued storage command waits its turn.
#include <gtest/gtest.h>

#include <chrono>
#include <optional>

#include "app/dispatch_table.h"
#include "backup/backup_tasks.h"
#include "support/shell_test_support.h"

namespace qm::app {
namespace {

using namespace std::chrono_literals;
using shell::testing::call;
using shell::testing::make_test_app;
using shell::testing::ReplyCatcher;

TEST(BackupCancelDispatch, ACancelIsAnsweredWhileTheStorageQueueIsBusy) {
  testing_support::TempDir dir;
  shell::AppBuilder builder;
  builder.manage<backup::BackupTasks>();
  auto t = make_test_app(std::move(builder), dir.path());
  const auto& tasks = t->app->state<backup::BackupTasks>();
  constexpr std::string_view kTask = "0f8fad5b-d9cb-469f-a165-70867728950e";
  std::optional<backup::BackupTaskGuard> running(backup::register_backup_task({tasks, "main", kTask}));

  // The step holding the queue: nothing queued after it starts until it ends.
  std::optional<SerialQueue::Place> busy(t->app->storage_queue().reserve());
  ReplyCatcher queued, cancel;
  shell::InvokeRequest queued_call = call("local_device_get");
  queued_call.responder = queued.responder();
  ASSERT_TRUE(dispatch_ipc_command(*t->app, queued_call));
  shell::InvokeRequest cancel_call = call("backup_import_cancel", {{"taskId", kTask}});
  cancel_call.responder = cancel.responder();
  ASSERT_TRUE(dispatch_ipc_command(*t->app, cancel_call));

  ASSERT_EQ(cancel.future.wait_for(10s), std::future_status::ready);
  EXPECT_EQ(std::get<shell::OkJson>(cancel.get()).json, "null");
  EXPECT_TRUE(running->cancelled());
  EXPECT_EQ(queued.future.wait_for(100ms), std::future_status::timeout);
  busy.reset();
  EXPECT_EQ(queued.future.wait_for(10s), std::future_status::ready);
}

}  // namespace
}  // namespace qm::app
