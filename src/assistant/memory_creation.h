// Memory creation: admitting one new memory, decided by the assistant as a "memory.promoted" event of
// origin "agent". The content is compared with the active and forgotten memories of the same scope by its
// content key (white-space runs folded to one space, then full Unicode lower-casing): an active duplicate
// is answered instead of a new memory, and an automatic extraction may not bring back content the reader
// forgot (or that decay never forgot). Everything runs in one write transaction, so the duplicate search,
// the suppression decision and the append see one state.
//
// Store functions: they run on the caller's connection under its `Db` lock; create_memory opens and ends
// its own transaction.
#pragma once

#include <string>
#include <string_view>

#include "core/sqlite.h"
#include "events/event_row.h"
#include "assistant/memory_record.h"

namespace qm::assistant {

// The content's pieces between runs of Unicode White_Space, joined by one U+0020 and lower-cased with the
// full Unicode mapping (a final capital sigma becomes a final small sigma). Duplicates have equal keys.
std::string memory_content_key(std::string_view content);

// Checks the event ("memory/invalid-input" "Invalid new memory"), then in one "BEGIN IMMEDIATE"
// transaction: the book of a book scope must exist ("library/book-not-found" "Memory source book no
// longer exists"); the scope's active and forgotten memories are scanned within their budget
// ("memory/input-budget-exceeded" "Memory admission read set exceeds its budget"); an active duplicate
// (the smallest id) is answered with inserted false and nothing written; an automatic request that
// repeats a suppressed forgotten memory fails ("memory/forgotten-suppressed" "Automatic extraction must
// not recreate a forgotten memory"); the memory id and the event id must be new ("Invalid new memory");
// the event must be a local decision stamped after the log and the checkpoints
// (events::check_local_decision_clock); then it is appended and applied and the new row answered with
// inserted true. Any failure leaves the database as it was.
MemoryCreation create_memory(sql::Connection& conn, const events::EventRow& event, bool automatic);

}  // namespace qm::assistant
