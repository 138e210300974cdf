#include "core/serial_queue.h"

#include <memory>
#include <utility>

namespace qm {

// Ends the running job's turn however its job ends.
struct SerialQueue::Finish {
  SerialQueue* queue;
  ~Finish() { queue->finished(); }
};

SerialQueue::Place::~Place() {
  if (queue_ != nullptr) queue_->fill(number_, std::nullopt);
}

SerialQueue::Place::Place(Place&& other) noexcept
    : queue_(std::exchange(other.queue_, nullptr)), number_(other.number_) {}

SerialQueue::Place& SerialQueue::Place::operator=(Place&& other) noexcept {
  if (this != &other) {
    if (queue_ != nullptr) queue_->fill(number_, std::nullopt);
    queue_ = std::exchange(other.queue_, nullptr);
    number_ = other.number_;
  }
  return *this;
}

SerialQueue::Place SerialQueue::reserve() {
  std::lock_guard lock(mu_);
  return Place(this, next_place_++);
}

void SerialQueue::submit(Place place, BlockingPool::Job job) {
  if (place.empty()) place = reserve();
  const std::uint64_t number = place.number_;
  place.queue_ = nullptr;  // filled below, not given up
  fill(number, std::move(job));
}

bool SerialQueue::run_here_if_due(Place& place, FunctionRef<void(std::uint64_t id)> run,
                                  FunctionRef<void(std::uint64_t id)> cancelled) {
  if (place.empty()) place = reserve();
  {
    std::lock_guard lock(mu_);
    if (place.number_ != turn_ || running_) return false;
    running_ = true;
    place.queue_ = nullptr;  // taken here, not given up
  }
  const Finish finish{this};
  pool_.run_here(run, cancelled);
  return true;
}

void SerialQueue::fill(std::uint64_t number, std::optional<BlockingPool::Job> job) {
  {
    std::lock_guard lock(mu_);
    filled_.emplace(number, std::move(job));
  }
  start_ready();
}

void SerialQueue::finished() {
  {
    std::lock_guard lock(mu_);
    running_ = false;
    ++turn_;
  }
  start_ready();
}

void SerialQueue::start_ready() {
  std::unique_lock lock(mu_);
  // One thread starts jobs at a time; another that changed the state meanwhile leaves it to that one,
  // which looks again under the lock before it stops. A pool that has shut down cancels a job inside
  // submit(), on this thread: the loop, not a recursion, then moves on to the next place.
  if (starting_) return;
  starting_ = true;
  while (!running_) {
    auto it = filled_.find(turn_);
    if (it == filled_.end()) break;
    std::optional<BlockingPool::Job> job = std::move(it->second);
    filled_.erase(it);
    if (!job) {
      ++turn_;  // a place given up
      continue;
    }
    running_ = true;
    auto inner = std::make_shared<BlockingPool::Job>(std::move(*job));
    BlockingPool::Job outer;
    outer.run = [this, inner](std::uint64_t id) {
      Finish finish{this};
      inner->run(id);
    };
    outer.cancelled = [this, inner](std::uint64_t id) {
      Finish finish{this};
      if (inner->cancelled) inner->cancelled(id);
    };
    lock.unlock();
    pool_.submit(std::move(outer));
    lock.lock();
  }
  starting_ = false;
}

}  // namespace qm
