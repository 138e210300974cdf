// The reads of the context bundle store and of the context source clock, each bound to its SQL. They run
// on the caller's connection under the `Db` lock it holds and inside its transaction; none writes.
// Failures are the mapped database errors.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/sqlite.h"

namespace qm::assistant {

// Whether context_bundles holds this version.
bool query_context_bundle_version_exists(sql::Connection& conn, std::string_view version);

// content_json of the bundle of this version, kind and scope (a NULL scope id matches only NULL).
std::optional<std::string> query_context_bundle_content(sql::Connection& conn, std::string_view version,
                                                        std::string_view kind, std::string_view scope_kind,
                                                        const std::string* scope_id);

// The clock row, absent before the first source change or revision read.
struct ContextSourceClock {
  std::string generation;
  std::int64_t counter = 0;
};
std::optional<ContextSourceClock> query_context_source_clock(sql::Connection& conn);
// The clock row just after the caller made sure it exists; its absence is "Query returned no rows".
ContextSourceClock query_context_source_clock_current(sql::Connection& conn);

}  // namespace qm::assistant
