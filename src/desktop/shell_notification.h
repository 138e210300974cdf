// ShellNotifier: tells the desktop that file associations changed, so that "Open with" lists are
// rebuilt. Where the platform has no such broadcast (Linux reads the associations afresh), the
// notification is counted, which is also what tests observe. Safe to call from any thread.
#pragma once

#include <atomic>

namespace qm::desktop {

class ShellNotifier {
 public:
  virtual ~ShellNotifier() = default;
  virtual void notify_associations_changed() = 0;
};

// Counts the notifications; the Linux notifier and the tests' observer.
class NotificationCounter final : public ShellNotifier {
 public:
  void notify_associations_changed() override { count_.fetch_add(1, std::memory_order_relaxed); }
  int count() const { return count_.load(std::memory_order_relaxed); }

 private:
  std::atomic<int> count_{0};
};

}  // namespace qm::desktop
