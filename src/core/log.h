// The process-wide log facade. Every record has a level, a target (the module path of the code that
// logs, e.g. "quire_mark_desktop_lib::storage::execution"; part of the log file's format) and a message.
// Records are handed to the installed sinks in order; sinks are installed at start-up (the shell adds the
// log file) and by tests (a capture sink). Safe to call from any thread.
#pragma once

#include <fmt/format.h>

#include <chrono>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace qm::log {

enum class Level { Trace, Debug, Info, Warn, Error };

// The target of records that belong to no module of their own.
inline constexpr std::string_view kRootTarget = "quire_mark_desktop_lib";

// "TRACE", "DEBUG", "INFO", "WARN", "ERROR".
std::string_view level_name(Level level);

struct Record {
  Level level;
  std::string target;
  std::string message;
  std::chrono::system_clock::time_point time;
};

// "[YYYY-MM-DD][HH:MM:SS][LEVEL][target] message" in local time, without a line end.
std::string format_line(const Record& record);

using Sink = std::function<void(const Record&)>;
// Returns an id for remove_sink. With no sink installed, records go to standard error.
int add_sink(Sink sink);
void remove_sink(int id);

// Records below this level are dropped before formatting (default Info).
void set_max_level(Level level);
bool enabled(Level level);

void write(Level level, std::string_view target, std::string message);
// write() for a thread that must never wait on the others (one that ends the process while another
// thread may hold the sinks' lock for good): the record is dropped when a sink is running, and when no
// sink is installed (the standard error it would go to may be a pipe nobody reads). Whether it was
// handed to the sinks.
bool try_write(Level level, std::string_view target, std::string message);

template <class... Args>
void log(Level level, std::string_view target, fmt::format_string<Args...> f, Args&&... args) {
  if (enabled(level)) write(level, target, fmt::format(f, std::forward<Args>(args)...));
}
template <class... Args>
void error(std::string_view target, fmt::format_string<Args...> f, Args&&... args) {
  log(Level::Error, target, f, std::forward<Args>(args)...);
}
template <class... Args>
void warn(std::string_view target, fmt::format_string<Args...> f, Args&&... args) {
  log(Level::Warn, target, f, std::forward<Args>(args)...);
}
template <class... Args>
void info(std::string_view target, fmt::format_string<Args...> f, Args&&... args) {
  log(Level::Info, target, f, std::forward<Args>(args)...);
}
template <class... Args>
void debug(std::string_view target, fmt::format_string<Args...> f, Args&&... args) {
  log(Level::Debug, target, f, std::forward<Args>(args)...);
}

// Collects the records written while it lives; for tests.
class Capture {
 public:
  Capture();
  ~Capture();
  Capture(const Capture&) = delete;
  Capture& operator=(const Capture&) = delete;
  std::vector<Record> records() const;

 private:
  struct State;
  std::shared_ptr<State> state_;
  int id_;
};

}  // namespace qm::log
