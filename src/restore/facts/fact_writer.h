// The restore facts: after a restore has replayed the merged log into the projection tables, the restored
// state of the nineteen derived tables (restore/facts/fact_tables.h) is written into the event log as a
// run of "backup.restoreChunk" events carrying the rows as JSON lines, sealed by one "backup.restored"
// event. Each fact is stored as a local event and applied at once, so the derived tables take the restored
// state now, every later replay of the log gives them that state again, and sync carries the restore to
// other devices. The facts take consecutive stamps after everything in the log and the checkpoints.
//
// Runs on the thread that holds the `Db` lock, inside the restore's write transaction on `target`, which
// it never commits or rolls back: a failure leaves facts already appended in that transaction for the
// caller to roll back. `candidate` holds the restored content of the derived tables and is only read.
#pragma once

#include <cstdint>
#include <string>

#include "backup/capture_checkpoint.h"
#include "core/sqlite.h"

namespace qm::restore {

struct RestoreFactsResult {
  std::string restore_id;
  std::uint64_t chunks = 0;  // chunk events appended
  std::uint64_t rows = 0;    // rows of the upsert pass
};

// The delete pass lists the target's rows by key (tables in kDerivedTables order), the upsert pass the
// candidate's rows with every column a fact names (reverse order); the lines are cut into 16,384-byte
// chunks. Fails with "backup/incomplete" "Restore HLC counter exhausted" when a fact would need a counter
// beyond 2^53 - 1, "backup/changed" "Restore fact identity collision" when a fact's identity is already in
// the log, the checkpoint's error, the projector's errors and the mapped database errors.
RestoreFactsResult record_restore_facts(sql::Connection& target, sql::Connection& candidate,
                                        const backup::Checkpoint& checkpoint);

}  // namespace qm::restore
