#include "db/data_dir.h"

#include <sys/stat.h>

#include <cerrno>
#include <system_error>

#include "core/command_error.h"

namespace qm::storage {

namespace {

bool is_existing_directory(const std::filesystem::path& p) {
  std::error_code ec;
  return std::filesystem::is_directory(p, ec);
}

// Returns 0 or the errno of the failure; an existing directory counts as success.
int create_one(const std::filesystem::path& p) {
  if (::mkdir(p.c_str(), 0700) == 0) return 0;
  const int err = errno;
  if (is_existing_directory(p)) return 0;
  return err;
}

// Parents first, as far as they are missing; the directory itself last.
int create_all(const std::filesystem::path& p) {
  if (p.empty()) return 0;
  const int first = create_one(p);
  if (first != ENOENT) return first;
  const std::filesystem::path parent = p.parent_path();
  if (parent.empty() || parent == p) return first;
  if (const int err = create_all(parent)) return err;
  return create_one(p);
}

}  // namespace

void create_data_dir(const std::filesystem::path& path) {
  if (const int err = create_all(path)) throw map_errno(err);
}

}  // namespace qm::storage
