#include "shell/last_words.h"

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>

namespace qm::shell {
namespace {

std::atomic<LastWords> g_words{nullptr};

struct Saying {
  std::mutex mu;
  std::condition_variable said;
  bool started = false;
  bool done = false;
};

// Never destroyed: an end may say the last words while static destructors run on another thread.
Saying& saying() {
  static Saying* s = new Saying;
  return *s;
}

}  // namespace

void set_last_words(LastWords words) { g_words.store(words); }

void say_last_words(std::chrono::milliseconds bound) {
  const LastWords words = g_words.load();
  if (words == nullptr) return;
  Saying& s = saying();
  std::unique_lock lock(s.mu);
  if (!s.started) {
    s.started = true;
    try {
      std::thread([words, &s] {
        words();
        {
          std::lock_guard done(s.mu);
          s.done = true;
        }
        s.said.notify_all();
      }).detach();
    } catch (const std::system_error&) {
      // No thread to be had: said here, unbounded.
      lock.unlock();
      words();
      lock.lock();
      s.done = true;
      s.said.notify_all();
    }
  }
  s.said.wait_for(lock, bound, [&] { return s.done; });
}

}  // namespace qm::shell
