// LogFile: the application's log file — one file "<name>.log" in the log directory, capped in size and
// rotated. A record that would take the file past the cap first moves the file to
// "<name>_YYYY-MM-DD_HH-MM-SS.log" (local time; a file already holding that name is first moved to that
// name plus ".bak"), after deleting the oldest earlier files so that at most `keep` remain, and the
// record starts a new file. Missing folders are created (0700) on the first record.
//
// Not thread-safe by itself: the log facade calls its sinks under one lock, which serialises writes.
#pragma once

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <string>

#include "core/log.h"

namespace qm::shell {

inline constexpr std::uint64_t kLogFileMaxBytes = 5'000'000;
inline constexpr std::size_t kLogFilesKept = 4;

class LogFile {
 public:
  LogFile(std::filesystem::path dir, std::string name = "quiremark", std::uint64_t max_bytes = kLogFileMaxBytes,
          std::size_t keep = kLogFilesKept);
  ~LogFile();
  LogFile(const LogFile&) = delete;
  LogFile& operator=(const LogFile&) = delete;

  // Appends the record's line; failures of the file system drop the record (logging cannot log).
  void write(const log::Record& record);

  std::filesystem::path path() const { return dir_ / (name_ + ".log"); }

 private:
  bool open();
  void rotate(std::chrono::system_clock::time_point when);

  std::filesystem::path dir_;
  std::string name_;
  std::uint64_t max_bytes_;
  std::size_t keep_;
  std::FILE* file_ = nullptr;
  std::uint64_t size_ = 0;
};

}  // namespace qm::shell
