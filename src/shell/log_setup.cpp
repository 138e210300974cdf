#include "shell/log_setup.h"

#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <span>
#include <thread>

#include "core/files.h"
#include "shell/log_file.h"

namespace qm::shell {

TargetLevels::TargetLevels(log::Level default_level, std::vector<std::pair<std::string, log::Level>> per_target)
    : default_level_(default_level), per_target_(std::move(per_target)) {}

TargetLevels TargetLevels::application() {
  using log::Level;
  namespace t = log_targets;
  return TargetLevels(Level::Info, {{std::string(t::kHttpProtocol), Level::Warn},
                                    {std::string(t::kHttpClient), Level::Warn},
                                    {std::string(t::kTls), Level::Warn},
                                    {std::string(t::kWindowToolkit), Level::Warn},
                                    {std::string(t::kTracing), Level::Warn},
                                    {std::string(t::kWebSocket), Level::Warn},
                                    {std::string(t::kUpdater), Level::Info}});
}

bool TargetLevels::allows(log::Level level, std::string_view target) const {
  log::Level threshold = default_level_;
  std::size_t best = 0;
  bool found = false;
  for (const auto& [name, lvl] : per_target_) {
    const bool match = target == name || (target.size() > name.size() + 2 && target.starts_with(name) &&
                                          target.substr(name.size(), 2) == "::");
    if (match && (!found || name.size() > best)) {
      threshold = lvl;
      best = name.size();
      found = true;
    }
  }
  return static_cast<int>(level) >= static_cast<int>(threshold);
}

namespace {
std::mutex g_installed_mu;
std::vector<int> g_installed;
// The records log_early kept while the sinks were not installed, for the file the first install makes.
std::vector<log::Record> g_early;

// At most this much of the log waits for a standard stream; what comes while it is full is left out.
constexpr std::size_t kEchoQueueBytes = 256 * 1024;

// The echo of the log to a standard stream. A pipe whose reader does not read fills, and a write into it
// then waits for ever: the lines therefore wait in a bounded queue, and a thread of its own writes them,
// so that no thread that logs ever waits on the stream (nor the log's lock on it). The descriptor's flags
// stay as they are (they are shared with whoever else holds the stream, the parent's terminal among
// them). Lines that come while the queue is full are counted and left out; once the stream takes a line
// again, one line at WARN says how many. Made once a stream and never ended: its thread writes until the
// process goes.
class StreamEcho {
 public:
  StreamEcho(int fd, std::string_view name) : fd_(fd), name_(name) {
    std::thread([this] { run(); }).detach();
  }

  void push(std::string line) {
    std::lock_guard lock(mu_);
    if (queued_bytes_ + line.size() > kEchoQueueBytes) {
      ++left_out_;
      return;
    }
    queued_bytes_ += line.size();
    lines_.push_back(std::move(line));
    wake_.notify_one();
  }

  // Waits until every queued line is written, at most `bound`.
  void flush(std::chrono::milliseconds bound) {
    std::unique_lock lock(mu_);
    written_.wait_for(lock, bound, [&] { return lines_.empty() && !writing_; });
  }

 private:
  void run() {
    for (;;) {
      std::string line;
      {
        std::unique_lock lock(mu_);
        wake_.wait(lock, [&] { return !lines_.empty(); });
        line = std::move(lines_.front());
        lines_.pop_front();
        queued_bytes_ -= line.size();
        writing_ = true;
      }
      // A failure (the reader gone, the stream closed) drops the line: the log file has it.
      const bool taken =
          !write_all(fd_, std::span(reinterpret_cast<const std::uint8_t*>(line.data()), line.size()));
      std::uint64_t left_out = 0;
      if (taken) {
        std::lock_guard lock(mu_);
        left_out = std::exchange(left_out_, 0);
      }
      // Through the log, so that the file has it too; this thread holds nothing meanwhile. Queued before
      // the write counts as done, so that a flush waits for it too.
      if (left_out > 0) {
        log::warn(log::kRootTarget, "{} lines of the log were left out of the {} while it took none", left_out,
                  name_);
      }
      std::lock_guard lock(mu_);
      writing_ = false;
      written_.notify_all();
    }
  }

  const int fd_;
  const std::string_view name_;
  std::mutex mu_;
  std::condition_variable wake_;
  std::condition_variable written_;
  std::deque<std::string> lines_;
  std::size_t queued_bytes_ = 0;
  bool writing_ = false;
  std::uint64_t left_out_ = 0;
};

// One a stream, made by the first install_logging that echoes to it (under g_installed_mu) and never
// destroyed: its thread writes until the process ends.
std::atomic<StreamEcho*> g_stdout_echo{nullptr};
std::atomic<StreamEcho*> g_stderr_echo{nullptr};

StreamEcho& stream_echo(LogEcho echo) {
  const bool out = echo == LogEcho::Stdout;
  std::atomic<StreamEcho*>& slot = out ? g_stdout_echo : g_stderr_echo;
  if (StreamEcho* made = slot.load()) return *made;
  auto* made = new StreamEcho(out ? STDOUT_FILENO : STDERR_FILENO, out ? "standard output" : "standard error");
  slot.store(made);
  return *made;
}
}  // namespace

void flush_log_echo(std::chrono::milliseconds bound) {
  for (StreamEcho* echo : {g_stdout_echo.load(), g_stderr_echo.load()}) {
    if (echo != nullptr) echo->flush(bound);
  }
}

void uninstall_logging() {
  std::lock_guard lock(g_installed_mu);
  for (int id : g_installed) log::remove_sink(id);
  g_installed.clear();
}

void log_early(log::Level level, std::string_view target, std::string message) {
  {
    std::lock_guard lock(g_installed_mu);
    if (g_installed.empty()) {
      g_early.push_back(log::Record{level, std::string(target), message, std::chrono::system_clock::now()});
    }
  }
  log::write(level, target, std::move(message));
}

void install_logging(const std::filesystem::path& log_dir, LogEcho echo) {
  uninstall_logging();
  std::lock_guard lock(g_installed_mu);
  auto levels = std::make_shared<TargetLevels>(TargetLevels::application());
  auto file = std::make_shared<LogFile>(log_dir);
  log::set_max_level(log::Level::Info);
  // Already on the standard stream: to the file alone.
  for (const log::Record& r : std::exchange(g_early, {})) {
    if (levels->allows(r.level, r.target)) file->write(r);
  }
  g_installed.push_back(log::add_sink([levels, file](const log::Record& r) {
    if (levels->allows(r.level, r.target)) file->write(r);
  }));
  StreamEcho* stream = &stream_echo(echo);
  g_installed.push_back(log::add_sink([levels, stream](const log::Record& r) {
    if (levels->allows(r.level, r.target)) stream->push(log::format_line(r) + "\n");
  }));
}

}  // namespace qm::shell
