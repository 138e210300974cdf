// The blocking pool destroyed by a job's captures on one of its own threads, the way the last handle of
// the application can go.
#include "core/blocking_pool.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstddef>
#include <cstring>
#include <future>
#include <memory>
#include <new>
#include <thread>
#include <vector>

namespace qm {
namespace {

using namespace std::chrono_literals;

// The application owns its pools, and a task's job holds a counted handle of the application: when that
// handle is the last, the job's end destroys the pool on the pool's own thread. That thread must then
// leave without touching the pool: here its memory is scribbled over as soon as it is destroyed, so a
// look at its mutex afterwards fails (the thread dies and takes the test binary with it).
TEST(BlockingPool, AJobThatLetsGoOfThePoolsLastOwnerEndsOnThePoolsOwnThread) {
  struct alignas(BlockingPool) Storage {
    std::byte bytes[sizeof(BlockingPool)];
  };
  std::vector<std::unique_ptr<Storage>> kept;  // never reused while a thread might still look
  for (int round = 0; round < 20; ++round) {
    kept.push_back(std::make_unique<Storage>());
    auto destroyed = std::make_shared<std::promise<void>>();
    std::future<void> destroyed_future = destroyed->get_future();
    std::shared_ptr<BlockingPool> owner(new (kept.back()->bytes) BlockingPool(2), [destroyed](BlockingPool* pool) {
      pool->~BlockingPool();
      std::memset(static_cast<void*>(pool), 0xFF, sizeof(BlockingPool));
      destroyed->set_value();
    });
    std::promise<void> released;
    BlockingPool::Job job;
    job.run = [owner, let_go = released.get_future().share()](std::uint64_t) { let_go.wait(); };
    owner->submit(std::move(job));
    owner.reset();  // the job's captures hold the last owner now
    released.set_value();
    ASSERT_EQ(destroyed_future.wait_for(10s), std::future_status::ready);
  }
  std::this_thread::sleep_for(50ms);  // time for a thread that still looks at its pool to fail
}

}  // namespace
}  // namespace qm
