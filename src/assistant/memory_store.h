// The plain reads and writes of `memories` and the shared look-ups of the memory operations: memory_put's
// upsert (a direct write that appends no event, so a rebuild of the projections drops what it wrote),
// memory_get's read of one row, memories_list_all's read of the whole table, the read-back of a memory
// just written, and the question whether an automatic extraction may recreate a forgotten memory.
//
// Store functions and queries: they run on the caller's connection under its `Db` lock, inside whatever
// transaction it holds; none opens one.
#pragma once

#include <optional>
#include <string_view>
#include <vector>

#include "core/sqlite.h"
#include "assistant/memory_record.h"

namespace qm::assistant {

// Inserts the record's ten columns, or replaces every column but the id of the row that has its id
// (created_at included). Nothing is checked, pinned is stored as 1 or 0.
void put_memory(sql::Connection& conn, const Memory& memory);

// The row with this id whatever its status (no read budget); absent when none has it.
std::optional<Memory> query_memory_by_id(sql::Connection& conn, std::string_view id);

// Every row in the order SQLite yields them, whatever its status (no read budget); the first row that
// does not map fails the whole list.
std::vector<Memory> list_all_memories(sql::Connection& conn);

// The row with this id, for a caller that has just written it in its transaction: a missing row fails
// with "db/error" "Query returned no rows".
Memory query_memory_row_by_id(sql::Connection& conn, std::string_view id);

// Whether the log forbids recreating this forgotten memory automatically: the reader forgot it at some
// time, or decay never did (a memory without events answers true). The log, not the projection, decides,
// so the answer survives a rebuild.
bool query_memory_suppressed(sql::Connection& conn, std::string_view id);

}  // namespace qm::assistant
