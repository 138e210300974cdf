// The gate in front of every reader of the assistant's profile-dependent data: the user profile must be
// fully projected (no replay pending) and the legacy profile summary, kept in app_kv under
// "quire-mark-agent-profile" until it is turned into profile events, must be gone.
// Runs on the caller's connection under its `Db` lock, inside the caller's transaction; writes nothing.
#pragma once

#include <string_view>

#include "core/sqlite.h"

namespace qm::assistant {

inline constexpr std::string_view kLegacyProfileKey = "quire-mark-agent-profile";

// Throws "memory/conflict" "Profile projection is awaiting replay" while the projections are stale,
// else "memory/conflict" "Legacy profile summary must be initialized first" while the legacy key is stored;
// database failures as mapped database errors.
void check_profile_migration(sql::Connection& conn);

}  // namespace qm::assistant