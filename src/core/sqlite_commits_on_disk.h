// What a connection knows of its commits reaching the disk, and the work that waits for them.
//
// In write-ahead-log mode with synchronous = NORMAL a commit is written to the log and not flushed: it is on
// disk once a checkpoint has flushed the log, copied it back and flushed the database file. A checkpoint
// that takes the whole log leaves nothing in it that is not on disk. SQLite's own automatic checkpoint runs
// after a commit that leaves the log at or past a number of pages (1,000 unless set otherwise) and tells
// nobody how far it got; tracking puts a hook of the program's own in its place (sqlite3_wal_hook) that runs
// the same passive checkpoint at the same threshold and learns whether it took the whole log. A commit made
// while the connection flushes each commit (synchronous FULL, sql::DurableCommits) is on disk as it ends,
// and so is everything before it. No flush is made here that the database would not make anyway, apart
// from checkpoint(), which a caller asks for by name.
//
// Work that may only run once the commits made so far are on disk (removing a file that a commit
// un-named, dropping a record that guards a row until its commit is flushed) is queued with
// after_commits_on_disk. It runs in the order queued, on the thread that holds the connection: at once when
// every commit so far is known on disk, else right after the commit whose checkpoint took the whole log,
// inside checkpoint(), or when the connection closes (after a checkpoint of its own, as SQLite's last
// close makes; whatever is still waiting then is dropped, and is the next start's to find). Queued inside
// a transaction, it waits for that transaction's commit too. An action is given the connection and may
// read it; a failure it throws is its own to report and ends only that action. Whatever an action refers
// to must outlive the connection (whose close may run it) or be forgotten first. A connection not in
// write-ahead-log mode does not flush the end of a commit (the rollback journal's removal): its actions
// wait for checkpoint(), which there flushes the journal and the database's folder, or the close.
//
// Work run in a commit is paid by whoever made that commit; a connection shared by commands can hand the
// work a checkpoint makes due to a scheduler instead (schedule_due_work), which runs it later with the
// connection held, provided nothing was committed meanwhile: only then does everything the work can read
// stand on disk. A scheduled turn runs a bounded slice of it, so that it holds the connection back from
// the commands for about a couple of milliseconds at a time.
//
// Tracking begins with the connection's first use of it (Connection::commits_on_disk); the commits before
// count as not on disk until a checkpoint takes the whole log. A hook put in its place later (setting
// "PRAGMA wal_autocheckpoint" puts SQLite's own back) leaves commits uncounted: the tracker notices it at
// its next call (a queueing, a checkpoint, a scheduled turn), puts its own hook back, keeping the threshold
// it began with, and holds no commit on disk until a checkpoint of its own takes the whole log, or the
// close. Not thread-safe beyond the connection itself.
#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "core/sqlite.h"

namespace qm::sql {

class CommitsOnDisk {
 public:
  using Action = std::function<void(Connection&)>;

  explicit CommitsOnDisk(Connection& conn);
  ~CommitsOnDisk();
  CommitsOnDisk(const CommitsOnDisk&) = delete;
  CommitsOnDisk& operator=(const CommitsOnDisk&) = delete;

  // Runs `action` once every commit made on the connection so far is on disk, as described above. `tag`
  // names it for forget().
  void after_commits_on_disk(std::string tag, Action action);
  // Drops the waiting actions queued under `tag`.
  void forget(std::string_view tag);
  // How many actions wait.
  std::size_t waiting() const { return waiting_.size(); }

  // A passive checkpoint of the log, which flushes it: true when it took the whole log, so that every
  // commit made so far is on disk (the actions due then run before it returns). False inside a
  // transaction or when a reader holds part of the log back. Outside write-ahead-log mode, the flush of
  // the rollback journal and the database's folder. A failure throws the mapped CommandError.
  bool checkpoint();

  // Whether each commit is flushed as it ends (synchronous FULL); sql::DurableCommits says so.
  void flushing_each_commit(bool on) { flushing_each_commit_ = on; }

  // From now on the work that becomes due in a commit (its checkpoint took the whole log, or it was
  // queued once every commit was on disk) is not run there: `schedule` is called instead, on that
  // thread, which holds the connection, at most once until run_scheduled_work runs. It must not take the
  // connection itself; it answers whether it took the turn (false: the work runs at once, as without a
  // scheduler). checkpoint() and the close still run the work at once. An empty one ends the scheduling.
  void schedule_due_work(std::function<bool()> schedule) { schedule_ = std::move(schedule); }
  // The scheduled turn, with the connection held: the due work runs when nothing was committed since it
  // became due; otherwise it waits for the next checkpoint, which schedules it again. A turn runs actions
  // for kScheduledSlice at most (the first always); the rest due is scheduled as a turn of its own.
  void run_scheduled_work();
  static constexpr std::chrono::microseconds kScheduledSlice{2000};

  // For the connection: it moved, its log took a commit (the hook), it closes.
  void rebind(Connection& conn) { conn_ = &conn; }
  void committed(std::string_view database, int log_pages);
  void closing() noexcept;

 private:
  struct Waiting {
    std::uint64_t after;  // the commits that must be on disk first
    std::string tag;
    Action action;
  };
  void hold_hook();
  // SQLite's passive checkpoint of `database`: whether it took the whole log. A failure throws the mapped
  // CommandError when `throw_on_error`, else answers false.
  bool passive_checkpoint(const char* database, bool throw_on_error);
  void reached_disk();
  void offer_due();
  // Runs the due actions, until `until` when given; answers whether none is left due.
  bool run_due(std::optional<std::chrono::steady_clock::time_point> until = std::nullopt);
  bool due(const Waiting& w) const;

  Connection* conn_;
  bool logged_ = false;         // write-ahead-log mode, the hook installed
  int checkpoint_pages_ = 0;    // the automatic checkpoint's threshold; 0: none
  bool flushing_each_commit_ = false;
  std::uint64_t commits_ = 0;   // commits of "main" seen since tracking began (outside the log: checkpoints)
  std::optional<std::uint64_t> on_disk_;  // of those, how many are known on disk
  std::deque<Waiting> waiting_;
  bool running_ = false;
  std::function<bool()> schedule_;
  bool scheduled_ = false;  // a turn was handed to schedule_ and has not run
};

}  // namespace qm::sql
