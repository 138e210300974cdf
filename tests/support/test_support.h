// Shared helpers of the tests: readable CommandError output, catching an expected error, waiting for a
// background step, the working folder for a scope, and the temporary directory of support/temp_dir.h.
#pragma once

#include <gtest/gtest.h>

#include <cctype>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <ostream>
#include <set>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "core/command_error.h"
#include "support/temp_dir.h"

namespace qm {
inline void PrintTo(const CommandError& e, std::ostream* os) { *os << e.debug(); }
}  // namespace qm

namespace qm::testing_support {

// A table case's description as a test name: every character but a letter or digit becomes '_'.
inline std::string case_test_name(std::string_view description) {
  std::string name;
  for (char ch : description) name += std::isalnum(static_cast<unsigned char>(ch)) ? ch : '_';
  return name;
}

// Polls `done` every 10 ms until it holds (true) or `limit` has passed (false): for a test waiting on a
// step of a background thread, never a speed check.
inline bool eventually(const std::function<bool()>& done, std::chrono::milliseconds limit = std::chrono::seconds(30)) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return true;
}

// The process's working folder for a scope, given back when it goes whatever the test's end. It is the
// process's: one scope at a time, from the test's thread.
class ScopedWorkingFolder {
 public:
  explicit ScopedWorkingFolder(const std::filesystem::path& folder) : previous_(std::filesystem::current_path()) {
    std::filesystem::current_path(folder);
  }
  ~ScopedWorkingFolder() { std::filesystem::current_path(previous_); }
  ScopedWorkingFolder(const ScopedWorkingFolder&) = delete;
  ScopedWorkingFolder& operator=(const ScopedWorkingFolder&) = delete;

 private:
  std::filesystem::path previous_;
};

// What error_of answers for a call that throws nothing.
inline const CommandError kNoError("none", "no error");

// The CommandError `f` throws, or kNoError when it returns.
inline CommandError error_of(const std::function<void()>& f) {
  try {
    f();
  } catch (const CommandError& e) {
    return e;
  }
  return kNoError;
}

// Expects `f` to throw the CommandError of `code` and `message`.
inline void expect_error(const std::function<void()>& f, std::string_view code, std::string_view message) {
  try {
    f();
    ADD_FAILURE() << "no error; expected " << message;
  } catch (const CommandError& e) {
    EXPECT_EQ(e.code, code);
    EXPECT_EQ(e.message, message);
  }
}

// The text of some bytes, and the bytes of a text.
inline std::string bytes_text(const std::vector<std::uint8_t>& bytes) { return {bytes.begin(), bytes.end()}; }
inline std::vector<std::uint8_t> bytes_of(std::string_view text) { return {text.begin(), text.end()}; }

// The names of the entries in `dir`, sorted; none when it cannot be read.
inline std::set<std::string> names_in(const std::filesystem::path& dir) {
  std::set<std::string> names;
  std::error_code ec;
  for (const auto& e : std::filesystem::directory_iterator(dir, ec)) names.insert(e.path().filename().string());
  return names;
}

}  // namespace qm::testing_support
