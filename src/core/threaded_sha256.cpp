/*
 * Hands pieces to a worker thread through a single slot guarded by mutex_. update() fills the slot
 * and sets busy_; run() hashes the piece, clears busy_ and wakes whoever waits. digest_ is used
 * without the lock, by whichever side busy_ gives the turn.
 */
#include "core/threaded_sha256.h"

#include <utility>

namespace qm {

// thread_ is declared last, so every member run() uses is built before it starts.
ThreadedSha256::ThreadedSha256() : thread_([this] { run(); }) {}

ThreadedSha256::~ThreadedSha256() {
  {
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [this] { return !busy_; });
    stopping_ = true;
  }
  changed_.notify_all();
  thread_.join();
}

void ThreadedSha256::update(std::span<const std::uint8_t> bytes) {
  if (bytes.empty()) return;
  {
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [this] { return !busy_; });
    piece_ = bytes;
    busy_ = true;
  }
  changed_.notify_all();
}

void ThreadedSha256::wait() {
  std::unique_lock lock(mutex_);
  changed_.wait(lock, [this] { return !busy_; });
  if (failure_) std::rethrow_exception(std::exchange(failure_, nullptr));
}

std::string ThreadedSha256::take_hex() {
  wait();
  // The thread is idle until the next update, so the digest is this thread's to finish and replace.
  std::string hex = digest_.finish_hex();
  digest_ = Sha256();
  return hex;
}

void ThreadedSha256::run() {
  std::unique_lock lock(mutex_);
  for (;;) {
    changed_.wait(lock, [this] { return busy_ || stopping_; });
    if (!busy_) return;
    const std::span<const std::uint8_t> piece = piece_;
    lock.unlock();
    std::exception_ptr failure;
    try {
      digest_.update(piece);
    } catch (...) {
      failure = std::current_exception();
    }
    lock.lock();
    // The first failure stays until wait() takes it; later ones are dropped meanwhile.
    if (failure && !failure_) failure_ = failure;
    busy_ = false;
    changed_.notify_all();
  }
}

}  // namespace qm
