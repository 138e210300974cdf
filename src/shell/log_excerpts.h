// Log excerpts: the tails of the application's log files that the diagnostics hand to the page, newest
// file first, cut to one shared budget of bytes, with invalid UTF-8 replaced by U+FFFD. Reads the log
// directory without any lock (the log sink may be writing the newest file meanwhile; a torn last line is
// acceptable in a diagnostic). Any thread.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "json/record.h"

namespace qm::shell {

// The bytes of log text handed out by one diagnostics_read_logs call, over all files.
inline constexpr std::uint64_t kLogExcerptBudget = 262144;

struct LogFileExcerpt {
  std::string name;          // file name, invalid UTF-8 replaced by U+FFFD
  std::uint64_t modified_ms;  // milliseconds since 1970-01-01T00:00:00Z
  std::string text;          // the kept tail of the file, invalid UTF-8 replaced by U+FFFD
  bool truncated;            // the file was longer than the budget left for it
};

constexpr auto describe_record(json::RecordTag<LogFileExcerpt>) {
  using namespace json;
  return record<LogFileExcerpt>("LogFileExcerpt", Unknown::ignore, member("name", &LogFileExcerpt::name),
                                member("modifiedMs", &LogFileExcerpt::modified_ms),
                                member("text", &LogFileExcerpt::text),
                                member("truncated", &LogFileExcerpt::truncated));
}

// The log files of `dir` (names beginning "quiremark" and ending ".log"), newest first, cut to the
// shared budget. A directory that cannot be listed gives an empty list; unreadable files are skipped.
std::vector<LogFileExcerpt> read_log_excerpts(const std::filesystem::path& dir);
// JSON array of {name, modifiedMs, text, truncated}.
std::string log_excerpts_json(const std::vector<LogFileExcerpt>& excerpts);

}  // namespace qm::shell
