// Folder modes, for the tests of the folders the program makes: the process's umask for a scope (a child
// started meanwhile inherits it), a mode in octal as the tests compare it, and the folders of a tree that the
// group or others may enter, read or write.
// The umask is the process's: one scope at a time, from the test's thread.
#pragma once

#include <sys/stat.h>

#include <cstdio>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

namespace qm::testing_support {

class ScopedUmask {
 public:
  explicit ScopedUmask(mode_t mask) : previous_(::umask(mask)) {}
  ~ScopedUmask() { ::umask(previous_); }
  ScopedUmask(const ScopedUmask&) = delete;
  ScopedUmask& operator=(const ScopedUmask&) = delete;

 private:
  mode_t previous_;
};

// The permission bits of what `path` names in octal ("0700"); a link's own, never followed. "" when it cannot
// be read.
inline std::string mode_text(const std::filesystem::path& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return "";
  char mode[8];
  std::snprintf(mode, sizeof mode, "%04o", static_cast<unsigned>(st.st_mode & 07777));
  return mode;
}

// The folders below `root` (not `root` itself) whose mode gives the group or others anything, each as its
// path relative to `root`, a blank and its mode in octal; the folders `skip` names are left out with all
// below them. Links are not followed.
inline std::vector<std::string> folders_open_to_others(const std::filesystem::path& root,
                                                       const std::function<bool(const std::filesystem::path&)>& skip = {}) {
  namespace fs = std::filesystem;
  std::vector<std::string> open;
  for (auto it = fs::recursive_directory_iterator(root); it != fs::recursive_directory_iterator(); ++it) {
    if (it->is_symlink() || !it->is_directory()) continue;
    const fs::path relative = fs::relative(it->path(), root);
    if (skip && skip(relative)) {
      it.disable_recursion_pending();
      continue;
    }
    struct stat st {};
    if (::lstat(it->path().c_str(), &st) != 0 || (st.st_mode & 0077) == 0) continue;
    open.push_back(relative.string() + " " + mode_text(it->path()));
  }
  return open;
}

}  // namespace qm::testing_support
