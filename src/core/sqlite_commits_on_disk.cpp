#include "core/sqlite_commits_on_disk.h"

#include <sqlite3.h>

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <utility>

#include "core/ascii.h"
#include "core/command_error.h"
#include "core/files.h"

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

// Outside write-ahead-log mode a commit ends by deleting, truncating or zeroing the rollback journal, which
// synchronous NORMAL or FULL does not flush: a power cut can bring back a hot journal that rolls the commit
// back. Flushing the journal, when there is one, and the database's folder makes every commit so far stay.
void flush_rollback_journal(Connection& conn) {
  const char* name = sqlite3_db_filename(conn.handle(), "main");
  if (name == nullptr || *name == '\0') return;  // in memory, or a temporary database: nothing on disk to keep
  const std::filesystem::path file(name);
  const std::string journal = file.string() + "-journal";
  if (const int fd = ::open(journal.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW); fd >= 0) {
    const int rc = ::fsync(fd);
    ::close(fd);
    if (rc != 0) throw map_io_error(std::error_code(errno, std::generic_category()));
  }
  sync_directory(file.parent_path().empty() ? std::filesystem::path(".") : file.parent_path());
}

}  // namespace

CommitsOnDisk::CommitsOnDisk(Connection& conn) : conn_(&conn) {
  // The threshold SQLite's own hook holds; it answers 0 once another hook has taken its place.
  checkpoint_pages_ = std::atoi(pragma_text(conn, "PRAGMA wal_autocheckpoint").c_str());
  logged_ = ascii_lower(pragma_text(conn, "PRAGMA journal_mode")) == "wal";
  if (logged_) sqlite3_wal_hook(conn.handle(), &on_log_commit, this);
}

CommitsOnDisk::~CommitsOnDisk() = default;

bool CommitsOnDisk::due(const Waiting& w) const { return on_disk_ && w.after <= *on_disk_; }

void CommitsOnDisk::hold_hook() {
  if (!logged_) return;
  // Putting the hook in place answers the argument of the one it replaces: anything but this tracker's
  // means another took its place (PRAGMA wal_autocheckpoint puts SQLite's own back) and the commits since
  // went uncounted, so none of them may pass for on disk until a checkpoint of this tracker's takes the
  // whole log.
  if (sqlite3_wal_hook(conn_->handle(), &on_log_commit, this) != this) on_disk_.reset();
}

void CommitsOnDisk::after_commits_on_disk(std::string tag, Action action) {
  hold_hook();
  // Outside write-ahead-log mode no commit is known on disk before checkpoint() flushes the journal, which
  // counts itself as the commit to wait for.
  const bool later = !logged_ || conn_->in_transaction();
  waiting_.push_back(Waiting{commits_ + (later ? 1 : 0), std::move(tag), std::move(action)});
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
  if (passive_checkpoint(name.c_str(), false) && main) reached_disk();
}

bool CommitsOnDisk::passive_checkpoint(const char* database, bool throw_on_error) {
  int log = -1;
  int copied = -1;
  const int rc = sqlite3_wal_checkpoint_v2(conn_->handle(), database, SQLITE_CHECKPOINT_PASSIVE, &log, &copied);
  if (rc != SQLITE_OK && throw_on_error) throw conn_->error(rc);
  return rc == SQLITE_OK && log == copied;
}

bool CommitsOnDisk::checkpoint() {
  if (conn_->in_transaction()) return false;
  hold_hook();
  if (!logged_) {
    flush_rollback_journal(*conn_);
    on_disk_ = ++commits_;
    run_due();
    return true;
  }
  if (!passive_checkpoint("main", true)) return false;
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
  hold_hook();
  // Only with nothing committed since is everything the work may read on disk.
  if (!on_disk_ || *on_disk_ != commits_) return;
  // A slice per turn, so that a command waiting for the connection waits for no more than that; what is
  // still due goes to a turn of its own, which again runs only if nothing was committed meanwhile.
  if (!run_due(std::chrono::steady_clock::now() + kScheduledSlice)) offer_due();
}

bool CommitsOnDisk::run_due(std::optional<std::chrono::steady_clock::time_point> until) {
  // An action's own commit may come back here; the loop below already runs whatever is due.
  if (running_) return true;
  running_ = true;
  while (!waiting_.empty() && due(waiting_.front())) {
    Action action = std::move(waiting_.front().action);
    waiting_.pop_front();
    try {
      action(*conn_);
    } catch (...) {
      // The action reports its own failures; the others still run.
    }
    if (until && std::chrono::steady_clock::now() >= *until) break;  // the first one runs in any case
  }
  running_ = false;
  return waiting_.empty() || !due(waiting_.front());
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
