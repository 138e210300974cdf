// BlockingPool: the fixed pool of threads that runs command bodies and other blocking work.
//
// Jobs run in submission order as threads free up. A job is a pair of callbacks: `run` on a pool thread,
// and `cancelled` if the pool shuts down before the job started (a job that started always runs to its
// end). `run` must not throw; the storage executor wraps bodies so that faults are reported, not thrown.
// All member functions but shutdown() are thread-safe. Destroying the pool shuts it down and joins its threads.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <thread>
#include <vector>

#include "core/function_ref.h"

namespace qm {

class BlockingPool {
 public:
  struct Job {
    std::function<void(std::uint64_t id)> run;
    std::function<void(std::uint64_t id)> cancelled;
  };

  explicit BlockingPool(unsigned threads = default_threads());
  ~BlockingPool();
  BlockingPool(const BlockingPool&) = delete;
  BlockingPool& operator=(const BlockingPool&) = delete;

  // Queues a job and returns its task id (unique within the pool). After shutdown() the job is
  // cancelled at once, on the calling thread.
  std::uint64_t submit(Job job);

  // Runs a job on the calling thread instead, with the task id a submitted one would have had: `run`
  // at once, or `cancelled` after shutdown(), as submit() would. For a caller that would submit a job
  // and then only wait for it, where the hand-over to a pool thread and back costs two thread wake-ups
  // and buys nothing. Such a job takes none of the pool's threads, and shutdown() does not wait for it:
  // its caller is running it. Both callbacks may throw; the exception reaches the caller.
  void run_here(FunctionRef<void(std::uint64_t id)> run, FunctionRef<void(std::uint64_t id)> cancelled);

  // Stops taking jobs, cancels the queued ones, waits for the running ones and joins the threads. One
  // caller at a time (the owner, or the destructor); a job may call it on its own thread.
  void shutdown();

  static unsigned default_threads();

 private:
  // What the threads share with the pool. Each thread holds it as well: the last owner of whatever owns
  // the pool (the application) can be a job's captures, let go on one of the pool's own threads, which
  // then destroys the pool with that thread still inside its loop.
  struct State;
  static void worker(const std::shared_ptr<State>& state);

  std::shared_ptr<State> state_;
  std::vector<std::thread> threads_;
};

}  // namespace qm
