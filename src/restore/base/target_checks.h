// The checks that a planned restore still stands on what it was planned against: the live database
// still has the plan revision's digest, the live managed files still form the planned inventory, and
// every staged member of the backup (all but "database.sqlite", which its own connection guards) still
// has its recorded size and SHA-256. Every step that relies on a plan brackets its work with them; the
// planning itself runs the closing pair once its revision and inventory are recorded.
//
// Read-only; run on the step's thread with the task checked out, on the live connection the step holds
// (inside its transaction). The step's checkpoint (its progress phase, or the plain cancel check) runs
// while the digest, the inventory and the member reads stream; an empty
// checkpoint passes.
#pragma once

#include <filesystem>

#include "backup/bundled_programs.h"
#include "backup/capture_checkpoint.h"
#include "core/file_system.h"
#include "core/sqlite.h"
#include "restore/base/planned_restore.h"

namespace qm::restore {

// Declares that the caller runs the following checks on `planned` inside one read transaction of the
// live connection, begun before and ended after this object's life. Within it, a database check may stand
// on an earlier passing one when the connection is still in that unwritten snapshot (same change count,
// data and schema versions); any write through the connection makes the next check digest again. One
// made while another is alive leaves the memo to the outer one.
class ReadTransactionChecks {
 public:
  explicit ReadTransactionChecks(const PlannedRestore& planned);
  ~ReadTransactionChecks();
  ReadTransactionChecks(const ReadTransactionChecks&) = delete;
  ReadTransactionChecks& operator=(const ReadTransactionChecks&) = delete;

 private:
  const PlannedRestore& planned_;
  bool nested_ = false;
};

// "backup/changed" "target database changed after event merge planning" for another digest.
void check_restore_target_database_unchanged(const PlannedRestore& planned, sql::Connection& live,
                                             const backup::Checkpoint& checkpoint);

// The database check, then a fresh inventory of `data_dir` (shipped trees from `shipped`) against the
// planned one: "backup/changed" "target managed files changed after restore planning".
void check_restore_target_unchanged(const PlannedRestore& planned, sql::Connection& live,
                                    const std::filesystem::path& data_dir, const backup::BundledProgramSource& shipped,
                                    const backup::Checkpoint& checkpoint);

// Declares that the apply's steps check the staged members of `planned` for the object's life. The apply
// checks every member when it begins and its neighbours check them again around their own work; a member
// whose file still shows the stamp of its last passing check within this scope is not read again, since
// its bytes cannot have changed without moving the stamp. The resolution, the link and size checks and
// the checkpoint still run at every check.
class ApplyMemberChecks {
 public:
  explicit ApplyMemberChecks(const PlannedRestore& planned);
  ~ApplyMemberChecks();
  ApplyMemberChecks(const ApplyMemberChecks&) = delete;
  ApplyMemberChecks& operator=(const ApplyMemberChecks&) = delete;

 private:
  const PlannedRestore& planned_;
};

// Every staged member but "database.sqlite", in manifest order, against its record; the first failure
// ("backup/changed" with the verification's message, or a resolution error) stops the walk.
void verify_staged_backup_members(const PlannedRestore& planned, const backup::Checkpoint& checkpoint);

// One staged member against its record, through `fs`, as verify_staged_backup_members checks each.
void verify_staged_backup_member(const PlannedRestore& planned, const backup::CapturedFile& member,
                                 const backup::Checkpoint& checkpoint, FileSystem& fs = posix_file_system());

}  // namespace qm::restore
