/*
 * Walks the stored event log and feeds the progress part of matching events to the same
 * apply_reading_progress step, skipping the other types. Each event is first reduced to a progress
 * object, an observation time and a display time, then its book id is resolved and the step runs.
 */
#include "reading/progress_replay.h"

#include <nlohmann/json.hpp>

#include <string>

#include "events/projection_replay.h"
#include "events/projector.h"
#include "events/projector_payload.h"
#include "reading/apply_reading.h"

namespace qm::reading {

namespace {

// The reading-progress step of one event, as the projector takes it; false when the event carries no
// progress to re-apply.
bool reapply_progress(sql::Connection& conn, const events::EventRow& event) {
  const nlohmann::json* progress = nullptr;
  std::int64_t observed = 0;
  std::string time_text;
  if (event.type == "book.sessionRecorded") {
    const nlohmann::json* p = events::payload_member(event.payload, "progress");
    if (p == nullptr || !p->is_object()) return false;
    // The fallbacks chain: observedAt, then endedAt, then the event's clock. With endedAt 5000 and
    // observedAt 4000, observed is 4000 while the time text is made from 5000.
    const std::int64_t ended = events::payload_i64(event.payload, "endedAt").value_or(event.hlc.wall_ms);
    observed = events::payload_i64(*p, "observedAt").value_or(ended);
    time_text = events::format_epoch_ms_utc(ended);
    progress = p;
  } else if (event.type == "book.progressed") {
    observed = event.hlc.wall_ms;
    time_text = event.created_at ? *event.created_at : events::format_epoch_ms_utc(event.hlc.wall_ms);
    // Here the payload itself is the progress value, not a member of it.
    progress = &event.payload;
  } else {
    return false;
  }
  std::string book_id = events::required_payload_str(event.payload, "bookId", event.type);
  // Redirects an aliased book id, so the progress lands on the book the alias resolves to.
  if (auto keep = events::resolve_book_alias(conn, book_id)) book_id = std::move(*keep);
  apply_reading_progress(conn, book_id, *progress, observed, time_text);
  return true;
}

}  // namespace

std::uint64_t migrate_replay_reading_events(sql::Connection& conn, const std::optional<events::Hlc>& start) {
  return events::replay_log_pages(conn, start, [&](const events::EventRow& event) { return reapply_progress(conn, event); }).replayed;
}

}  // namespace qm::reading
