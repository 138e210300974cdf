#include "events/migration_replays.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <array>
#include <string_view>

#include "reading/apply_reading.h"
#include "events/projection_replay.h"
#include "events/projector.h"
#include "events/projector_payload.h"
#include "db/schema.h"

namespace qm::events {

namespace {

template <std::size_t N>
std::uint64_t replay_types(sql::Connection& conn, const std::optional<Hlc>& start,
                           const std::array<std::string_view, N>& types) {
  return replay_log_pages(conn, start, [&](const EventRow& event) {
           if (std::find(types.begin(), types.end(), event.type) == types.end()) return false;
           return apply_domain_event(conn, event);
         }).replayed;
}

constexpr std::array<std::string_view, 3> kIdentityTypes = {"profile.updated", "entity.resolved", "entity.merged"};
constexpr std::array<std::string_view, 1> kContextBundleTypes = {"context.bundlePublished"};

// The reading-progress step of one event, as the projector takes it; false when the event carries no
// progress to re-apply.
bool reapply_progress(sql::Connection& conn, const EventRow& event) {
  const nlohmann::json* progress = nullptr;
  std::int64_t observed = 0;
  std::string time_text;
  if (event.type == "book.sessionRecorded") {
    const nlohmann::json* p = payload_member(event.payload, "progress");
    if (p == nullptr || !p->is_object()) return false;
    const std::int64_t ended = payload_i64(event.payload, "endedAt").value_or(event.hlc.wall_ms);
    observed = payload_i64(*p, "observedAt").value_or(ended);
    time_text = format_epoch_ms_utc(ended);
    progress = p;
  } else if (event.type == "book.progressed") {
    observed = event.hlc.wall_ms;
    time_text = event.created_at ? *event.created_at : format_epoch_ms_utc(event.hlc.wall_ms);
    progress = &event.payload;
  } else {
    return false;
  }
  std::string book_id = required_payload_str(event.payload, "bookId", event.type);
  if (auto keep = resolve_book_alias(conn, book_id)) book_id = std::move(*keep);
  apply_reading_progress(conn, book_id, *progress, observed, time_text);
  return true;
}

}  // namespace

std::uint64_t migrate_replay_identity_events(sql::Connection& conn, const std::optional<Hlc>& start) {
  return replay_types(conn, start, kIdentityTypes);
}

std::uint64_t migrate_replay_context_bundle_events(sql::Connection& conn, const std::optional<Hlc>& start) {
  return replay_types(conn, start, kContextBundleTypes);
}

std::uint64_t migrate_replay_reading_events(sql::Connection& conn, const std::optional<Hlc>& start) {
  return replay_log_pages(conn, start, [&](const EventRow& event) { return reapply_progress(conn, event); }).replayed;
}

void fill_migration_replays(storage::MigrationSeams& seams) {
  seams.replay_identity_events = [](sql::Connection& conn) { migrate_replay_identity_events(conn); };
  seams.replay_context_bundle_events = [](sql::Connection& conn) { migrate_replay_context_bundle_events(conn); };
  seams.replay_reading_events = [](sql::Connection& conn) { migrate_replay_reading_events(conn); };
}

}  // namespace qm::events
