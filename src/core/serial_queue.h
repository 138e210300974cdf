// SerialQueue: jobs that must run one at a time, in a fixed order, on the blocking pool. A caller first
// takes a place in line (on the thread that knows the order, for the commands the main thread in the
// order their requests arrived) and fills it later, from any thread, with its job; a job starts only
// when every earlier place has finished its job or been given up, and the next one starts after it
// ends. The application keeps one such queue for the bodies of the storage executor, so two of them
// never run at once and a client's requests take effect in the order it sent them.
//
// A place that is destroyed unfilled is given up, so a call that fails before its blocking work cannot
// hold up the line. A job follows the pool's contract (core/blocking_pool.h): `run` on a pool thread (or
// on the caller's, run_here_if_due), `cancelled` if the pool shut down before it started. All member functions are thread-safe; the queue
// and its pool must outlive every place and every job handed to it.
#pragma once

#include <cstdint>
#include <map>
#include <mutex>
#include <optional>

#include "core/blocking_pool.h"
#include "core/function_ref.h"

namespace qm {

class SerialQueue {
 public:
  // One place in line; move-only. An empty place (default-constructed or moved from) holds nothing.
  class Place {
   public:
    Place() = default;
    ~Place();
    Place(Place&& other) noexcept;
    Place& operator=(Place&& other) noexcept;
    Place(const Place&) = delete;
    Place& operator=(const Place&) = delete;

    bool empty() const { return queue_ == nullptr; }

   private:
    friend class SerialQueue;
    Place(SerialQueue* queue, std::uint64_t number) : queue_(queue), number_(number) {}
    SerialQueue* queue_ = nullptr;
    std::uint64_t number_ = 0;
  };

  explicit SerialQueue(BlockingPool& pool) : pool_(pool) {}
  SerialQueue(const SerialQueue&) = delete;
  SerialQueue& operator=(const SerialQueue&) = delete;

  // The next place in line.
  Place reserve();
  // Fills `place` with `job`; an empty place takes the next place in line first. The job starts once its
  // turn has come; its task id is the pool's.
  void submit(Place place, BlockingPool::Job job);
  // Runs a job on the calling thread when its place's turn has come and no job of the queue runs (the
  // usual case: nobody else is using the queue at the moment), the way BlockingPool::run_here does, and
  // returns true once it has ended; the next place's turn comes after it as after a submitted job.
  // Otherwise returns false at once and leaves `place` as it was, for the caller to submit the job. An
  // empty place takes the next place in line first.
  bool run_here_if_due(Place& place, FunctionRef<void(std::uint64_t id)> run,
                       FunctionRef<void(std::uint64_t id)> cancelled);

 private:
  struct Finish;
  void fill(std::uint64_t number, std::optional<BlockingPool::Job> job);  // nullopt: given up
  void finished();
  void start_ready();

  BlockingPool& pool_;
  std::mutex mu_;
  std::uint64_t next_place_ = 0;  // the number the next reserve() hands out
  std::uint64_t turn_ = 0;        // the place whose job runs or runs next
  bool running_ = false;          // the job of `turn_` is in the pool
  bool starting_ = false;         // a thread is in start_ready()
  std::map<std::uint64_t, std::optional<BlockingPool::Job>> filled_;  // places filled or given up
};

}  // namespace qm
