/*
 * Replays chosen event types through the projector by walking the log's pages from an optional
 * start stamp. Both entry points differ only in the list of types they hand to the shared loop.
 */
#include "events/migration_replays.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <array>
#include <string_view>

#include "events/projection_replay.h"
#include "events/projector.h"

namespace qm::events {

namespace {

template <std::size_t N>
std::uint64_t replay_types(sql::Connection& conn, const std::optional<Hlc>& start,
                           const std::array<std::string_view, N>& types) {
  // Events of other types are still read and answered with false; the result comes from the loop's
  // own `replayed` figure, not from a tally of applied events.
  return replay_log_pages(conn, start, [&](const EventRow& event) {
           // Types match by exact text, so a renamed event type must be changed in the lists below
           // too.
           if (std::find(types.begin(), types.end(), event.type) == types.end()) return false;
           return apply_domain_event(conn, event);
         }).replayed;
}

constexpr std::array<std::string_view, 3> kIdentityTypes = {"profile.updated", "entity.resolved", "entity.merged"};
constexpr std::array<std::string_view, 1> kContextBundleTypes = {"context.bundlePublished"};

}  // namespace

std::uint64_t migrate_replay_identity_events(sql::Connection& conn, const std::optional<Hlc>& start) {
  return replay_types(conn, start, kIdentityTypes);
}

std::uint64_t migrate_replay_context_bundle_events(sql::Connection& conn, const std::optional<Hlc>& start) {
  return replay_types(conn, start, kContextBundleTypes);
}

}  // namespace qm::events
