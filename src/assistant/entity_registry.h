// The entity registry of the reading assistant: named entities (an id, a free-text kind, a canonical name)
// with their aliases, and redirects that record merges. Entities joined by redirects form one identity
// class, represented by its root; the redirects are kept flat (no keep id is itself merged), so one
// look-up finds any id's root. The tables are projections of "entity.resolved" and "entity.merged"
// (entity_projection.h); this header holds the reads that the registry query, the entity decisions and
// the consolidation snapshot share, and the registry revision "entities1:" that callers carry to detect
// a concurrent change.
//
// Store functions: they run on the caller's connection, inside its transaction, under the `Db` lock the
// caller holds; database failures are thrown as the mapped database error.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "core/sqlite.h"
#include "json/record.h"

namespace qm::assistant {

// What an entity's own `entities` row says of it.
struct EntityDefinition {
  std::string kind;
  std::string canonical_name;
  friend bool operator==(const EntityDefinition&, const EntityDefinition&) = default;
};

constexpr auto describe_record(json::RecordTag<EntityDefinition>) {
  using namespace qm::json;
  return record<EntityDefinition>("EntityDefinition", Unknown::ignore,
                                  member("kind", &EntityDefinition::kind),
                                  member("canonicalName", &EntityDefinition::canonical_name));
}

// The family prefix of registry revisions.
inline constexpr std::string_view kEntityRevisionPrefix = "entities1:";
// The form of a registry revision: the prefix and exactly 64 lower-case hexadecimal digits.
bool is_entity_registry_revision(std::string_view token);

// The root of the id's identity class; absent for an id the registry does not know.
std::optional<std::string> resolve_entity_root(sql::Connection& conn, std::string_view id);

// The definition of the id's own row (the id is not resolved to its root first); absent without a row.
std::optional<EntityDefinition> read_entity_definition(sql::Connection& conn, std::string_view id);

// Refuses to work on registry tables that lag behind the log: "memory/conflict" "Entity projection is
// awaiting replay" while the projections are stale.
void check_entity_projection_current(sql::Connection& conn);

// "entities1:" and the lower-case hex SHA-256 of the three sections "entities", "aliases" and
// "redirects": each a 0x00 byte and its name, then per row (in the statement's order) a 0x01 byte, the
// byte length of the row's json_array text as a 64-bit big-endian integer and the text itself. Event ids
// are hashed, the timestamps are not.
std::string read_entity_registry_revision(sql::Connection& conn);

}  // namespace qm::assistant
