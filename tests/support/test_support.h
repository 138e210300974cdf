// Shared helpers of the storage tests: readable CommandError output, catching an expected error, and a
// temporary directory removed at the end of the test.
#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <ostream>
#include <string>

#include "core/command_error.h"

namespace qm {
inline void PrintTo(const CommandError& e, std::ostream* os) { *os << e.debug(); }
}  // namespace qm

namespace qm::testing_support {

// The CommandError `f` throws, or {"none", "no error"} when it returns.
inline CommandError error_of(const std::function<void()>& f) {
  try {
    f();
  } catch (const CommandError& e) {
    return e;
  }
  return CommandError("none", "no error");
}

// A fresh directory path under the system temporary directory (not created), removed with its contents
// when the object goes.
class TempDir {
 public:
  TempDir() {
    const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
    path_ = std::filesystem::temp_directory_path() /
            ("qm-" + std::string(info->test_suite_name()) + "-" + info->name() + "-" + std::to_string(::getpid()));
    std::filesystem::remove_all(path_);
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
