// The identity consolidation commit: the web application's result of one consolidation, a
// "profile.updated" event of origin "agent" carrying the consolidated profile in the traits member
// "consolidated" and up to 32 entity decisions derived from the same sources, checked against the
// snapshot revision it was computed from and against each other, then applied through the event log in
// one write transaction. A complete commit records the revision after its events as settled and throws
// the identity work log away; an incomplete one drops the settled mark.
//
// Store functions on the connection of `Db`, with its lock held by the caller.
// commit_identity_consolidation opens its own "BEGIN IMMEDIATE" transaction and leaves nothing behind on
// failure; the others touch no database.
#pragma once

#include <nlohmann/json_fwd.hpp>

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "assistant/memory_record.h"
#include "core/command_error.h"
#include "core/sqlite.h"
#include "events/event_row.h"
#include "json/record.h"

namespace qm::assistant {

// The most entity events one consolidation commits.
inline constexpr std::size_t kMaxConsolidationEntityEvents = 32;

struct IdentitySource {
  std::string memory_id;
  std::string revision;
};

struct EntityEvidence {
  std::string event_id;
  std::vector<std::string> memory_ids;
};

// The value of traits.consolidated in the profile event.
struct ConsolidatedProfile {
  std::int64_t version = 0;
  std::string summary;
  std::vector<IdentitySource> sources;
  std::vector<EntityEvidence> entity_evidence;
};

struct ConsolidationCommitReceipt {
  std::string revision;
  std::vector<std::string> emitted_event_ids;
  bool settled = false;
};
// The record's name on the wire side.
using ConsolidationCommitResult = ConsolidationCommitReceipt;

constexpr auto describe_record(json::RecordTag<IdentitySource>) {
  using namespace qm::json;
  return record<IdentitySource>("IdentitySource", Unknown::refuse, member("memoryId", &IdentitySource::memory_id),
                                member("revision", &IdentitySource::revision));
}
constexpr auto describe_record(json::RecordTag<EntityEvidence>) {
  using namespace qm::json;
  return record<EntityEvidence>("EntityEvidence", Unknown::refuse, member("eventId", &EntityEvidence::event_id),
                                member("memoryIds", &EntityEvidence::memory_ids));
}
constexpr auto describe_record(json::RecordTag<ConsolidatedProfile>) {
  using namespace qm::json;
  return record<ConsolidatedProfile>("ConsolidatedProfile", Unknown::refuse,
                                     member("version", &ConsolidatedProfile::version),
                                     member("summary", &ConsolidatedProfile::summary),
                                     member("sources", &ConsolidatedProfile::sources),
                                     member("entityEvidence", &ConsolidatedProfile::entity_evidence));
}
constexpr auto describe_record(json::RecordTag<ConsolidationCommitReceipt>) {
  using namespace qm::json;
  return record<ConsolidationCommitReceipt>("ConsolidationCommitResult", Unknown::ignore,
                                            member("revision", &ConsolidationCommitReceipt::revision),
                                            member("emittedEventIds", &ConsolidationCommitReceipt::emitted_event_ids),
                                            member("settled", &ConsolidationCommitReceipt::settled));
}

// The whole commit: the plan's size and the revision's form before any database access, then in one
// immediate transaction the revision check ("memory/conflict" "Identity consolidation source set
// changed"), the plan, the entity decisions, the profile event (skipped when the stored derived value
// equals the new one), the revision after them and the settled mark.
ConsolidationCommitReceipt commit_identity_consolidation(sql::Connection& conn, std::string_view expected_revision,
                                                         const events::EventRow& profile_event,
                                                         std::span<const events::EventRow> entity_events,
                                                         bool complete);

// The profile event's traits.consolidated value once the event, the consolidated profile and the entity
// events agree with each other and with the snapshot's sources; "memory/invalid-input" "Invalid identity
// consolidation plan" otherwise.
nlohmann::json parse_consolidated_profile(const events::EventRow& profile_event,
                                          std::span<const MemoryInspection> sources,
                                          std::span<const events::EventRow> entity_events);

// True when the profile event's stamp is not strictly after `last_entity_stamp`.
bool profile_event_not_after_evidence(const events::EventRow& profile_event, const events::Hlc& last_entity_stamp);

// The plan error for a decoding failure of the consolidated profile; the decoder's text is dropped.
CommandError invalid_consolidation_plan_error(std::string_view decode_error);

}  // namespace qm::assistant
