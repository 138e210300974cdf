// Has the kernel write a file out to its device while the file is still being written, from a thread of
// its own: a file flushed only once it is whole (an archive of gigabytes) would otherwise stay dirty in
// the page cache until the flush and then wait for all of it, and starting the writes from the writing
// thread stalls it whenever the device's queue is full. Only a hint: the flush that follows still makes
// the bytes durable and reports what failed.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <thread>

namespace qm {

class BackgroundWriteback {
 public:
  // `fd` (not owned) must stay open until stop() or the destructor.
  explicit BackgroundWriteback(int fd);
  ~BackgroundWriteback();
  BackgroundWriteback(const BackgroundWriteback&) = delete;
  BackgroundWriteback& operator=(const BackgroundWriteback&) = delete;

  // Asks for the file's bytes before `end` to be started out, those not asked for yet; returns at once.
  void request(std::uint64_t end);
  // Waits for the writes being started and ends the thread; a range still waiting is left to the flush.
  void stop() noexcept;

 private:
  void run();

  const int fd_;
  std::mutex mutex_;
  std::condition_variable changed_;
  std::uint64_t started_ = 0;
  std::uint64_t requested_ = 0;
  bool stopping_ = false;
  std::thread thread_;
};

}  // namespace qm
