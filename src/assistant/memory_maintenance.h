// Memory maintenance: one plan the assistant worked out over a set of active memories (decay, forgetting
// after decay, reinforcement by one more piece of evidence, promotion out of a book's scope, supersession
// by another memory), applied whole or not at all. The plan is a list of finished "memory.revised",
// "memory.forgotten" and "memory.superseded" events together with the read set it was computed from: the
// memory revisions ("mem1:") of every memory it names. Nothing is written unless every memory of the read
// set is still at its revision and every event passes its transition against the memory as the earlier
// events of the plan left it.
//
// Store function: runs on the caller's connection under its `Db` lock and opens and ends its own
// "BEGIN IMMEDIATE" transaction.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

#include "core/sqlite.h"
#include "events/event_row.h"
#include "assistant/memory_record.h"
#include "json/record.h"

namespace qm::assistant {

// A plan may hold at most this many events per memory of its read set.
inline constexpr std::size_t kMaintenanceEventsPerCondition = 4;

// One memory of the read set, with the revision the plan was computed from.
struct MemoryCondition {
  std::string memory_id;
  std::string revision;
  friend bool operator==(const MemoryCondition&, const MemoryCondition&) = default;
};

constexpr auto describe_record(json::RecordTag<MemoryCondition>) {
  using namespace qm::json;
  return record<MemoryCondition>("MemoryCondition", Unknown::refuse,
                                 member("memoryId", &MemoryCondition::memory_id),
                                 member("revision", &MemoryCondition::revision));
}

// Applies the plan. Before any database access: at least one condition and one event, at most
// kMaintenanceEventsPerCondition events per condition ("memory/invalid-input" "Invalid memory
// maintenance plan"). Then, in one immediate transaction: every condition names a distinct memory that is
// active at its revision ("memory/conflict" "Memory maintenance read set changed"); each event in turn
// passes its envelope and transition ("Invalid memory maintenance plan"; a memory no longer active is the
// read-set conflict), the local decision clock (events::check_local_decision_clock, so the events of one
// plan are stamped in increasing order), and is appended and projected alone. Answers the memories of the
// conditions that are still active, in condition order, each with its new revision. Any failure rolls the
// whole plan back.
std::vector<MemoryInspection> run_memory_maintenance(sql::Connection& conn,
                                                     const std::vector<MemoryCondition>& conditions,
                                                     const std::vector<events::EventRow>& events);

}  // namespace qm::assistant
