#include "assistant/entity_projection.h"

#include <nlohmann/json.hpp>

#include <array>
#include <set>

#include "assistant/entity_registry_queries.h"
#include "core/command_error.h"
#include "core/utf8.h"
#include "db/query.h"
#include "events/projector_payload.h"

namespace qm::assistant {

namespace {

bool is_blank_text(std::string_view s) { return trim_unicode_white_space(s).empty(); }

// A required member that is a text with something besides white space, used untrimmed; "Invalid entity
// <key>" otherwise.
std::string projected_entity_text(const nlohmann::json& payload, std::string_view key) {
  const nlohmann::json* v = events::payload_member(payload, key);
  if (v == nullptr || !v->is_string() || is_blank_text(v->get_ref<const std::string&>()))
    throw CommandError::memory_invalid_input("Invalid entity " + std::string(key));
  return v->get<std::string>();
}

bool apply_entity_resolved(const events::ProjectedEvent& e) {
  return project_entity(e.conn, e.payload, e.time_text, e.event.id);
}

bool apply_entity_merged(const events::ProjectedEvent& e) {
  return project_entity_redirect(e.conn, e.payload, e.time_text, e.event.id);
}

constexpr std::array kEntityAppliers{
    events::ApplierEntry{"entity.resolved", &apply_entity_resolved},
    events::ApplierEntry{"entity.merged", &apply_entity_merged},
};

}  // namespace

bool project_entity(sql::Connection& conn, const nlohmann::json& payload, std::string_view time_text,
                    std::string_view event_id) {
  const std::string entity_id = projected_entity_text(payload, "entityId");
  const std::string kind = projected_entity_text(payload, "kind");
  const std::string canonical_name = projected_entity_text(payload, "canonicalName");

  // Exact duplicates collapse; std::string orders its bytes as unsigned char, the order SQLite's BINARY
  // collation keeps.
  std::set<std::string> names{canonical_name};
  if (const nlohmann::json* aliases = events::payload_member(payload, "aliases")) {
    if (!aliases->is_array()) throw CommandError::memory_invalid_input("Entity aliases must be an array");
    for (const nlohmann::json& alias : *aliases) {
      if (!alias.is_string() || is_blank_text(alias.get_ref<const std::string&>()))
        throw CommandError::memory_invalid_input("Invalid entity alias");
      names.insert(alias.get<std::string>());
    }
  }

  db::execute_cached(conn,
                     "INSERT INTO entities (id,kind,canonical_name,created_at,updated_at,updated_event_id) "
                     "VALUES (?1,?2,?3,?4,?4,?5) ON CONFLICT(id) DO UPDATE SET kind=excluded.kind,"
                     "canonical_name=excluded.canonical_name,updated_at=excluded.updated_at,"
                     "updated_event_id=excluded.updated_event_id",
                     {entity_id, kind, canonical_name, time_text, event_id});
  // An alias that exists keeps the time it was first added.
  for (const std::string& name : names) {
    db::execute_cached(conn, "INSERT OR IGNORE INTO entity_aliases (entity_id,alias,created_at) VALUES (?1,?2,?3)",
                       {entity_id, name, time_text});
  }
  return true;
}

bool project_entity_redirect(sql::Connection& conn, const nlohmann::json& payload, std::string_view time_text,
                             std::string_view event_id) {
  const std::string keep_root = resolve_redirect_keeper(conn, projected_entity_text(payload, "keepId"));
  const std::string merged_root = resolve_redirect_keeper(conn, projected_entity_text(payload, "mergedId"));
  if (keep_root == merged_root) return false;
  // Both are roots (no redirect of their own): pointing the absorbed class straight at the keeper's root
  // keeps every redirect one step from its root, and the insert below never meets an existing row.
  db::execute_cached(conn,
                     "UPDATE entity_redirects SET keep_id=?1,updated_at=?2,updated_event_id=?3 WHERE keep_id=?4",
                     {keep_root, time_text, event_id, merged_root});
  db::execute_cached(conn,
                     "INSERT INTO entity_redirects (merged_id,keep_id,updated_at,updated_event_id) VALUES (?1,?2,?3,?4)",
                     {merged_root, keep_root, time_text, event_id});
  return true;
}

std::string resolve_redirect_keeper(sql::Connection& conn, std::string_view id) {
  return query_entity_redirect_keep_id(conn, id);
}

std::span<const events::ApplierEntry> entity_appliers() { return kEntityAppliers; }

}  // namespace qm::assistant
