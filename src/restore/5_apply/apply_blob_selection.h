// The blob half of a restore's selection. Before the apply touches any row it settles which blob files
// come from the backup: every blob whose bytes differ between the backup and the live library needs the
// reader's explicit choice, and a blob equal on both sides is always taken from the backup so that its
// recorded metadata comes back too. From those blobs and the program trees taken from the backup it then
// builds the managed-file operations the file restore carries out, one per path that changes.
//
// Reads the plan and the staged files only; writes nothing. Runs on the apply's blocking-pool thread
// inside its transaction, with the task checked out.
#pragma once

#include <map>
#include <set>
#include <string>
#include <vector>

#include "backup/capture_checkpoint.h"
#include "core/file_system.h"
#include "restore/base/planned_restore.h"
#include "restore/base/side.h"
#include "restore/files/file_restore.h"
#include "restore/1_plan/program_review.h"

namespace qm::restore {

// The reader's side per differing blob, by member path ("blobs/" + the percent-encoded key).
using BlobFileChoices = std::map<std::string, Side>;
// The member paths of the blobs whose bytes the restore takes from the backup, in byte order.
using TakenBlobPaths = std::set<std::string>;

// The chosen paths must be exactly the plan's blobs that the backup holds and whose kind is not "same",
// else "backup/incomplete" "Every differing source blob needs an explicit file choice". Gives every blob
// of the plan that the backup holds and that is the same on both sides or not chosen "target".
TakenBlobPaths check_blob_choices(const PlannedRestore& planned, const BlobFileChoices& files);

// The file operations of the taken blobs and of every program taken from the backup (its staged tree
// mapped below its destination; live files under the destination that the program lacks are removed),
// in ascending path order, none for a path whose content stays. Each taken blob's staged file is read
// and checked against its recorded size and SHA-256 here (the file restore checks it again as it copies).
// Refusals: "backup/incomplete" "Selected blob is missing" (a taken blob the backup lacks),
// "backup/incomplete" "Missing selected program destination"; the member check's "backup/changed" and
// resolution errors unchanged. The checkpoint runs per taken blob (and per read of its check), per
// program, per staged member scanned for a program and per selected path.
std::vector<RestoreFileOperation> apply_blob_selection(const PlannedRestore& planned, const TakenBlobPaths& taken,
                                                       const std::vector<SelectedProgram>& selected,
                                                       const backup::Checkpoint& checkpoint,
                                                       FileSystem& fs = posix_file_system());

}  // namespace qm::restore
