// Clock: the time source of the shell's timers (the exit fallback, housekeeping loops), so that tests can
// drive them without waiting. SystemClock is the real one; ManualClock is the scriptable double whose
// sleepers wake only when a test advances it. Both are safe to use from any thread.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <mutex>

namespace qm::shell {

class Clock {
 public:
  using Duration = std::chrono::steady_clock::duration;
  using TimePoint = std::chrono::steady_clock::time_point;

  virtual ~Clock() = default;
  virtual TimePoint now() = 0;
  // Blocks the calling thread for `d` of this clock's time.
  virtual void sleep_for(Duration d) = 0;
};

class SystemClock final : public Clock {
 public:
  TimePoint now() override;
  void sleep_for(Duration d) override;
};

// Starts at the steady clock's epoch plus one hour and moves only through advance().
class ManualClock final : public Clock {
 public:
  TimePoint now() override;
  void sleep_for(Duration d) override;

  void advance(Duration d);
  // Threads currently inside sleep_for.
  std::size_t sleepers() const;
  // Blocks until at least `n` threads are inside sleep_for (for tests that must not race a new thread).
  void wait_for_sleepers(std::size_t n) const;

 private:
  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  TimePoint now_ = TimePoint{} + std::chrono::hours(1);
  std::size_t sleepers_ = 0;
};

}  // namespace qm::shell
