// The work of the `Db` connection that waits for its commits to reach the disk (removing the file a
// delete un-named, dropping a put's record), taken off the commands: a checkpoint of the log that makes
// it due, which comes with whichever command's commit reached SQLite's threshold, hands it to a job that
// runs it with the lock held once that command is done (core/sqlite_commits_on_disk.h). Nothing is
// flushed for it; the exit's checkpoint and the connection's close still run what waits.
#pragma once

#include <functional>
#include <memory>

#include "core/blocking_pool.h"
#include "db/db.h"

namespace qm::db {

// `submit` queues a job on a pool and answers whether it did (false: the work runs where it became due).
// The job holds `db` weakly: once the database has gone it does nothing.
void schedule_commit_work(const std::shared_ptr<Db>& db, std::function<bool(BlockingPool::Job)> submit);

}  // namespace qm::db
