// The serial queue over a real pool: jobs start in the order of their places whatever the order they
// were filled in and whether the filling thread ran them itself, never overlap, a place given up or
// left empty keeps the line moving, and a pool that has shut down cancels every job in order.
#include "core/serial_queue.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <future>
#include <mutex>
#include <random>
#include <thread>
#include <vector>

namespace qm {
namespace {

// Records the order jobs ran in and whether two ever ran at once.
struct Journal {
  std::mutex mu;
  std::vector<int> ran;
  std::vector<int> cancelled;
  std::atomic<int> inside{0};
  std::atomic<int> most_inside{0};

  BlockingPool::Job job(int n, std::shared_ptr<std::promise<void>> done = nullptr) {
    BlockingPool::Job j;
    j.run = [this, n, done](std::uint64_t) {
      const int now = ++inside;
      most_inside = std::max(most_inside.load(), now);
      std::this_thread::yield();
      {
        std::lock_guard lock(mu);
        ran.push_back(n);
      }
      --inside;
      if (done) done->set_value();
    };
    j.cancelled = [this, n, done](std::uint64_t) {
      {
        std::lock_guard lock(mu);
        cancelled.push_back(n);
      }
      if (done) done->set_value();
    };
    return j;
  }
};

// The places are filled through submit(), or, in the second round, each job is first offered to
// run_here_if_due on the filling thread and submitted only when its turn has not come.
TEST(SerialQueue, JobsStartInTheOrderOfTheirPlacesAndNeverOverlap) {
  for (const bool offered_here : {false, true}) {
    SCOPED_TRACE(offered_here ? "run here where due" : "submitted");
    BlockingPool pool(8);
    SerialQueue queue(pool);
    Journal journal;
    constexpr int kJobs = 200;
    std::vector<SerialQueue::Place> places;
    for (int i = 0; i < kJobs; ++i) places.push_back(queue.reserve());
    std::vector<int> fill_order(kJobs);
    for (int i = 0; i < kJobs; ++i) fill_order[i] = i;
    std::shuffle(fill_order.begin(), fill_order.end(), std::mt19937(7));

    auto last = std::make_shared<std::promise<void>>();
    auto finished = last->get_future();
    std::atomic<int> ran_here{0};
    // Four threads fill the places, each its share of the shuffled order.
    std::vector<std::thread> fillers;
    for (int t = 0; t < 4; ++t) {
      fillers.emplace_back([&, t] {
        for (int k = t; k < kJobs; k += 4) {
          const int n = fill_order[k];
          BlockingPool::Job job = journal.job(n, n == kJobs - 1 ? last : nullptr);
          if (offered_here && queue.run_here_if_due(places[n], job.run, job.cancelled)) {
            ++ran_here;
            continue;
          }
          queue.submit(std::move(places[n]), std::move(job));
        }
      });
    }
    for (auto& f : fillers) f.join();
    finished.wait();
    std::vector<int> expected(kJobs);
    for (int i = 0; i < kJobs; ++i) expected[i] = i;
    std::lock_guard lock(journal.mu);
    EXPECT_EQ(journal.ran, expected);
    EXPECT_EQ(journal.most_inside.load(), 1);
    // The first place is always due when it is filled, since nothing can run before it.
    if (offered_here) {
      EXPECT_GE(ran_here.load(), 1);
    }
  }
}

TEST(SerialQueue, APlaceGivenUpOrLeftEmptyKeepsTheLineMoving) {
  BlockingPool pool(2);
  SerialQueue queue(pool);
  Journal journal;
  auto first = queue.reserve();
  auto given_up = std::make_unique<SerialQueue::Place>(queue.reserve());
  auto third = queue.reserve();
  auto done = std::make_shared<std::promise<void>>();
  auto finished = done->get_future();

  queue.submit(std::move(third), journal.job(3));
  queue.submit(SerialQueue::Place{}, journal.job(4, done));  // an empty place queues at the end
  queue.submit(std::move(first), journal.job(1));
  given_up.reset();  // the call behind this place failed before its blocking work
  finished.wait();
  std::lock_guard lock(journal.mu);
  EXPECT_EQ(journal.ran, (std::vector<int>{1, 3, 4}));
}

TEST(SerialQueue, AfterShutdownEveryJobIsCancelledInItsTurn) {
  BlockingPool pool(1);
  SerialQueue queue(pool);
  Journal journal;
  pool.shutdown();
  // Many places filled last to first: the first fill cancels them all, in order and without recursing
  // once per job.
  constexpr int kJobs = 20'000;
  std::vector<SerialQueue::Place> places;
  for (int i = 0; i < kJobs; ++i) places.push_back(queue.reserve());
  for (int i = kJobs - 1; i >= 0; --i) queue.submit(std::move(places[i]), journal.job(i));
  std::lock_guard lock(journal.mu);
  ASSERT_EQ(journal.cancelled.size(), static_cast<std::size_t>(kJobs));
  EXPECT_TRUE(std::is_sorted(journal.cancelled.begin(), journal.cancelled.end()));
  EXPECT_TRUE(journal.ran.empty());
}

}  // namespace
}  // namespace qm
