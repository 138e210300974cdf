// A backup cancel is answered while the storage queue is held by the body before it, as it must be when
// that body is the very step it cancels, however many storage calls wait behind that step; a queued
// storage command waits its turn.
#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <vector>

#include "app/dispatch_table.h"
#include "backup/backup_tasks.h"
#include "support/shell_test_support.h"

namespace qm::app {
namespace {

using namespace std::chrono_literals;
using shell::testing::call;
using shell::testing::make_test_app;
using shell::testing::ReplyCatcher;

// One queued call, and more queued calls than the task runtime has threads (each waits for its turn on
// one of them).
TEST(BackupCancelDispatch, ACancelIsAnsweredWhileTheStorageQueueIsBusy) {
  for (const std::size_t waiting : {std::size_t{1}, std::size_t{6}}) {
    SCOPED_TRACE(testing::Message() << waiting << " queued");
    testing_support::TempDir dir;
    shell::AppBuilder builder;
    builder.manage<backup::BackupTasks>();
    auto t = make_test_app(std::move(builder), dir.path());
    const auto& tasks = t->app->state<backup::BackupTasks>();
    constexpr std::string_view kTask = "0f8fad5b-d9cb-469f-a165-70867728950e";
    std::optional<backup::BackupTaskGuard> running(backup::register_backup_task({tasks, "main", kTask}));

    // The step holding the queue: nothing queued after it starts until it ends.
    std::optional<SerialQueue::Place> busy(t->app->storage_queue().reserve());
    std::vector<ReplyCatcher> queued(waiting);
    for (ReplyCatcher& catcher : queued) {
      shell::InvokeRequest queued_call = call("local_device_get");
      queued_call.responder = catcher.responder();
      ASSERT_TRUE(dispatch_ipc_command(*t->app, queued_call));
    }
    ReplyCatcher cancel;
    shell::InvokeRequest cancel_call = call("backup_import_cancel", {{"taskId", kTask}});
    cancel_call.responder = cancel.responder();
    ASSERT_TRUE(dispatch_ipc_command(*t->app, cancel_call));

    ASSERT_EQ(cancel.future.wait_for(10s), std::future_status::ready);
    EXPECT_EQ(std::get<shell::OkJson>(cancel.get()).json, "null");
    EXPECT_TRUE(running->cancelled());
    EXPECT_EQ(queued.front().future.wait_for(100ms), std::future_status::timeout);
    busy.reset();
    for (ReplyCatcher& catcher : queued) EXPECT_EQ(catcher.future.wait_for(10s), std::future_status::ready);
  }
}

}  // namespace
}  // namespace qm::app
