// The identity consolidation snapshot: in one consistent read, the profile summary with its revision,
// the derived profile stored in the traits member "consolidated", the entity registry revision and the
// source memories with their revisions, named by one consolidation revision ("icg1:" + SHA-256 of the
// compact JSON array [profile revision, registry revision, [{memoryId, revision} …]]) and told whether
// exactly this input was already consolidated (settled). The work log and the consolidation commit
// rebuild it to learn whether their input moved.
//
// Store functions on the connection of `Db`, with its lock held by the caller.
// read_identity_consolidation_snapshot runs in a deferred transaction of its own; the build runs inside
// the caller's transaction and sees its writes. Nothing here writes.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "assistant/memory_record.h"
#include "assistant/user_profile.h"
#include "core/sqlite.h"
#include "json/record.h"

namespace qm::assistant {

struct IdentityConsolidationSnapshot {
  std::string revision;  // "icg1:" + 64 lower-case hex digits
  ProfileSnapshot profile;
  // The traits member "consolidated" as stored (its members in their stored order), or null.
  json::RawJson derived{"null"};
  std::string entities_revision;
  std::vector<MemoryInspection> sources;  // by ascending memory id
  bool settled = false;
};
// The record's name on the wire side.
using ConsolidationSnapshot = IdentityConsolidationSnapshot;

constexpr auto describe_record(json::RecordTag<IdentityConsolidationSnapshot>) {
  using namespace qm::json;
  return record<IdentityConsolidationSnapshot>(
      "ConsolidationSnapshot", Unknown::ignore, member("revision", &IdentityConsolidationSnapshot::revision),
      member("profile", &IdentityConsolidationSnapshot::profile),
      member("derived", &IdentityConsolidationSnapshot::derived),
      member("entitiesRevision", &IdentityConsolidationSnapshot::entities_revision),
      member("sources", &IdentityConsolidationSnapshot::sources),
      member("settled", &IdentityConsolidationSnapshot::settled));
}

// Whether the text has the consolidation revision's form: "icg1:" and 64 digits of 0-9 or a-f.
bool is_consolidation_revision(std::string_view text);

// The consolidation revision of a profile revision, a registry revision and the sources in their order.
std::string consolidation_revision(std::string_view profile_revision, std::string_view entities_revision,
                                   const std::vector<MemoryInspection>& sources);

// The profile gate, then profile, registry revision, sources, checkpoint and derived profile, inside the
// caller's transaction. The first failure is passed on unchanged.
IdentityConsolidationSnapshot build_identity_consolidation_snapshot(sql::Connection& conn);

// The build in a read transaction of its own (the command's body).
IdentityConsolidationSnapshot read_identity_consolidation_snapshot(sql::Connection& conn);

}  // namespace qm::assistant
