/*
 * Compares the live target and the staged backup members with what was recorded when the restore
 * was planned, throwing at the first mismatch. The full target check runs the database check first
 * and then the file walk, so a changed database is reported without walking the files.
 */
#include "restore/restore_target_checks.h"

#include "backup/backup_members.h"
#include "backup/file_inventory.h"
#include "backup/target_digest.h"
#include "core/command_error.h"

namespace qm::restore {

namespace {
// The digest, the walk and the member reads call their checkpoint unconditionally; an empty one passes.
backup::Checkpoint passing_checkpoint(const backup::Checkpoint& checkpoint) {
  return checkpoint ? checkpoint : backup::Checkpoint([] {});
}
}  // namespace

// Usable alone by a step that needs no file walk, as it reads only the database.
void check_restore_target_database_unchanged(const PlannedRestore& planned, sql::Connection& live,
                                             const backup::Checkpoint& checkpoint) {
  if (backup::digest_target_database(live, passing_checkpoint(checkpoint)) != planned.plan_revision)
    throw CommandError::backup_changed("target database changed after event merge planning");
}

void check_restore_target_unchanged(const PlannedRestore& planned, sql::Connection& live,
                                    const std::filesystem::path& data_dir, const backup::BundledProgramSource& shipped,
                                    const backup::Checkpoint& checkpoint) {
  check_restore_target_database_unchanged(planned, live, checkpoint);
  // The caller supplies the shipped program source; one that differs from the planned one can make
  // unchanged files look changed.
  if (backup::walk_backup_file_inventory(live, data_dir, shipped, passing_checkpoint(checkpoint)) != planned.inventory)
    throw CommandError::backup_changed("target managed files changed after restore planning");
}

void verify_staged_backup_members(const backup::OpenedBackup& opened, const backup::Checkpoint& checkpoint) {
  // Made once, before the loop, and reused for each member.
  const backup::Checkpoint pass = passing_checkpoint(checkpoint);
  for (const backup::CapturedFile& member : opened.members) {
    if (member.path == backup::kBackupDatabaseMember) continue;
    backup::verify_backup_member(opened.stage.directory(), member, pass);
  }
}

}  // namespace qm::restore
