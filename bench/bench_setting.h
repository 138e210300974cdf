// A benchmark's size taken from the environment, so that a run by hand can be made smaller or larger
// than the one the issue measures; an unset or empty variable gives the default.
#pragma once

#include <cstdint>
#include <cstdlib>

namespace qm::bench {

inline std::uint64_t bench_setting(const char* name, std::uint64_t fallback) {
  const char* text = std::getenv(name);
  return text != nullptr && *text != '\0' ? std::strtoull(text, nullptr, 10) : fallback;
}

}  // namespace qm::bench
