#include "core/background_writeback.h"

#include "core/files.h"

namespace qm {

BackgroundWriteback::BackgroundWriteback(int fd) : fd_(fd), thread_([this] { run(); }) {}

BackgroundWriteback::~BackgroundWriteback() { stop(); }

void BackgroundWriteback::request(std::uint64_t end) {
  {
    const std::lock_guard lock(mutex_);
    if (stopping_ || end <= requested_) return;
    requested_ = end;
  }
  changed_.notify_one();
}

void BackgroundWriteback::stop() noexcept {
  {
    const std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  changed_.notify_one();
  if (thread_.joinable()) thread_.join();
}

void BackgroundWriteback::run() {
  std::unique_lock lock(mutex_);
  for (;;) {
    changed_.wait(lock, [this] { return stopping_ || requested_ > started_; });
    if (stopping_) return;
    const std::uint64_t from = started_, to = requested_;
    lock.unlock();
    start_writeback(fd_, from, to - from);
    lock.lock();
    started_ = to;
  }
}

}  // namespace qm
