/*
 * Checks a consolidation plan against the current snapshot and commits it. A plan is one profile
 * event plus entity events that serve as its evidence; parse_consolidated_profile ties these to
 * each other and to the snapshot's sources before anything is written. The commit then applies the
 * entity events, appends the profile event if its value is new, and rebuilds the snapshot to learn
 * the resulting revision. All of this runs in one immediate transaction, so the source check and
 * the writes see no other writer in between.
 */
#include "assistant/identity_consolidation_commit.h"

#include <algorithm>
#include <set>

#include "assistant/entity_mutations.h"
#include "assistant/identity_consolidation.h"
#include "assistant/user_profile.h"
#include "core/transaction.h"
#include "db/query.h"
#include "events/event_log.h"
#include "events/local_event_guard.h"
#include "json/decode.h"
#include "json/decode_error.h"
#include "json/value.h"

namespace qm::assistant {

namespace {

CommandError invalid_plan() { return CommandError::memory_invalid_input("Invalid identity consolidation plan"); }

// Whether the stored derived value (its text as the snapshot holds it) is the new one, numbers kept
// apart by kind: a stored 1.0 is not the new 1.
bool same_derived_value(const json::RawJson& stored, const nlohmann::json& consolidated) {
  const nlohmann::json value = json::parse_json(stored.text);
  // A stored null means there is no derived profile yet, so it never counts as the same value.
  return !value.is_null() && json::value_equal(value, consolidated);
}

}  // namespace

CommandError invalid_consolidation_plan_error(std::string_view) { return invalid_plan(); }

// An equal stamp counts as not after: the profile event must be strictly later than the evidence
// it rests on.
bool profile_event_not_after_evidence(const events::EventRow& profile_event, const events::Hlc& last_entity_stamp) {
  return !(profile_event.hlc > last_entity_stamp);
}

nlohmann::json parse_consolidated_profile(const events::EventRow& profile_event,
                                          std::span<const MemoryInspection> sources,
                                          std::span<const events::EventRow> entity_events) {
  const nlohmann::json& payload = profile_event.payload;
  if (!payload.is_object()) throw invalid_plan();
  const auto traits = payload.find("traits");
  if (traits == payload.end() || !traits->is_object()) throw invalid_plan();
  // The size checks pin the payload to exactly {"traits":{"consolidated":…}}, so a plan cannot
  // change other profile members along the way.
  if (profile_event.type != "profile.updated" || profile_event.aggregate_type || profile_event.aggregate_id ||
      profile_event.origin != "agent" || payload.size() != 1 || traits->size() != 1 || !traits->contains("consolidated"))
    throw invalid_plan();
  const nlohmann::json& consolidated_value = traits->at("consolidated");

  ConsolidatedProfile consolidated;
  try {
    consolidated = json::decode_value<ConsolidatedProfile>(consolidated_value);
  } catch (const json::DecodeError& e) {
    throw invalid_consolidation_plan_error(e.text());
  }
  if (consolidated.version != 1 || profile_summary_too_long(consolidated.summary)) throw invalid_plan();

  // Sources are compared by position, id and revision alike, so the plan must list them in the
  // snapshot's order. The same two sources swapped are refused.
  if (consolidated.sources.size() != sources.size()) throw invalid_plan();
  for (std::size_t i = 0; i < sources.size(); ++i)
    if (consolidated.sources[i].memory_id != sources[i].memory.id ||
        consolidated.sources[i].revision != sources[i].revision)
      throw invalid_plan();

  if (consolidated.entity_evidence.size() != entity_events.size()) throw invalid_plan();
  // With no sources there is nothing to derive from, so only an empty summary without entity
  // events is accepted.
  if (sources.empty() && (!consolidated.summary.empty() || !entity_events.empty())) throw invalid_plan();

  std::set<std::string, std::less<>> source_ids;
  for (const MemoryInspection& source : sources) source_ids.insert(source.memory.id);
  // Starts with the profile event's id, so an entity event can repeat neither that id nor the id
  // of another entity event.
  std::set<std::string, std::less<>> seen_event_ids{profile_event.id};
  for (std::size_t j = 0; j < entity_events.size(); ++j) {
    const events::EventRow& event = entity_events[j];
    const EntityEvidence& evidence = consolidated.entity_evidence[j];
    if (event.origin != "agent" || evidence.event_id != event.id || !seen_event_ids.insert(event.id).second)
      throw invalid_plan();
    // Each event must cite at least one source. As the ids must be distinct and known, a list
    // longer than the source set cannot be valid: with 3 sources, 4 ids are refused before the
    // loop looks at them.
    if (evidence.memory_ids.empty() || evidence.memory_ids.size() > source_ids.size()) throw invalid_plan();
    if (j > 0 && !(event.hlc > entity_events[j - 1].hlc)) throw invalid_plan();
    std::set<std::string_view> named;
    for (const std::string& id : evidence.memory_ids)
      if (!source_ids.contains(id) || !named.insert(id).second) throw invalid_plan();
  }
  // The loop has shown the entity stamps to be strictly ascending, so comparing with the last one
  // covers them all.
  if (!entity_events.empty() && profile_event_not_after_evidence(profile_event, entity_events.back().hlc))
    throw invalid_plan();
  // Returns the event's own JSON rather than the decoded record, so the later comparison with the
  // stored value works on what the event carries.
  return consolidated_value;
}

ConsolidationCommitReceipt commit_identity_consolidation(sql::Connection& conn, std::string_view expected_revision,
                                                         const events::EventRow& profile_event,
                                                         std::span<const events::EventRow> entity_events,
                                                         bool complete) {
  if (entity_events.size() > kMaxConsolidationEntityEvents || !is_consolidation_revision(expected_revision))
    throw invalid_plan();
  // Takes the write lock at the start, so the revision compared below still holds when the events
  // are applied.
  return sql::in_immediate_transaction(conn, [&] {
    const IdentityConsolidationSnapshot before = build_identity_consolidation_snapshot(conn);
    if (before.revision != expected_revision)
      throw CommandError::memory_conflict("Identity consolidation source set changed");
    const nlohmann::json consolidated = parse_consolidated_profile(profile_event, before.sources, entity_events);

    ConsolidationCommitReceipt receipt;
    // The receipt lists just the entity events for which apply_entity_decision returned true.
    for (const events::EventRow& event : entity_events)
      if (apply_entity_decision(conn, event)) receipt.emitted_event_ids.push_back(event.id);
    // Checked even when the value is already stored: the plan's clock must hold as a whole.
    events::check_local_decision_clock(conn, profile_event);
    if (!same_derived_value(before.derived, consolidated)) {
      events::append_and_apply_event(conn, profile_event, "Incomplete derived profile commit");
      receipt.emitted_event_ids.push_back(profile_event.id);
    }

    // Read again because the events above can move the profile and registry revisions. Storing
    // before.revision as the checkpoint would then leave the next snapshot unsettled although
    // nothing had changed since this commit.
    receipt.revision = build_identity_consolidation_snapshot(conn).revision;
    receipt.settled = complete;
    // A complete commit keeps a single checkpoint row (id 1) and clears the pages and work tables.
    // An incomplete one leaves those two tables alone and drops the checkpoint, so the next
    // snapshot reads as not settled.
    if (complete) {
      db::execute_cached(conn,
                         "INSERT INTO identity_consolidation_checkpoint (id,revision) VALUES (1,?1) ON CONFLICT(id) "
                         "DO UPDATE SET revision=excluded.revision",
                         {receipt.revision});
      db::execute_cached(conn, "DELETE FROM identity_consolidation_pages", {});
      db::execute_cached(conn, "DELETE FROM identity_consolidation_work", {});
    } else {
      db::execute_cached(conn, "DELETE FROM identity_consolidation_checkpoint WHERE id=1", {});
    }
    return receipt;
  });
}

}  // namespace qm::assistant
