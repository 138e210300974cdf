// TempDir: a fresh, empty directory under the system's temporary directory (mode 0700, a unique name
// per object), removed with everything in it when the object goes. The one temporary directory of the
// tests; the older names of the shell and desktop tests refer to it.
#pragma once

#include <stdlib.h>

#include <filesystem>
#include <stdexcept>
#include <string>
#include <system_error>

namespace qm::testing_support {

class TempDir {
 public:
  TempDir() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "qm-test-XXXXXX").string();
    if (!::mkdtemp(tmpl.data())) throw std::runtime_error("mkdtemp failed");
    path_ = tmpl;
  }
  ~TempDir() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

}  // namespace qm::testing_support

namespace qm::desktop::testing {
using qm::testing_support::TempDir;
}  // namespace qm::desktop::testing

namespace qm::shell::testing {
using qm::testing_support::TempDir;
}  // namespace qm::shell::testing
