// A memory: one durable statement the assistant keeps about the reader or about a book, stored as one row
// of `memories` (written by the projector from the memory events, or directly by memory_put). This header
// holds the record in its wire form, the records that the memory commands answer with it, and the two row
// mappings every reader of `memories` goes through: the plain one, and the one that refuses a row whose
// texts exceed the per-row read budget before it copies anything.
//
// The mappings read the current row of a statement the caller stepped, on the caller's thread (under the
// `Db` lock the caller holds); the records are plain values.
#pragma once

#include <cstddef>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include "db/query.h"
#include "json/record.h"

namespace qm::assistant {

// The most text and blob bytes one memory row may hold for the readers that must not load more.
inline constexpr std::size_t kMemoryRowByteBudget = 131072;

// A byte count of the budgeted memory reads, stopping at the largest size instead of wrapping.
inline std::size_t add_budget_bytes(std::size_t total, std::size_t bytes) {
  return bytes > std::numeric_limits<std::size_t>::max() - total ? std::numeric_limits<std::size_t>::max()
                                                                 : total + bytes;
}

inline std::string default_active_status() { return "active"; }

struct Memory {
  std::string id;
  std::string scope;  // "user", "global" or "book:" + a book id, as the system writes it
  std::string kind;
  std::string content;
  double importance = 0;
  std::int64_t evidence_count = 0;
  bool pinned = false;
  std::string status = default_active_status();  // "active", "forgotten" or "superseded"
  std::string created_at;
  std::string updated_at;
  friend bool operator==(const Memory&, const Memory&) = default;
};

constexpr auto describe_record(json::RecordTag<Memory>) {
  using namespace qm::json;
  return record<Memory>("Memory", Unknown::ignore,
                        member("id", &Memory::id),
                        member("scope", &Memory::scope),
                        member("kind", &Memory::kind),
                        member("content", &Memory::content),
                        member("importance", &Memory::importance),
                        member("evidenceCount", &Memory::evidence_count),
                        member_default("pinned", &Memory::pinned),
                        member_default("status", &Memory::status, &default_active_status),
                        member("createdAt", &Memory::created_at),
                        member("updatedAt", &Memory::updated_at));
}

// An active memory with its memory revision ("mem1:" + 64 lower-case hex digits).
struct MemoryInspection {
  Memory memory;
  std::string revision;
  friend bool operator==(const MemoryInspection&, const MemoryInspection&) = default;
};

constexpr auto describe_record(json::RecordTag<MemoryInspection>) {
  using namespace qm::json;
  return record<MemoryInspection>("MemoryInspection", Unknown::ignore,
                                  member("memory", &MemoryInspection::memory),
                                  member("revision", &MemoryInspection::revision));
}

// What memory_create answers: the stored memory, and whether this call created it.
struct MemoryCreation {
  Memory memory;
  bool inserted = false;
  friend bool operator==(const MemoryCreation&, const MemoryCreation&) = default;
};

constexpr auto describe_record(json::RecordTag<MemoryCreation>) {
  using namespace qm::json;
  return record<MemoryCreation>("MemoryCreation", Unknown::ignore,
                                member("memory", &MemoryCreation::memory),
                                member("inserted", &MemoryCreation::inserted));
}

// What memory_commit answers: the memory's revision after the change, none once it left the active set.
struct MemoryCommit {
  std::string memory_id;
  std::optional<std::string> revision;
  friend bool operator==(const MemoryCommit&, const MemoryCommit&) = default;
};

constexpr auto describe_record(json::RecordTag<MemoryCommit>) {
  using namespace qm::json;
  return record<MemoryCommit>("MemoryCommit", Unknown::ignore,
                              member("memoryId", &MemoryCommit::memory_id),
                              member("revision", &MemoryCommit::revision));
}

// The compact JSON object of a memory, keys in declaration order, a non-finite importance as null: the
// text that the page digest and the memory revision hash.
std::string serialize_memory(const Memory& memory);

// A row of "SELECT * FROM memories …" as a Memory, the columns found by name: the texts as TEXT, importance
// as REAL (an INTEGER converted), evidence_count as INTEGER, pinned as INTEGER (true when not 0). Any other
// storage class, or NULL, fails with the frame's conversion error ("db/error").
Memory map_memory_row(const db::Row& row);

// map_memory_row after adding up the bytes of every TEXT and BLOB value of the row (saturating): more than
// kMemoryRowByteBudget fails with "memory/input-budget-exceeded" "Memory row exceeds its read budget".
Memory read_memory_row_within_budget(const db::Row& row);

// The positions of the memory columns in the rows of one statement, found by name once so that a reader
// stepping it for many rows does not look the names up row by row.
struct MemoryColumns {
  int id, scope, kind, content, importance, evidence_count, pinned, status, created_at, updated_at;
};

// The positions in the statement's rows; absent when one of the names is not a column (map_memory_row
// then fails on it by name, in its own order).
std::optional<MemoryColumns> find_memory_columns(const sql::Statement& st);

// The same two mappings with the columns already found, with the same conversions and failures.
Memory map_memory_row_at(const db::Row& row, const MemoryColumns& columns);
Memory read_memory_row_within_budget_at(const db::Row& row, const MemoryColumns& columns);

}  // namespace qm::assistant
