// The reads of the user profile row and of the profile events in the log that the profile's store, its
// projection and the legacy summary migration share, each bound to its SQL.
//
// Every query runs on the caller's connection, under the `Db` lock the caller holds and inside whatever
// transaction it has open; none writes. Failures are the mapped database errors.
#pragma once

#include <optional>
#include <string>

#include "core/sqlite.h"

namespace qm::assistant {

// The row `local` of user_profile as the projection reads it before it writes.
struct UserProfileRow {
  std::optional<std::string> display_name;
  std::optional<std::string> summary;
  std::string traits_json = "{}";
};

// display_name, summary and traits_json of the row `local`; without the row, an empty profile (no
// display name, no summary, traits "{}").
UserProfileRow query_user_profile_row(sql::Connection& conn);

// traits_json of the row `local`, "{}" without the row.
std::string query_profile_traits_json(sql::Connection& conn);

// Whether the log holds a "profile.updated" or "profile.onboarded" event whose payload has a "summary"
// member of any JSON type (null included: json_type gives the text 'null' for it).
bool query_profile_event_exists(sql::Connection& conn);

}  // namespace qm::assistant
