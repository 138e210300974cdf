// FairMutex: a mutual-exclusion lock whose waiters acquire it in arrival order (a ticket lock), for state
// whose operations must take effect in the order they were asked for. Not recursive; a holder may keep it
// across blocking waits. Meets the Lockable requirements, so std::lock_guard and std::unique_lock work.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <mutex>

namespace qm {

class FairMutex {
 public:
  void lock() {
    std::unique_lock guard(mu_);
    const std::uint64_t ticket = next_ticket_++;
    turn_.wait(guard, [&] { return now_serving_ == ticket; });
  }
  bool try_lock() {
    std::lock_guard guard(mu_);
    if (now_serving_ != next_ticket_) return false;
    ++next_ticket_;
    return true;
  }
  void unlock() {
    {
      std::lock_guard guard(mu_);
      ++now_serving_;
    }
    turn_.notify_all();
  }

 private:
  std::mutex mu_;
  std::condition_variable turn_;
  std::uint64_t next_ticket_ = 0;
  std::uint64_t now_serving_ = 0;
};

}  // namespace qm
