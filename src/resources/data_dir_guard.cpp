#include "resources/data_dir_guard.h"

#include <algorithm>
#include <cstdlib>
#include <memory>
#include <string>
#include <system_error>

#include "resources/resource_errors.h"

namespace qm::resources {

namespace {

// The kernel's own name of what the descriptor has open, every link already resolved.
std::filesystem::path open_path_of(int fd) {
  std::error_code ec;
  std::filesystem::path path = std::filesystem::read_symlink("/proc/self/fd/" + std::to_string(fd), ec);
  if (ec) throw map_io_error(ec);
  return path;
}

std::filesystem::path resolved(const std::filesystem::path& path) {
  const std::unique_ptr<char, decltype(&std::free)> real(::realpath(path.c_str(), nullptr), &std::free);
  if (real) return std::filesystem::path(real.get());
  // A data directory that cannot be resolved (it always exists once the database is open): its own path.
  std::filesystem::path own = std::filesystem::absolute(path).lexically_normal();
  if (!own.has_filename() && own.has_relative_path()) own = own.parent_path();  // no trailing separator
  return own;
}

// Compared component by component, so "/data-2" does not lie inside "/data".
bool lies_inside(const std::filesystem::path& path, const std::filesystem::path& root) {
  const auto [r, p] = std::mismatch(root.begin(), root.end(), path.begin(), path.end());
  return r == root.end();
}

}  // namespace

void refuse_inside_data_dir(int fd, const std::filesystem::path& data_dir) {
  if (lies_inside(open_path_of(fd), resolved(data_dir))) throw resource_path_inside_data_dir();
}

}  // namespace qm::resources
