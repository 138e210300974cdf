/*
 * Backs the shell's timers with the real steady clock or a hand-driven one, whose time and sleeper
 * count share one mutex and one condition variable.
 */
#include "shell/clock.h"

#include <thread>

namespace qm::shell {

Clock::TimePoint SystemClock::now() { return std::chrono::steady_clock::now(); }

void SystemClock::sleep_for(Duration d) { std::this_thread::sleep_for(d); }

Clock::TimePoint ManualClock::now() {
  std::lock_guard lock(mu_);
  return now_;
}

void ManualClock::sleep_for(Duration d) {
  std::unique_lock lock(mu_);
  const TimePoint until = now_ + d;
  ++sleepers_;
  cv_.notify_all();
  // With now_ at 1 h, a 10 s sleep waits for 1 h 10 s; advance(4 s) wakes it, the predicate fails
  // and it waits on.
  cv_.wait(lock, [&] { return now_ >= until; });
  --sleepers_;
  cv_.notify_all();
}

void ManualClock::advance(Duration d) {
  std::lock_guard lock(mu_);
  now_ += d;
  cv_.notify_all();
}

std::size_t ManualClock::sleepers() const {
  std::lock_guard lock(mu_);
  return sleepers_;
}

void ManualClock::wait_for_sleepers(std::size_t n) const {
  std::unique_lock lock(mu_);
  cv_.wait(lock, [&] { return sleepers_ >= n; });
}

}  // namespace qm::shell
