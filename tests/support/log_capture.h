// LogCapture: collects the log records written while it lives (from any thread), for the tests that
// check what a store or a command logs.
#pragma once

#include <mutex>
#include <string>
#include <vector>

#include "core/log.h"

namespace qm::testing_support {

class LogCapture {
 public:
  LogCapture() : id_(log::add_sink([this](const log::Record& r) {
    std::lock_guard lock(mu_);
    records_.push_back(r);
  })) {}
  ~LogCapture() { log::remove_sink(id_); }
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

  std::vector<log::Record> records() {
    std::lock_guard lock(mu_);
    return records_;
  }
  // The messages logged with `target`, in order.
  std::vector<std::string> messages(std::string_view target) {
    std::lock_guard lock(mu_);
    std::vector<std::string> out;
    for (const log::Record& r : records_) {
      if (r.target == target) out.push_back(r.message);
    }
    return out;
  }

 private:
  std::mutex mu_;
  std::vector<log::Record> records_;
  int id_;
};

}  // namespace qm::testing_support
