// Fails the test program of a sanitizer build when a child it started (the quiremark executable) wrote
// a sanitizer report. The child writes its reports to QM_SANITIZER_REPORT_DIR/parent-<parent pid>.<pid>
// (see hooks.cpp), not to the standard error its test reads, and its exit status alone would not do: a
// test may stop its child, or expect it to fail. ctest runs one test a program, so the failure names
// the test whose child it was; scripts/sanitize also fails the run for every report in the folder.

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace {

class ChildReports final : public testing::Environment {
 public:
  void TearDown() override {
    namespace fs = std::filesystem;
    const std::string prefix = "parent-" + std::to_string(::getpid()) + ".";
    std::error_code error;
    std::vector<fs::path> reports;
    for (const auto& entry : fs::directory_iterator(QM_SANITIZER_REPORT_DIR, error)) {
      if (entry.path().filename().string().starts_with(prefix)) reports.push_back(entry.path());
    }
    for (const auto& report : reports) {
      std::ifstream in(report);
      std::ostringstream text;
      text << in.rdbuf();
      ADD_FAILURE() << "a child program wrote a sanitizer report, " << report.string() << ":\n" << text.str();
      // Shown here, it is counted but not shown again by scripts/sanitize.
      fs::rename(report, report.parent_path() / ("reported-" + report.filename().string()), error);
    }
  }
};

// gtest owns the environment once it is added; before main runs is early enough.
[[maybe_unused]] testing::Environment* const kChildReports = testing::AddGlobalTestEnvironment(new ChildReports);

}  // namespace
