// A window of a benchmark that a profiler records, so that fixture setup stays out of the profile. When
// QM_BENCH_PERF_CONTROL names the control FIFO of `perf record --control fifo:<path> -D -1`, the window
// writes "enable" when it opens and "disable" when it closes; unset, it does nothing. Under callgrind,
// `--toggle-collect=<function>` needs no help from here.
#pragma once

#include <cstdio>
#include <cstdlib>

namespace qm::bench {

class ProfileWindow {
 public:
  ProfileWindow() { send("enable\n"); }
  ProfileWindow(const ProfileWindow&) = delete;
  ProfileWindow& operator=(const ProfileWindow&) = delete;
  ~ProfileWindow() { send("disable\n"); }

 private:
  static void send(const char* command) {
    const char* path = std::getenv("QM_BENCH_PERF_CONTROL");
    if (path == nullptr || *path == '\0') return;
    if (std::FILE* f = std::fopen(path, "w")) {
      std::fputs(command, f);
      std::fclose(f);
    }
  }
};

}  // namespace qm::bench
