// Entity decisions: the web application decides that an id names an entity ("entity.resolved") or that
// two entities are one ("entity.merged") and sends the decision as one event stamped by its clock,
// conditioned on the registry revision it decided from. The decision is validated, evaluated against the
// registry and only appended (and projected) when it changes something; a decision already in force
// answers changed false and leaves no event.
//
// Store functions: they run on the connection of `Db` with its lock held by the caller.
// commit_entity_decision opens its own "BEGIN IMMEDIATE" transaction; apply_entity_decision runs inside
// the caller's write transaction (the consolidation commit runs it once per entity event).
#pragma once

#include <nlohmann/json_fwd.hpp>

#include <cstddef>
#include <string>
#include <string_view>

#include "core/sqlite.h"
#include "events/event_row.h"
#include "json/record.h"

namespace qm::assistant {

// The answer of entity_commit.
struct EntityCommitResult {
  std::string entity_id;     // entityId of a resolution, keepId of a merge, untrimmed
  std::string canonical_id;  // the root of that id after the decision
  bool changed = false;      // the decision changed the registry and its event was recorded
  std::string revision;      // the registry revision after the decision
};

constexpr auto describe_record(json::RecordTag<EntityCommitResult>) {
  using namespace qm::json;
  return record<EntityCommitResult>("EntityCommitResult", Unknown::ignore,
                                    member("entityId", &EntityCommitResult::entity_id),
                                    member("canonicalId", &EntityCommitResult::canonical_id),
                                    member("changed", &EntityCommitResult::changed),
                                    member("revision", &EntityCommitResult::revision));
}

// The whole command: the event's shape and the revision's form first, then in one "BEGIN IMMEDIATE"
// transaction the staleness gate, the revision comparison ("memory/conflict" "Entity registry changed
// since the decision was prepared"), the decision and the revision after it. Any failure rolls back.
EntityCommitResult commit_entity_decision(sql::Connection& conn, const events::EventRow& event,
                                          std::string_view expected_revision);

// One decision inside the caller's transaction: shape, local clock, evaluation, and the append of the
// event when it changes the registry. Checks neither revision nor staleness; the callers do.
bool apply_entity_decision(sql::Connection& conn, const events::EventRow& event);

// The decision's entity id, or "memory/invalid-input" "Invalid conditional entity decision". No database.
std::string check_entity_decision_shape(const events::EventRow& event);

// Whether the resolution would change the registry: no row for the id, another kind or canonical name,
// or a name without its alias row. Aliases the registry has and the payload omits do not count.
bool entity_resolution_changes(sql::Connection& conn, std::string_view entity_id, const nlohmann::json& payload);

// The member `key` as a text that is not blank and has at most `max_utf16` UTF-16 code units, returned
// untrimmed; "Invalid conditional entity decision" otherwise.
std::string require_decision_text(const nlohmann::json& payload, std::string_view key, std::size_t max_utf16);

}  // namespace qm::assistant
