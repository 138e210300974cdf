#include "restore/restore_target_checks.h"

#include "backup/backup_members.h"
#include "backup/file_inventory.h"
#include "backup/target_digest.h"
#include "core/command_error.h"

namespace qm::restore {

void check_restore_target_database_unchanged(const PlannedRestore& planned, sql::Connection& live,
                                             const backup::Checkpoint& checkpoint) {
  if (backup::digest_target_database(live, checkpoint) != planned.plan_revision)
    throw CommandError::backup_changed("target database changed after event merge planning");
}

void check_restore_target_unchanged(const PlannedRestore& planned, sql::Connection& live,
                                    const std::filesystem::path& data_dir, const backup::BundledProgramSource& shipped,
                                    const backup::Checkpoint& checkpoint) {
  check_restore_target_database_unchanged(planned, live, checkpoint);
  if (backup::walk_backup_file_inventory(live, data_dir, shipped, checkpoint) != planned.inventory)
    throw CommandError::backup_changed("target managed files changed after restore planning");
}

void verify_staged_backup_members(const backup::OpenedBackup& opened, const backup::Checkpoint& checkpoint) {
  for (const backup::CapturedFile& member : opened.members) {
    if (member.path == backup::kBackupDatabaseMember) continue;
    backup::verify_backup_member(opened.stage.directory(), member, checkpoint);
  }
}

}  // namespace qm::restore
