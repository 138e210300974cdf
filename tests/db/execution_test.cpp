// The storage executor and the body frame: a faulting body's reply and log line, the poisoned lock every
// later locker sees, ordinary errors passed through, cancellation, and serialised bodies; the waiting
// runners' same outcomes, and their bodies never waiting for a busy pool.
#include "db/execution.h"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <memory>
#include <optional>
#include <stdexcept>
#include <thread>
#include <vector>

#include "core/locked.h"
#include "core/log.h"

namespace qm::db {
namespace {

CommandError future_error_of(std::future<int>& f) {
  try {
    f.get();
  } catch (const CommandError& e) {
    return e;
  }
  ADD_FAILURE() << "expected a CommandError";
  return internal_error("none");
}

TEST(StorageExecutor, FaultingBodyPoisonsTheLockAndAnswersInternal) {
  BlockingPool pool(2);
  Locked<int> db(0);
  log::Capture capture;

  auto faulted = run_storage_task(pool, "get_kv", [&] {
    return db.with([](int&) -> int { throw std::runtime_error("index out of bounds"); });
  });
  EXPECT_EQ(future_error_of(faulted), CommandError("internal", "get_kv storage task failed"));

  const auto records = capture.records();
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0].level, log::Level::Error);
  EXPECT_EQ(records[0].target, "quire_mark_desktop_lib::storage::execution");
  EXPECT_TRUE(records[0].message.starts_with("get_kv storage task failed: task ")) << records[0].message;
  EXPECT_TRUE(records[0].message.ends_with(" panicked with message \"index out of bounds\"")) << records[0].message;

  // Every later locker gets the poisoned-lock error and its function never runs.
  for (int i = 0; i < 2; ++i) {
    bool ran = false;
    auto next = run_storage_task(pool, "get_kv", [&] { return db.with([&](int& v) { ran = true; return v; }); });
    EXPECT_EQ(future_error_of(next),
              CommandError("db/error", "storage lock poisoned: poisoned lock: another task failed inside"));
    EXPECT_FALSE(ran);
  }
  EXPECT_EQ(capture.records().size(), 1u);  // the poisoned answers are ordinary errors, not faults
}

TEST(StorageExecutor, CommandErrorPassesThroughUnchangedAndDoesNotPoison) {
  BlockingPool pool(1);
  Locked<int> db(7);
  log::Capture capture;
  auto failed = run_storage_task(pool, "memory_commit", [&] {
    return db.with([](int&) -> int { throw new_app_error("memory/conflict", "revision moved"); });
  });
  EXPECT_EQ(future_error_of(failed), CommandError("memory/conflict", "revision moved"));
  auto ok = run_storage_task(pool, "get_kv", [&] { return db.with([](int& v) { return v; }); });
  EXPECT_EQ(ok.get(), 7);
  EXPECT_TRUE(capture.records().empty());
}

TEST(StorageExecutor, OwnBlockingStyleAnswersWithDescriptionAndNoLog) {
  BlockingPool pool(1);
  log::Capture capture;
  auto f = run_own_blocking_task(pool, "secret_get", []() -> int { throw std::logic_error("boom"); });
  const CommandError e = future_error_of(f);
  EXPECT_EQ(e.code, "internal");
  EXPECT_TRUE(e.message.starts_with("secret_get task failed: task ")) << e.message;
  EXPECT_TRUE(e.message.ends_with("panicked with message \"boom\"")) << e.message;
  EXPECT_TRUE(capture.records().empty());
}

TEST(StorageExecutor, CancelledBeforeStartIsReportedAsFailure) {
  BlockingPool pool(1);
  log::Capture capture;
  std::promise<void> release, started;
  auto blocker = run_storage_task(pool, "first", [&started, gate = release.get_future().share()] {
    started.set_value();
    gate.wait();
    return 1;
  });
  started.get_future().wait();  // the one thread is busy, so the next job stays queued
  auto queued = run_storage_task(pool, "get_kv", [] { return 2; });
  std::thread stopper([&] { pool.shutdown(); });
  // The queued job is cancelled at once; the running one finishes.
  EXPECT_EQ(future_error_of(queued), CommandError("internal", "get_kv storage task failed"));
  release.set_value();
  stopper.join();
  EXPECT_EQ(blocker.get(), 1);
  const auto records = capture.records();
  ASSERT_EQ(records.size(), 1u);
  EXPECT_TRUE(records[0].message.starts_with("get_kv storage task failed: task ")) << records[0].message;
  EXPECT_TRUE(records[0].message.ends_with(" was cancelled")) << records[0].message;
}

TEST(StorageExecutor, BodiesHoldingTheLockNeverOverlap) {
  BlockingPool pool(8);
  Locked<int> db(0);
  std::atomic<int> inside{0}, max_inside{0};
  std::vector<std::future<void>> futures;
  for (int i = 0; i < 32; ++i)
    futures.push_back(run_storage_task(pool, "set_kv", [&] {
      db.with([&](int& v) {
        const int now = ++inside;
        max_inside = std::max(max_inside.load(), now);
        std::this_thread::sleep_for(std::chrono::microseconds(200));
        ++v;
        --inside;
      });
    }));
  for (auto& f : futures) f.get();
  EXPECT_EQ(max_inside.load(), 1);
  EXPECT_EQ(db.with([](int& v) { return v; }), 32);
}

