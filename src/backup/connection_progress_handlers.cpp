/*
 * Installs and removes the SQLite callbacks that interrupt a running statement on cancellation or
 * at a deadline.
 */
#include "backup/connection_progress_handlers.h"

#include <utility>

namespace qm::backup {

void set_cancel_progress_handler(sql::Connection& conn, CancelFlag flag) {
  if (!flag) {
    conn.set_progress_handler(0, {});
    return;
  }
  // Relaxed order is enough: the handler reads the flag alone and relies on no other data written
  // before it.
  conn.set_progress_handler(kProgressHandlerPeriod,
                            [flag = std::move(flag)] { return flag->load(std::memory_order_relaxed); });
}

CancelHandlerScope::CancelHandlerScope(sql::Connection& conn, CancelFlag flag) : conn_(conn) {
  set_cancel_progress_handler(conn, std::move(flag));
}

// A handler that was there before the scope is not put back; the connection is left with none.
CancelHandlerScope::~CancelHandlerScope() { set_cancel_progress_handler(conn_, nullptr); }

void install_preflight_probe(sql::Connection& conn, CancelFlag flag, std::chrono::steady_clock::time_point deadline) {
  install_preflight_probe(conn, std::move(flag), deadline, {});
}

void install_preflight_probe(sql::Connection& conn, CancelFlag flag, std::chrono::steady_clock::time_point deadline,
                             std::function<std::chrono::steady_clock::time_point()> clock) {
  if (!clock) clock = [] { return std::chrono::steady_clock::now(); };
  conn.set_progress_handler(kProgressHandlerPeriod, [flag = std::move(flag), deadline, clock = std::move(clock)] {
    // A null flag is allowed here and leaves the deadline as the only limit.
    if (flag && flag->load(std::memory_order_relaxed)) return true;
    return clock() >= deadline;
  });
}

}  // namespace qm::backup
