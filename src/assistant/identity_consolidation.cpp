/*
 * Builds the snapshot of everything a consolidation works from and names it by one hash. The build
 * passes the profile gate, collects the profile, the registry revision and the sources, and only
 * then derives the consolidation revision from them. That revision is compared with the stored
 * checkpoint to tell whether this input is settled.
 */
#include "assistant/identity_consolidation.h"

#include <optional>

#include "assistant/book_classification.h"
#include "assistant/entity_registry.h"
#include "assistant/identity_queries.h"
#include "assistant/profile_context.h"
#include "assistant/profile_migration.h"
#include "core/sha256.h"
#include "core/transaction.h"
#include "json/writer.h"

namespace qm::assistant {

bool is_consolidation_revision(std::string_view text) { return is_revision_token(text, "icg1:"); }

std::string consolidation_revision(std::string_view profile_revision, std::string_view entities_revision,
                                   const std::vector<MemoryInspection>& sources) {
  // One source gives ["p","e",[{"memoryId":"m1","revision":"r1"}]], no sources give ["p","e",[]].
  // The text is hashed byte for byte, so member order, spacing and source order are all part of
  // the revision.
  std::string hashed = "[";
  json::append_escaped_string(hashed, profile_revision);
  hashed += ',';
  json::append_escaped_string(hashed, entities_revision);
  hashed += ",[";
  for (std::size_t i = 0; i < sources.size(); ++i) {
    if (i > 0) hashed += ',';
    hashed += "{\"memoryId\":";
    json::append_escaped_string(hashed, sources[i].memory.id);
    hashed += ",\"revision\":";
    json::append_escaped_string(hashed, sources[i].revision);
    hashed += '}';
  }
  hashed += "]]";
  return "icg1:" + sha256_hex(hashed);
}

IdentityConsolidationSnapshot build_identity_consolidation_snapshot(sql::Connection& conn) {
  check_profile_migration(conn);
  IdentityConsolidationSnapshot snapshot;
  snapshot.profile = read_profile_revision(conn);
  snapshot.entities_revision = read_entity_registry_revision(conn);
  snapshot.sources = list_profile_source_memories(conn);
  snapshot.revision = consolidation_revision(snapshot.profile.revision, snapshot.entities_revision, snapshot.sources);
  const std::optional<std::string> checkpoint = query_identity_checkpoint_revision(conn);
  // Without a checkpoint the snapshot is not settled; a checkpoint for an earlier input simply
  // fails to match.
  snapshot.settled = checkpoint && *checkpoint == snapshot.revision;
  if (const std::optional<nlohmann::ordered_json> derived = read_profile_traits(conn))
    snapshot.derived.text = json::write_json(*derived);
  return snapshot;
}

IdentityConsolidationSnapshot read_identity_consolidation_snapshot(sql::Connection& conn) {
  return sql::in_deferred_transaction(conn, [&] { return build_identity_consolidation_snapshot(conn); });
}

}  // namespace qm::assistant
