// Peak resident memory of the benchmark process, for benchmarks that report what their work costs in
// memory. Linux: the high-water mark is reset through /proc/self/clear_refs so that earlier benchmarks do
// not count, and read back from /proc/self/status; getrusage's ru_maxrss is the fallback where those are
// unavailable (it cannot be reset). One benchmark at a time; the counters are process-wide.
#pragma once

#include <sys/resource.h>

#include <cstdio>

namespace qm::bench {

inline void reset_peak_rss() {
  if (std::FILE* f = std::fopen("/proc/self/clear_refs", "w")) {
    std::fputs("5", f);
    std::fclose(f);
  }
}

// In bytes.
inline double peak_rss_bytes() {
  if (std::FILE* f = std::fopen("/proc/self/status", "r")) {
    char line[256];
    while (std::fgets(line, sizeof line, f)) {
      unsigned long kb = 0;
      if (std::sscanf(line, "VmHWM: %lu kB", &kb) == 1) {
        std::fclose(f);
        return static_cast<double>(kb) * 1024;
      }
    }
    std::fclose(f);
  }
  rusage ru{};
  getrusage(RUSAGE_SELF, &ru);
  return static_cast<double>(ru.ru_maxrss) * 1024;
}

}  // namespace qm::bench
