// The logging configuration of the application: levels per target and the two targets (the log file in
// the application's log directory, then the standard output — or the standard error where the host owns
// the standard output). Installed once, by the logging plugin when the application is created; the
// installed sinks live until the process ends. Thread-safe: records are written to the file on the caller's
// thread under the log facade's lock; the echo to the standard stream only queues them there, and a thread
// of its own writes them (a stream nobody reads never holds a thread that logs).
#pragma once

#include <chrono>
#include <filesystem>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/log.h"
#include "shell/host.h"

namespace qm::shell {

// The targets under which the platform components of the shell log. They are filtered separately: the
// HTTP protocol, HTTP client, TLS, window toolkit, tracing and WebSocket components at Warn, the updater
// at Info.
namespace log_targets {
inline constexpr std::string_view kHttpProtocol = "http_protocol";
inline constexpr std::string_view kHttpClient = "http_client";
inline constexpr std::string_view kTls = "tls";
inline constexpr std::string_view kWindowToolkit = "window_toolkit";
inline constexpr std::string_view kTracing = "tracing";
inline constexpr std::string_view kWebSocket = "websocket";
inline constexpr std::string_view kUpdater = "updater";
}  // namespace log_targets

// Levels per target: a name applies to the target itself and to targets beginning with the name and
// "::"; the longest matching name decides; otherwise the default level.
class TargetLevels {
 public:
  TargetLevels(log::Level default_level, std::vector<std::pair<std::string, log::Level>> per_target);
  // Info by default; the components above at their levels.
  static TargetLevels application();

  bool allows(log::Level level, std::string_view target) const;

 private:
  log::Level default_level_;
  std::vector<std::pair<std::string, log::Level>> per_target_;
};

// Installs the file target and the echo target, replacing those of an earlier call. The file lives in
// `log_dir` as "quiremark.log".
void install_logging(const std::filesystem::path& log_dir, LogEcho echo);
// Logs a record of the start-up that comes before install_logging (the standard error has it at once) and,
// while the targets are not installed, keeps it for the log file: install_logging writes it there first.
void log_early(log::Level level, std::string_view target, std::string message);
// Removes the targets install_logging installed (for tests).
void uninstall_logging();
// Waits, at most `bound`, until the lines queued for the standard streams are written: before the process
// ends or execs, so that a reader of the stream gets the last lines.
void flush_log_echo(std::chrono::milliseconds bound);
// The bound of every wait for the last lines: long enough for a reader that reads, short enough that one
// that never reads does not hold the end.
inline constexpr std::chrono::milliseconds kLogEchoFlushBound{1000};

}  // namespace qm::shell
