// The profile context: from one read, what the assistant knows of the reader as a whole (the profile
// summary with its revision, the derived profile that identity consolidation keeps in the traits member
// "consolidated", and the revisions of the memories that derived profile rests on), so that the web
// application can tell whether the derived profile still matches the memories as they are. The two
// inner reads are shared with the identity consolidation snapshot.
//
// Store functions on the connection of `Db`, with its lock held by the caller. read_profile_context runs
// in one deferred transaction of its own and writes nothing; the other two run inside the caller's.
#pragma once

#include <nlohmann/json_fwd.hpp>

#include <optional>
#include <string>
#include <vector>

#include "assistant/memory_record.h"
#include "assistant/user_profile.h"
#include "core/sqlite.h"
#include "json/record.h"

namespace qm::assistant {

struct ProfileSourceCondition {
  std::string memory_id;
  std::string revision;  // "mem1:" + 64 lower-case hex digits
  friend bool operator==(const ProfileSourceCondition&, const ProfileSourceCondition&) = default;
};

struct ProfileContext {
  ProfileSnapshot profile;
  // The traits member "consolidated" as stored (its members in their stored order), or null.
  json::RawJson derived{"null"};
  std::vector<ProfileSourceCondition> source_conditions;
};

constexpr auto describe_record(json::RecordTag<ProfileSourceCondition>) {
  using namespace qm::json;
  return record<ProfileSourceCondition>("ProfileSourceCondition", Unknown::ignore,
                                        member("memoryId", &ProfileSourceCondition::memory_id),
                                        member("revision", &ProfileSourceCondition::revision));
}
constexpr auto describe_record(json::RecordTag<ProfileContext>) {
  using namespace qm::json;
  return record<ProfileContext>("ProfileContext", Unknown::ignore, member("profile", &ProfileContext::profile),
                                member("derived", &ProfileContext::derived),
                                member("sourceConditions", &ProfileContext::source_conditions));
}

// The member "consolidated" of the stored traits (JSON null included), its object members in their
// stored order, or absent when the traits are not an object or lack it. Traits text that is not JSON is "internal" with the decoder's text.
std::optional<nlohmann::ordered_json> read_profile_traits(sql::Connection& conn);

// The active user and global memories with evidence count of at least 3 or pinned, by ascending id,
// each with its memory revision; one that is no longer active when read is "internal" "Identity source
// disappeared inside its snapshot".
std::vector<MemoryInspection> list_profile_source_memories(sql::Connection& conn);

// The profile gate, the profile, the derived profile and, when a derived member exists, its sources.
ProfileContext read_profile_context(sql::Connection& conn);

}  // namespace qm::assistant
