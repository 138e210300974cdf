// The scratch folder of one benchmark: "qm-bench-<name>-<pid>" under the system's temporary folder, with
// whatever an earlier round left there removed. The folder itself is not made; the database open (or the
// caller) makes it.
#pragma once

#include <unistd.h>

#include <filesystem>
#include <string>
#include <string_view>

namespace qm::bench {

inline std::filesystem::path bench_dir(std::string_view name) {
  auto dir = std::filesystem::temp_directory_path() /
             ("qm-bench-" + std::string(name) + "-" + std::to_string(::getpid()));
  std::filesystem::remove_all(dir);
  return dir;
}

}  // namespace qm::bench
