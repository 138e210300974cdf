/*
 * Runs transaction statements, cleans up after failures, and raises a connection's synchronous
 * level for the life of a DurableCommits. Its constructor records the level to return to, and its
 * destructor acts only on that record.
 */
#include "core/transaction.h"

#include <string>

#include "core/sqlite_commits_on_disk.h"

namespace qm::sql {

void rollback_if_open(Connection& conn) noexcept {
  // SQLite ends the transaction by itself after some errors, and a ROLLBACK would then fail.
  if (!conn.in_transaction()) return;
  try {
    conn.exec("ROLLBACK");
  } catch (...) {
  }
}

void detail::run_transaction_statement(Connection& conn, std::string_view sql) {
  CachedStatement st = conn.prepare_cached(sql);
  st->run();
}

namespace {
constexpr int kFullSynchronous = 2;
}  // namespace

DurableCommits::DurableCommits(Connection& conn) : conn_(conn), earlier_(-1) {
  Statement level = conn.prepare("PRAGMA synchronous");
  // Without a row the level counts as FULL, so nothing is changed or set back.
  const int current = level.step() ? static_cast<int>(level.column_int64(0)) : kFullSynchronous;
  if (current >= kFullSynchronous) return;
  conn.exec("PRAGMA synchronous = FULL");
  earlier_ = current;
  if (CommitsOnDisk* commits = conn.tracked_commits()) commits->flushing_each_commit(true);
}

DurableCommits::~DurableCommits() {
  if (earlier_ < 0) return;
  try {
    conn_.exec("PRAGMA synchronous = " + std::to_string(earlier_));
    if (CommitsOnDisk* commits = conn_.tracked_commits()) commits->flushing_each_commit(false);
  } catch (...) {
  }
}

}  // namespace qm::sql
