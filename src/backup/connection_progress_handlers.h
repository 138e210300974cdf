// The SQLite progress handlers that stop a long statement of backup work soon after its task is
// cancelled, or when the archive preflight runs out of time: SQLite asks the handler every 1000
// virtual-machine steps, and a true answer interrupts the statement with SQLite's interrupt error, which
// the code that installed it turns into its own cancellation or time-limit error.
//
// Each handler holds its own reference to the task's cancel flag, so the flag outlives whatever installed
// it. A connection holds at most one handler; installing one releases the one before. A handler runs on
// the thread running the statement and reads only its flag and, for the preflight probe, the monotonic
// clock.
#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>

#include "core/sqlite.h"

namespace qm::backup {

// The period of every handler the backup and restore install, in virtual-machine steps.
inline constexpr int kProgressHandlerPeriod = 1000;

using CancelFlag = std::shared_ptr<const std::atomic<bool>>;

// Installs the cancel flag probe (answers the flag's value), or removes the connection's handler when
// `flag` is null.
void set_cancel_progress_handler(sql::Connection& conn, CancelFlag flag);

// The cancel flag probe on a connection for one scope: installed on construction, removed when the scope
// ends. The connection must outlive the scope.
class CancelHandlerScope {
 public:
  CancelHandlerScope(sql::Connection& conn, CancelFlag flag);
  CancelHandlerScope(const CancelHandlerScope&) = delete;
  CancelHandlerScope& operator=(const CancelHandlerScope&) = delete;
  ~CancelHandlerScope();

 private:
  sql::Connection& conn_;
};

// Installs the preflight probe: true once the flag is raised or the monotonic clock reaches `deadline`.
void install_preflight_probe(sql::Connection& conn, CancelFlag flag, std::chrono::steady_clock::time_point deadline);
// The same reading `clock` for the monotonic time (the task registry's clock, a manual one in tests).
void install_preflight_probe(sql::Connection& conn, CancelFlag flag, std::chrono::steady_clock::time_point deadline,
                             std::function<std::chrono::steady_clock::time_point()> clock);

}  // namespace qm::backup
