// Memory mutations and inspection. A memory changes only through a memory event decided against the state
// its sender saw: `read_active_memory` gives an active memory with its memory revision, "mem1:" + the
// SHA-256 of [the memory's JSON, the id of its last event in the log or null]; `apply_memory_mutation`
// appends one "memory.revised", "memory.feedback" (pin, unpin) or "memory.forgotten" (reason "user")
// event only while the memory is still active at the revision its sender read, and answers the revision
// after it; `inspect_memory` answers the memory and its revision from one read transaction.
//
// Store functions: they run on the caller's connection under its `Db` lock. read_active_memory opens no
// transaction (its callers run it inside theirs, so that the row and the last event id come from one
// state); the other two open and end their own.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "core/sqlite.h"
#include "events/event_row.h"
#include "assistant/memory_record.h"

namespace qm::assistant {

// "mem1:" + SHA-256 of "[" memory JSON "," last event id as a JSON string or null "]".
std::string memory_revision(const Memory& memory, const std::optional<std::string>& last_event_id);

// The active memory with this id and its revision; absent when no active memory has it. The row goes
// through read_memory_row_within_budget.
std::optional<MemoryInspection> read_active_memory(sql::Connection& conn, std::string_view memory_id);

// read_active_memory for many ids on one connection (a list the caller reads inside its transaction):
// both statements are taken once and the row's columns found once, for every id read through it.
class ActiveMemoryReader {
 public:
  explicit ActiveMemoryReader(sql::Connection& conn);
  std::optional<MemoryInspection> operator()(std::string_view memory_id);

 private:
  sql::CachedStatement row_;
  sql::Connection* conn_;
  std::optional<sql::CachedStatement> last_event_;
  std::optional<MemoryColumns> columns_;
};

// Checks the event and the revision's form ("memory/invalid-input" "Invalid conditional memory
// operation"), then in one "BEGIN IMMEDIATE" transaction: the memory must be active ("memory/not-found"
// "Memory is no longer active") at the expected revision ("memory/conflict" "Memory changed since it was
// read"), the event id unused, the event a local decision stamped after the log and the checkpoints
// (events::check_local_decision_clock); the event is appended and applied, and the answer carries the
// memory's revision after it (none once forgotten). Any failure leaves the database as it was.
MemoryCommit apply_memory_mutation(sql::Connection& conn, const events::EventRow& event,
                                   std::string_view expected_revision);

// read_active_memory in one deferred transaction, after the id check (not blank, at most 256 UTF-16
// units; else "memory/invalid-input" "Invalid conditional memory operation").
std::optional<MemoryInspection> inspect_memory(sql::Connection& conn, std::string_view memory_id);

}  // namespace qm::assistant
