// The memory snapshot: a consistent, bounded copy of active memories with their memory revisions, from
// which the assistant computes a maintenance plan and whose revisions it sends back as that plan's read
// set. Without a query it copies every active memory (at most 1000, ids of at most 1024 bytes); with a
// query it copies the memories of one page of the memory page query. The JSON of the copied records is
// limited to 8 MiB.
//
// Store function: runs on the caller's connection under its `Db` lock and opens and ends its own read
// transaction; writes nothing.
#pragma once

#include <nlohmann/json_fwd.hpp>

#include <cstddef>
#include <optional>
#include <vector>

#include "core/sqlite.h"
#include "assistant/memory_record.h"

namespace qm::assistant {

inline constexpr std::size_t kSnapshotRowBudget = 1000;
inline constexpr std::size_t kSnapshotIdByteBudget = 1024;
// Sum of the compact JSON texts of the copied records (the array's brackets and commas not counted).
inline constexpr std::size_t kSnapshotByteBudget = 8388608;

// Without a query: the active ids in ascending order; an id that is not UTF-8 text is "memory/invalid-
// input" "Invalid memory maintenance plan", a 1001st id or one over 1024 bytes "memory/input-budget-
// exceeded" "Memory maintenance read set exceeds its row budget". With a query: the ids of the page
// query_memory_page answers (its errors unchanged). Then each memory with its revision, in that order; a
// memory no longer active is "memory/conflict" "Memory maintenance read set changed", and records whose
// JSON passes kSnapshotByteBudget "memory/input-budget-exceeded" "Memory snapshot exceeds its byte budget".
std::vector<MemoryInspection> snapshot_active_memories(sql::Connection& conn,
                                                       const std::optional<nlohmann::json>& query);

}  // namespace qm::assistant
