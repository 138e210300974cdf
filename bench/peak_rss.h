// Peak resident memory of the benchmark process, for the benchmarks that report what a run costs in
// memory. The peak is reset through /proc/self/clear_refs first, so earlier benchmarks do not count;
// getrusage's ru_maxrss is the fallback where that is unavailable.
#pragma once

#include <sys/resource.h>

#include <cstdio>
#include <string>

namespace qm::bench {

inline void reset_peak_rss() {
  if (std::FILE* f = std::fopen("/proc/self/clear_refs", "w")) {
    std::fputs("5", f);
    std::fclose(f);
  }
}

// The process's resident set now (VmRSS) or at its peak since the last reset (VmHWM), in bytes.
inline double resident_bytes(const char* field) {
  if (std::FILE* f = std::fopen("/proc/self/status", "r")) {
    char line[256];
    const std::size_t n = std::char_traits<char>::length(field);
    while (std::fgets(line, sizeof line, f)) {
      unsigned long kb = 0;
      if (std::char_traits<char>::compare(line, field, n) == 0 && std::sscanf(line + n, ": %lu kB", &kb) == 1) {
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

inline double peak_rss_bytes() { return resident_bytes("VmHWM"); }
inline double current_rss_bytes() { return resident_bytes("VmRSS"); }

}  // namespace qm::bench