// The waiting runners answer as the futures do: the body's CommandError unchanged, a fault or a job the
// shut pool would have cancelled as the style's failure, logged only in the storage style.
TEST(StorageExecutor, WaitingRunnersAnswerLikeTheirTasks) {
  enum class Runner { Beside, Queued, Own };
  struct Case {
    Runner runner;
    bool shut;  // the pool has shut down before the call
    const char* fault;  // the body throws this as a fault; null: a CommandError
    const char* message_start;
    const char* message_end;
    bool logged;
  };
  const Case cases[] = {
      {Runner::Beside, false, "boom", "get_kv storage task failed", "", true},
      {Runner::Queued, false, "boom", "get_kv storage task failed", "", true},
      {Runner::Own, false, "boom", "get_kv task failed: task ", " panicked with message \"boom\"", false},
      {Runner::Beside, false, nullptr, "revision moved", "", false},
      {Runner::Queued, false, nullptr, "revision moved", "", false},
      {Runner::Own, false, nullptr, "revision moved", "", false},
      {Runner::Beside, true, "boom", "get_kv storage task failed", "", true},
      {Runner::Queued, true, "boom", "get_kv storage task failed", "", true},
      {Runner::Own, true, "boom", "get_kv task failed: task ", " was cancelled", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << static_cast<int>(c.runner) << (c.shut ? " shut" : "") << " "
                                    << (c.fault ? c.fault : "error"));
    BlockingPool pool(1);
    SerialQueue queue(pool);
    if (c.shut) pool.shutdown();
    log::Capture capture;
    bool ran = false;
    const auto body = [&] {
      ran = true;
      if (c.fault) throw std::runtime_error(c.fault);
      throw new_app_error("memory/conflict", "revision moved");
    };
    std::optional<CommandError> answer;
    try {
      switch (c.runner) {
        case Runner::Beside: run_storage_body(pool, "get_kv", body); break;
        case Runner::Queued: run_storage_body(queue, SerialQueue::Place{}, "get_kv", body); break;
        case Runner::Own: run_own_blocking_body(pool, "get_kv", body); break;
      }
    } catch (const CommandError& e) {
      answer = e;
    }
    ASSERT_TRUE(answer.has_value());
    EXPECT_EQ(ran, !c.shut);
    if (c.runner == Runner::Queued && !c.shut) {
      // The failed body's turn ended with it: the next body runs (a turn left open would hold it for
      // good, so it waits on a thread of its own and the test gives up after a while).
      auto next_ran = std::make_shared<std::promise<void>>();
      std::thread([&queue, next_ran] {
        run_storage_body(queue, SerialQueue::Place{}, "get_kv", [] {});
        next_ran->set_value();
      }).detach();
      ASSERT_EQ(next_ran->get_future().wait_for(std::chrono::seconds(5)), std::future_status::ready);
    }
    EXPECT_TRUE(answer->message.starts_with(c.message_start)) << answer->message;
    EXPECT_TRUE(answer->message.ends_with(c.message_end)) << answer->message;
    const auto records = capture.records();
    ASSERT_EQ(records.size(), c.logged ? 1u : 0u);
    if (c.logged) {
      EXPECT_TRUE(records[0].message.starts_with("get_kv storage task failed: task ")) << records[0].message;
      EXPECT_TRUE(records[0].message.ends_with(c.shut ? " was cancelled" : " panicked with message \"boom\""))
          << records[0].message;
    }
  }
}

// A command waits for its body anyway, so the body starts on the waiting thread even when every pool
// thread is taken: here the pool's one thread runs a job that waits for the body itself (the way a
// long backup step waits for its cancel). A storage body whose turn has not come still waits for it.
TEST(StorageExecutor, AWaitedBodyNeverWaitsForABusyPool) {
  BlockingPool pool(1);
  SerialQueue queue(pool);
  std::promise<void> body_ran;
  auto busy = run_own_blocking_task(pool, "step", [ran = body_ran.get_future().share()] {
    return ran.wait_for(std::chrono::seconds(5)) == std::future_status::ready ? 1 : 0;
  });
  int runs = 0;
  run_storage_body(pool, "cancel", [&] { ++runs; });
  run_own_blocking_body(pool, "secret_get", [&] { ++runs; });
  run_storage_body(queue, SerialQueue::Place{}, "get_kv", [&] { ++runs; });
  EXPECT_EQ(runs, 3);
  body_ran.set_value();
  EXPECT_EQ(busy.get(), 1);

  // A body behind a place still unfilled waits on a pool thread until that place's job has run.
  SerialQueue::Place earlier = queue.reserve();
  std::vector<int> order;
  std::thread later([&] { run_storage_body(queue, SerialQueue::Place{}, "set_kv", [&] { order.push_back(2); }); });
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_TRUE(order.empty());
  run_storage_body(queue, std::move(earlier), "get_kv", [&] { order.push_back(1); });
  later.join();
  EXPECT_EQ(order, (std::vector<int>{1, 2}));
}

}  // namespace
}  // namespace qm::db