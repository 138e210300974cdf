#include "db/commit_work.h"

#include "core/command_error.h"
#include "core/sqlite_commits_on_disk.h"

namespace qm::db {

void schedule_commit_work(const std::shared_ptr<Db>& db, std::function<bool(BlockingPool::Job)> submit) {
  const std::weak_ptr<Db> weak = db;
  db->with([&](sql::Connection& conn) {
    conn.commits_on_disk().schedule_due_work([weak, submit = std::move(submit)] {
      BlockingPool::Job job;
      job.run = [weak](std::uint64_t) {
        const std::shared_ptr<Db> live = weak.lock();
        if (!live) return;
        try {
          live->with([](sql::Connection& c) { c.commits_on_disk().run_scheduled_work(); });
        } catch (const CommandError&) {
          // A poisoned lock: what waits goes with the exit's checkpoint or the close, if at all.
        }
      };
      return submit(std::move(job));
    });
  });
}

}  // namespace qm::db
