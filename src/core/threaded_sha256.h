// A SHA-256 whose updates run on a thread of its own, so that hashing a buffer overlaps whatever else the
// caller does with the same bytes (encrypting and writing them). Pieces are hashed in the order handed
// over. Used by one calling thread at a time.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <exception>
#include <mutex>
#include <span>
#include <string>
#include <thread>

#include "core/sha256.h"

namespace qm {

class ThreadedSha256 {
 public:
  ThreadedSha256();
  // Waits for the piece being hashed, so that its bytes may be freed after.
  ~ThreadedSha256();
  ThreadedSha256(const ThreadedSha256&) = delete;
  ThreadedSha256& operator=(const ThreadedSha256&) = delete;

  // Hands `bytes` to the thread once the previous piece is hashed, and returns without waiting for it.
  // The bytes must stay as they are until the next update, wait or take_hex.
  void update(std::span<const std::uint8_t> bytes);
  // Returns once every piece handed over is hashed; rethrows a failure of the hash.
  void wait();
  // The digest of every piece since the last take_hex (64 lower-case hexadecimal digits); the next
  // update starts a new digest.
  std::string take_hex();

 private:
  void run();

  std::mutex mutex_;
  std::condition_variable changed_;
  std::span<const std::uint8_t> piece_;
  bool busy_ = false;
  bool stopping_ = false;
  std::exception_ptr failure_;
  Sha256 digest_;
  std::thread thread_;
};

}  // namespace qm
