/*
 * Appends log lines to one file and, when the next line would pass the size limit, moves that file
 * aside under a time-stamped name and starts a new one. Nothing here takes a lock, so calls on one
 * object must not overlap.
 */
#include "shell/log_file.h"

#include <algorithm>
#include <ctime>
#include <system_error>
#include <vector>

#include "core/command_error.h"
#include "core/files.h"

namespace qm::shell {

namespace fs = std::filesystem;

LogFile::LogFile(fs::path dir, std::string name, std::uint64_t max_bytes, std::size_t keep)
    : dir_(std::move(dir)), name_(std::move(name)), max_bytes_(max_bytes), keep_(keep) {}

LogFile::~LogFile() {
  if (file_) std::fclose(file_);
}

bool LogFile::open() {
  if (file_) return true;
  std::error_code ec;
  try {
    create_private_directories(dir_);  // missing folders are made 0700, like every data directory
  } catch (const CommandError&) {
    return false;
  }
  file_ = std::fopen(path().c_str(), "ab");
  if (!file_) return false;
  // Append mode continues a file left by an earlier run, so counting starts from the length
  // already there.
  const auto size = fs::file_size(path(), ec);
  size_ = ec ? 0 : size;
  return true;
}

// Needs an open file and leaves it closed, so open() must follow before the next write.
void LogFile::rotate(std::chrono::system_clock::time_point when) {
  std::fclose(file_);
  file_ = nullptr;
  std::error_code ec;

  // Earlier files are "<name>_<stamp>.log"; their stamps sort by time, so the smallest name is the oldest.
  const std::string prefix = name_ + "_";
  std::vector<fs::path> earlier;
  for (const auto& entry : fs::directory_iterator(dir_, ec)) {
    const std::string file = entry.path().filename().string();
    if (file.size() > prefix.size() + 4 && file.starts_with(prefix) && file.ends_with(".log")) {
      earlier.push_back(entry.path());
    }
  }
  std::sort(earlier.begin(), earlier.end());
  // Makes room for the file about to be moved: with keep_ at 3 and three earlier files, one is
  // removed and two stay, three again after the rename.
  for (std::size_t i = 0; earlier.size() - i >= keep_ && i < earlier.size(); ++i) fs::remove(earlier[i], ec);

  const std::time_t t = std::chrono::system_clock::to_time_t(when);
  std::tm tm{};
  localtime_r(&t, &tm);
  char stamp[32];
  std::strftime(stamp, sizeof stamp, "%Y-%m-%d_%H-%M-%S", &tm);
  const fs::path moved = dir_ / (prefix + stamp + ".log");
  if (fs::exists(moved, ec)) fs::rename(moved, fs::path(moved.string() + ".bak"), ec);
  fs::rename(path(), moved, ec);
}

void LogFile::write(const log::Record& record) {
  if (!open()) return;
  const std::string line = log::format_line(record) + "\n";
  // With a limit of 100 and 90 bytes written, a 10-byte line still fits and an 11-byte line
  // rotates first. An empty file is never rotated, so a line longer than the limit is written
  // whole.
  if (size_ > 0 && size_ + line.size() > max_bytes_) {
    rotate(record.time);
    if (!open()) return;
  }
  if (std::fwrite(line.data(), 1, line.size(), file_) == line.size()) size_ += line.size();
  // Hands each line to the system at once, so it is not lost in the stdio buffer if the process
  // dies.
  std::fflush(file_);
}

}  // namespace qm::shell
