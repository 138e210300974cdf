/*
 * Takes a decision through two stages: a shape check that needs no database and yields the entity
 * id, then an evaluation against the registry that appends the event only when something would
 * change. commit_entity_decision wraps this in its own immediate transaction with a revision
 * comparison, and apply_entity_decision runs it in the caller's. Both meet in
 * apply_checked_decision, so the clock check and the append rule are the same on either path.
 */
#include "assistant/entity_mutations.h"

#include <nlohmann/json.hpp>

#include <vector>

#include "assistant/entity_registry.h"
#include "assistant/entity_registry_queries.h"
#include "core/command_error.h"
#include "core/transaction.h"
#include "core/utf8.h"
#include "events/event_log.h"
#include "events/local_event_guard.h"

namespace qm::assistant {

namespace {

constexpr std::string_view kResolvedType = "entity.resolved";
constexpr std::string_view kMergedType = "entity.merged";
constexpr std::size_t kMaxDecisionIdUtf16 = 256;
constexpr std::size_t kMaxDecisionKindUtf16 = 64;
constexpr std::size_t kMaxDecisionNameUtf16 = 512;
constexpr std::size_t kMaxDecisionAliases = 32;

CommandError invalid_decision() { return CommandError::memory_invalid_input("Invalid conditional entity decision"); }

CommandError unknown_merge_class() {
  return CommandError::memory_not_found("Merge requires two known classes with resolved keepers");
}

bool is_decision_text(const nlohmann::json& v, std::size_t max_utf16) {
  return v.is_string() && is_nonblank_within(v.get_ref<const std::string&>(), max_utf16);
}

// A merge changes the registry when its two ids have different roots, each with an `entities` row.
bool merge_changes(sql::Connection& conn, const nlohmann::json& payload, std::string_view keep_id) {
  const auto keep_root = resolve_entity_root(conn, keep_id);
  if (!keep_root) throw unknown_merge_class();
  const std::string merged_id = require_decision_text(payload, "mergedId", kMaxDecisionIdUtf16);
  const auto merged_root = resolve_entity_root(conn, merged_id);
  if (!merged_root) throw unknown_merge_class();
  // A resolved root is not enough: both classes also need their definition, and this is tested
  // before the roots are compared.
  if (!read_entity_definition(conn, *keep_root) || !read_entity_definition(conn, *merged_root))
    throw unknown_merge_class();
  // Equal roots mean the merge is already in force. If both ids resolve to "a", the answer is
  // false and no event is written.
  return *keep_root != *merged_root;
}

// apply_entity_decision once the shape has given the entity id.
bool apply_checked_decision(sql::Connection& conn, const events::EventRow& event, std::string_view entity_id) {
  // Runs before the evaluation, so even a decision that would change nothing has to pass the clock
  // check.
  events::check_local_decision_clock(conn, event);
  const bool changes = event.type == kMergedType ? merge_changes(conn, event.payload, entity_id)
                                                 : entity_resolution_changes(conn, entity_id, event.payload);
  if (!changes) return false;
  events::append_and_apply_event(conn, event, "Incomplete entity decision commit");
  return true;
}

}  // namespace

std::string require_decision_text(const nlohmann::json& payload, std::string_view key, std::size_t max_utf16) {
  const auto it = payload.find(key);
  if (it == payload.end() || !is_decision_text(*it, max_utf16)) throw invalid_decision();
  return it->get<std::string>();
}

std::string check_entity_decision_shape(const events::EventRow& event) {
  const nlohmann::json& p = event.payload;
  if (!p.is_object()) throw invalid_decision();
  std::string entity_id;
  if (event.type == kMergedType) {
    // Two members in all, with both keys required below, leaves no room for an extra key.
    if (p.size() != 2) throw invalid_decision();
    require_decision_text(p, "mergedId", kMaxDecisionIdUtf16);
    entity_id = require_decision_text(p, "keepId", kMaxDecisionIdUtf16);
  } else if (event.type == kResolvedType) {
    // Only the key names are checked here. The values of kind, canonicalName and aliases are
    // checked later in entity_resolution_changes, which reads them anyway.
    for (const auto& [key, value] : p.items()) {
      if (key != "kind" && key != "aliases" && key != "entityId" && key != "canonicalName") throw invalid_decision();
    }
    entity_id = require_decision_text(p, "entityId", kMaxDecisionIdUtf16);
  } else {
    throw invalid_decision();
  }
  // The event has to be filed under the entity it decides on; for a merge that is keepId, not
  // mergedId.
  if (event.aggregate_type != "entity" || event.aggregate_id != entity_id) throw invalid_decision();
  return entity_id;
}

bool entity_resolution_changes(sql::Connection& conn, std::string_view entity_id, const nlohmann::json& payload) {
  const std::string kind = require_decision_text(payload, "kind", kMaxDecisionKindUtf16);
  const std::string canonical_name = require_decision_text(payload, "canonicalName", kMaxDecisionNameUtf16);
  // The canonical name must have an alias row too, since the projection inserts it along with the
  // aliases.
  std::vector<std::string> names{canonical_name};
  if (const auto aliases = payload.find("aliases"); aliases != payload.end()) {
    // A missing member means no aliases, but an explicit null is refused as not an array. The
    // limit leaves out the canonical name, so up to 33 names are looked up.
    if (!aliases->is_array() || aliases->size() > kMaxDecisionAliases) throw invalid_decision();
    for (const nlohmann::json& alias : *aliases) {
      if (!is_decision_text(alias, kMaxDecisionNameUtf16)) throw invalid_decision();
      names.push_back(alias.get<std::string>());
    }
  }
  const auto definition = read_entity_definition(conn, entity_id);
  // Reached only after the whole payload has been validated, so a malformed alias is refused even
  // when the entity has no row yet.
  if (!definition || definition->kind != kind || definition->canonical_name != canonical_name) return true;
  for (const std::string& name : names) {
    // With alias rows "Ann" and "Annie" under canonical name "Ann", a payload listing only "Annie"
    // changes nothing, while one listing "Nan" returns true.
    if (!query_entity_alias_exists(conn, entity_id, name)) return true;
  }
  return false;
}

bool apply_entity_decision(sql::Connection& conn, const events::EventRow& event) {
  return apply_checked_decision(conn, event, check_entity_decision_shape(event));
}

EntityCommitResult commit_entity_decision(sql::Connection& conn, const events::EventRow& event,
                                          std::string_view expected_revision) {
  std::string entity_id = check_entity_decision_shape(event);
  // Refused before the transaction opens, so a malformed revision never takes the write lock.
  if (!is_entity_registry_revision(expected_revision)) throw invalid_decision();
  return sql::in_immediate_transaction(conn, [&] {
    // The write lock is held from here on, so the revision compared is the one the decision meets.
    check_entity_projection_current(conn);
    if (read_entity_registry_revision(conn) != expected_revision)
      throw CommandError::memory_conflict("Entity registry changed since the decision was prepared");
    const bool changed = apply_checked_decision(conn, event, entity_id);
    // Resolved after the decision, and it can differ from entity_id: when keepId is itself
    // redirected to "r", the answer carries "r".
    auto canonical_id = resolve_entity_root(conn, entity_id);
    if (!canonical_id) throw internal_error("Entity decision did not produce an identity");
    // The revision is read again inside the same transaction, so it covers the event just applied
    // and no other writer's change.
    return EntityCommitResult{entity_id, std::move(*canonical_id), changed, read_entity_registry_revision(conn)};
  });
}

}  // namespace qm::assistant
