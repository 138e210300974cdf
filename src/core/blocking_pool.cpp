#include "core/blocking_pool.h"

#include <algorithm>

namespace qm {

unsigned BlockingPool::default_threads() {
  // Bodies mostly wait on the database lock or on files; a few more threads than cores keeps file work
  // from queueing behind a long database call.
  return std::clamp(std::thread::hardware_concurrency() * 2u, 4u, 32u);
}

BlockingPool::BlockingPool(unsigned threads) {
  threads_.reserve(threads);
  for (unsigned i = 0; i < threads; ++i) threads_.emplace_back([this] { worker(); });
}

BlockingPool::~BlockingPool() { shutdown(); }

std::uint64_t BlockingPool::submit(Job job) {
  std::unique_lock lock(mu_);
  const std::uint64_t id = next_id_++;
  if (stopping_) {
    lock.unlock();
    if (job.cancelled) job.cancelled(id);
    return id;
  }
  queue_.emplace_back(id, std::move(job));
  lock.unlock();
  cv_.notify_one();
  return id;
}

void BlockingPool::run_here(FunctionRef<void(std::uint64_t id)> run,
                            FunctionRef<void(std::uint64_t id)> cancelled) {
  std::unique_lock lock(mu_);
  const std::uint64_t id = next_id_++;
  const bool stopping = stopping_;
  lock.unlock();
  if (stopping) cancelled(id);
  else run(id);
}

void BlockingPool::shutdown() {
  std::deque<std::pair<std::uint64_t, Job>> dropped;
  {
    std::lock_guard lock(mu_);
    if (stopping_ && threads_.empty()) return;
    stopping_ = true;
    dropped.swap(queue_);
  }
  cv_.notify_all();
  for (auto& [id, job] : dropped)
    if (job.cancelled) job.cancelled(id);
  for (auto& t : threads_) {
    if (!t.joinable()) continue;
    // A job that shuts the pool down from inside cannot join its own thread.
    if (t.get_id() == std::this_thread::get_id()) t.detach();
    else t.join();
  }
  std::lock_guard lock(mu_);
  threads_.clear();
}

void BlockingPool::worker() {
  for (;;) {
    std::pair<std::uint64_t, Job> item;
    {
      std::unique_lock lock(mu_);
      cv_.wait(lock, [this] { return stopping_ || !queue_.empty(); });
      if (queue_.empty()) return;
      item = std::move(queue_.front());
      queue_.pop_front();
    }
    item.second.run(item.first);
  }
}

}  // namespace qm
