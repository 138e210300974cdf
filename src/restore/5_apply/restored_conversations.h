// The merge of the assistant's conversations at a restore's apply: after the log has been replayed and
// the chosen rows written, three things of the live conversation tables are made equal to the row
// candidate (the reviewed target with the chosen source rows laid over it): each conversation's
// updated_at, every message with an error, and the parts_json and seq of every other message (whose
// error is cleared). The replay gives the messages back without their parts and their failures, which
// live outside the log.
//
// Runs on the apply's thread inside its write transaction on `live`, which it never commits or rolls
// back; the candidate is only read. Every value passes through as the candidate's SQLite value.
#pragma once

#include <cstdint>

#include "backup/capture_checkpoint.h"
#include "core/sqlite.h"

namespace qm::restore {

// The candidate's parts of a message without error, as stored.
struct RestoredMessageParts {
  sql::Value id;
  sql::Value parts_json;
  sql::Value seq;
};

// "UPDATE ai_messages SET parts_json=?2,error=NULL,seq=?3 WHERE id=?1": the number of rows changed.
// Throws the mapped database error.
std::uint64_t update_restored_message(sql::Connection& live, const RestoredMessageParts& message);

// Every candidate conversation's updated_at set on the live row of its id (a missing one is no error);
// then every candidate message: one with an error ends equal to the candidate's row, whole (nothing
// written when the live row already is, updated when it differs, inserted when there is none); one
// without gets its parts (update_restored_message), and must change exactly one live row. `checkpoint`
// runs once per conversation and per message. Throws "internal" "Restored message fact is missing",
// the checkpoint's error and the mapped database errors.
void merge_restored_conversations(sql::Connection& live, sql::Connection& candidate,
                                  const backup::Checkpoint& checkpoint);

}  // namespace qm::restore
