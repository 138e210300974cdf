// The parts of a restore that are not reviewed table rows, written by the apply after the rows are in
// place: the registrations of the blob files taken from the backup (with the backup's metadata), the
// sealed secrets of the secret store with the credentials still to be announced, and the closing proof
// that every book file and every ready cover is a local blob with the content the file restore leaves.
//
// Every write lands in the apply's open transaction on the live connection and lives or dies with it.
// Runs on the apply's blocking-pool thread, with the task checked out; the planned restore's source
// connection is used by this thread only. Failures are CommandErrors: the texts below, "backup/cancelled"
// from the checkpoint, database errors through map_db_error.
#pragma once

#include "backup/capture_checkpoint.h"
#include "core/sqlite.h"
#include "restore/5_apply/apply_blob_selection.h"
#include "restore/5_apply/credential_restore.h"
#include "restore/base/planned_restore.h"

namespace qm::restore {

// Registers in the live blob_objects, for every undeleted blob row of the backup whose location is a
// taken path, the backup's bytes (size and digest of the planned source file) and then its created_at,
// last_accessed_at and mime_type. Live rows are never deleted. "backup/incomplete" "Selected blob bytes
// are missing" for a taken path without a source file; the blob store's errors unchanged. The checkpoint
// runs per backup row.
void restore_private_blobs(PlannedRestore& planned, sql::Connection& live, const TakenBlobPaths& taken,
                           const backup::Checkpoint& checkpoint);

// Stores each prepared secret under "quire-mark-secret:" + name (or deletes that row when the credential
// is to be removed; a missing row is fine), in name order, and only after every secret row is written
// queues the publication of each credential marked for it. The checkpoint runs per secret.
void restore_private_kv(sql::Connection& live, const PreparedCredentialRestore& prepared,
                        const backup::Checkpoint& checkpoint);

// Every book with a file and every ready cover must be a live, local blob whose location, size and
// digest are those of the file the restore leaves there: the backup's for a taken path, the planned live
// file otherwise. Refusals, all "backup/incomplete": "Restored book cover has no blob identity",
// "Restored book requires unavailable local bytes", "Restored book bytes are not local", "Restored book
// file was skipped or is unavailable". Reads no file.
void check_restored_book_files(sql::Connection& live, const PlannedRestore& planned, const TakenBlobPaths& taken);

}  // namespace qm::restore
