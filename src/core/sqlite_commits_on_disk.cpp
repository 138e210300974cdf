#include "core/sqlite_commits_on_disk.h"

#include <sqlite3.h>

#include <cstdlib>
#include <utility>

#include "core/ascii.h"

namespace qm::sql {

namespace {

int on_log_commit(void* tracked, sqlite3*, const char* database, int log_pages) {
  try {
    static_cast<CommitsOnDisk*>(tracked)->committed(database == nullptr ? "" : database, log_pages);
  } catch (...) {
    // Nothing may leave through SQLite; what waits keeps waiting for a later checkpoint.
  }
  return SQLITE_OK;
}

std::string pragma_text(Connection& conn, std::string_view sql) {
  Statement st = conn.prepare(sql);
  return st.step() ? std::string(st.column_text(0)) : std::string();
}

}  // namespace

CommitsOnDisk::CommitsOnDisk(Connection& conn) : conn_(&conn) {
  // The threshold SQLite's own hook holds; it answers 0 once another hook has taken its place.
  checkpoint_pages_ = std::atoi(pragma_text(conn, "PRAGMA wal_autocheckpoint").c_str());
  logged_ = ascii_lower(pragma_text(conn, "PRAGMA journal_mode")) == "wal";
  if (logged_) sqlite3_wal_hook(conn.handle(), &on_log_commit, this);
}

CommitsOnDisk::~CommitsOnDisk() = default;

bool CommitsOnDisk::due(const Waiting& w) const {
  if (!logged_) return !conn_->in_transaction();
  return on_disk_ && w.after <= *on_disk_;
}

void CommitsOnDisk::after_commits_on_disk(std::string tag, Action action) {
  waiting_.push_back(Waiting{commits_ + (conn_->in_transaction() ? 1 : 0), std::move(tag), std::move(action)});
  offer_due();
}

void CommitsOnDisk::forget(std::string_view tag) {
  std::erase_if(waiting_, [&](const Waiting& w) { return w.tag == tag; });
}

void CommitsOnDisk::committed(std::string_view database, int log_pages) {
  const bool main = database == "main";
  if (main) ++commits_;
  if (main && flushing_each_commit_) {
    // The commit flushed the log, and with it every frame before its own.
    reached_disk();
    return;
  }
  if (checkpoint_pages_ <= 0 || log_pages < checkpoint_pages_) return;
  // SQLite's own automatic checkpoint, as it would have run here.
  const std::string name(database);
  int log = -1;
  int copied = -1;
  const int rc = sqlite3_wal_checkpoint_v2(conn_->handle(), name.c_str(), SQLITE_CHECKPOINT_PASSIVE, &log, &copied);
  if (main && rc == SQLITE_OK && log == copied) reached_disk();
}

bool CommitsOnDisk::checkpoint() {
  if (conn_->in_transaction()) return false;
  int log = -1;
  int copied = -1;
  const int rc = sqlite3_wal_checkpoint_v2(conn_->handle(), "main", SQLITE_CHECKPOINT_PASSIVE, &log, &copied);
  if (rc != SQLITE_OK) throw conn_->error(rc);
  // Without a log (another journal mode) both counts are -1: every commit is on disk already.
  if (log != copied) return false;
  on_disk_ = commits_;
  run_due();  // asked for by name: the caller's to wait for
  return true;
}

void CommitsOnDisk::reached_disk() {
  on_disk_ = commits_;
  offer_due();
}

void CommitsOnDisk::offer_due() {
  if (waiting_.empty() || !due(waiting_.front())) return;
  if (schedule_) {
    if (scheduled_) return;
    scheduled_ = true;
    try {
      if (schedule_()) return;
    } catch (...) {
    }
    scheduled_ = false;
  }
  run_due();
}

void CommitsOnDisk::run_scheduled_work() {
  scheduled_ = false;
  // Only with nothing committed since is everything the work may read on disk.
  if (!logged_ || (on_disk_ && *on_disk_ == commits_)) run_due();
}

void CommitsOnDisk::run_due() {
  // An action's own commit may come back here; the loop below already runs whatever is due.
  if (running_) return;
  running_ = true;
  while (!waiting_.empty() && due(waiting_.front())) {
    Action action = std::move(waiting_.front().action);
    waiting_.pop_front();
    try {
      action(*conn_);
    } catch (...) {
      // The action reports its own failures; the others still run.
    }
  }
  running_ = false;
}

void CommitsOnDisk::closing() noexcept {
  try {
    // The close checkpoints the log itself; taking it first lets the actions run while the connection
    // can still read.
    if (!waiting_.empty()) (void)checkpoint();
  } catch (...) {
  }
  waiting_.clear();
  if (logged_) sqlite3_wal_hook(conn_->handle(), nullptr, nullptr);
}

}  // namespace qm::sql
