#include "core/blocking_pool.h"

#include <algorithm>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <utility>

namespace qm {

unsigned BlockingPool::default_threads() {
  // Bodies mostly wait on the database lock or on files; a few more threads than cores keeps file work
  // from queueing behind a long database call.
  return std::clamp(std::thread::hardware_concurrency() * 2u, 4u, 32u);
}

struct BlockingPool::State {
  std::mutex mu;
  std::condition_variable cv;
  std::deque<std::pair<std::uint64_t, Job>> queue;
  std::uint64_t next_id = 1;
  bool stopping = false;
};

BlockingPool::BlockingPool(unsigned threads) : state_(std::make_shared<State>()) {
  threads_.reserve(threads);
  for (unsigned i = 0; i < threads; ++i) threads_.emplace_back([state = state_] { worker(state); });
}

BlockingPool::~BlockingPool() { shutdown(); }

std::uint64_t BlockingPool::submit(Job job) {
  State& s = *state_;
  std::unique_lock lock(s.mu);
  const std::uint64_t id = s.next_id++;
  if (s.stopping) {
    lock.unlock();
    if (job.cancelled) job.cancelled(id);
    return id;
  }
  s.queue.emplace_back(id, std::move(job));
  lock.unlock();
  s.cv.notify_one();
  return id;
}

void BlockingPool::run_here(FunctionRef<void(std::uint64_t id)> run,
                            FunctionRef<void(std::uint64_t id)> cancelled) {
  State& s = *state_;
  std::unique_lock lock(s.mu);
  const std::uint64_t id = s.next_id++;
  const bool stopping = s.stopping;
  lock.unlock();
  if (stopping) cancelled(id);
  else run(id);
}

void BlockingPool::shutdown() {
  State& s = *state_;
  std::deque<std::pair<std::uint64_t, Job>> dropped;
  {
    std::lock_guard lock(s.mu);
    if (s.stopping && threads_.empty()) return;
    s.stopping = true;
    dropped.swap(s.queue);
  }
  s.cv.notify_all();
  for (auto& [id, job] : dropped)
    if (job.cancelled) job.cancelled(id);
  for (auto& t : threads_) {
    if (!t.joinable()) continue;
    // A job that shuts the pool down from inside cannot join its own thread; that thread leaves its
    // loop once the job has ended, touching only the shared state.
    if (t.get_id() == std::this_thread::get_id()) t.detach();
    else t.join();
  }
  std::lock_guard lock(s.mu);
  threads_.clear();
}

void BlockingPool::worker(const std::shared_ptr<State>& state) {
  State& s = *state;
  for (;;) {
    std::pair<std::uint64_t, Job> item;
    {
      std::unique_lock lock(s.mu);
      s.cv.wait(lock, [&s] { return s.stopping || !s.queue.empty(); });
      if (s.queue.empty()) return;
      item = std::move(s.queue.front());
      s.queue.pop_front();
    }
    item.second.run(item.first);
  }
}

}  // namespace qm
