/*
 * Assembles the profile context inside one deferred transaction, so the summary, the derived
 * profile and its sources come from the same database state. The sources are looked up only when a
 * derived member exists: their ids are selected first, then each memory is read through
 * ActiveMemoryReader.
 */
#include "assistant/profile_context.h"

#include <span>

#include "assistant/listed_memories.h"
#include "assistant/memory_mutations.h"
#include "assistant/profile_migration.h"
#include "assistant/user_profile_queries.h"
#include "core/command_error.h"
#include "core/transaction.h"
#include "db/query.h"
#include "json/decode_error.h"
#include "json/value.h"
#include "json/writer.h"

namespace qm::assistant {

namespace {

// The ids of the memories identity consolidation takes as sources.
std::vector<std::string> map_profile_memory_id_rows(sql::Connection& conn) {
  // A pinned memory qualifies with a lower evidence count, for example pinned=1 with a count of 1,
  // but it must still be active and of user or global scope.
  sql::CachedStatement st = db::prepare_cached_statement(
      conn,
      "SELECT id FROM memories WHERE status='active' AND scope IN ('user','global') AND (evidence_count>=3 OR "
      "pinned=1) ORDER BY id");
  return db::query_rows(*st, {}, [](const db::Row& r) { return r.text(0); });
}

}  // namespace

std::optional<nlohmann::ordered_json> read_profile_traits(sql::Connection& conn) {
  const std::string traits_json = query_profile_traits_json(conn);
  nlohmann::ordered_json traits;
  try {
    traits = json::parse_ordered_json(traits_json);
  } catch (const json::DecodeError& e) {
    throw map_json_error(e.text());
  }
  if (!traits.is_object()) return std::nullopt;
  const auto it = traits.find("consolidated");
  if (it == traits.end()) return std::nullopt;
  return std::move(*it);
}

std::vector<MemoryInspection> list_profile_source_memories(sql::Connection& conn) {
  const std::vector<std::string> ids = map_profile_memory_id_rows(conn);
  ActiveMemoryReader read(conn);
  return identity_source_rows(std::span<const std::string>(ids), read);
}

ProfileContext read_profile_context(sql::Connection& conn) {
  return sql::in_deferred_transaction(conn, [&] {
    check_profile_migration(conn);
    ProfileContext context{read_profile_revision(conn), json::RawJson{"null"}, {}};
    // A stored JSON null still counts as present: the derived text is then null, the same as the
    // default, yet the sources are listed. Only a missing member, or traits that are no object,
    // leave the list empty.
    if (const std::optional<nlohmann::ordered_json> derived = read_profile_traits(conn)) {
      context.derived.text = json::write_json(*derived);
      // Only the id and the revision of each source are kept, so each memory is let go as soon as read.
      const std::vector<std::string> ids = map_profile_memory_id_rows(conn);
      ActiveMemoryReader read(conn);
      auto condition = [&](const std::string& id) -> std::optional<ProfileSourceCondition> {
        std::optional<MemoryInspection> source = read(id);
        // The empty result hands the case of a listed but no longer readable memory to
        // identity_source_rows.
        if (!source) return std::nullopt;
        return ProfileSourceCondition{std::move(source->memory.id), std::move(source->revision)};
      };
      context.source_conditions = identity_source_rows(std::span<const std::string>(ids), condition);
    }
    return context;
  });
}

}  // namespace qm::assistant
