/*
 * Checks an event's envelope or its payload text and answers with the text of the first rule
 * broken, or with nothing. An event about to be stored is laid out as an envelope view with its
 * defaults filled in, then judged by the same envelope check. The views only borrow their texts,
 * and no state is kept between calls.
 */
#include "events/event_rules.h"

#include "json/value.h"

namespace qm::events {

namespace {

bool is_event_integer(std::int64_t value) { return value >= 0 && value <= kMaxEventInteger; }

}  // namespace

std::optional<std::string_view> event_envelope_fault(const EventEnvelopeView& e) {
  // The clock comes before the texts: an event with counter -1 and a blank id answers
  // kInvalidEventClock.
  if (e.schema_version != 1 || !is_event_integer(e.wall_ms) || !is_event_integer(e.counter)) return kInvalidEventClock;
  for (const std::string_view text : {e.id, e.type, e.device, e.actor, e.origin, e.created_at})
    if (!is_identity_text(text)) return kInvalidEventIdentity;
  // An absent aggregate text passes, while one that is present is checked even when empty.
  for (const std::optional<std::string_view>& text : {e.aggregate_type, e.aggregate_id})
    if (text && !is_aggregate_text(*text)) return kInvalidEventIdentity;
  return std::nullopt;
}

std::optional<std::string_view> stored_payload_fault(std::string_view text) {
  // Text that is cut short, such as `{"a":`, has no start and is refused as invalid JSON; `[1]` is
  // complete but starts with `[`, so it gets the other text.
  const std::optional<char> start = json::complete_value_start(text);
  if (!start) return kInvalidEventPayload;
  if (*start != '{') return kEventPayloadNotObject;
  return std::nullopt;
}

std::optional<std::string_view> event_row_envelope_fault(const EventRow& event) {
  EventEnvelopeView envelope;
  envelope.schema_version = event.schema_version.value_or(1);
  envelope.wall_ms = event.hlc.wall_ms;
  envelope.counter = event.hlc.counter;
  envelope.id = event.id;
  envelope.type = event.type;
  envelope.device = event.hlc.device_id;
  envelope.actor = event.actor_id ? std::string_view(*event.actor_id) : "local";
  envelope.origin = event.origin ? std::string_view(*event.origin) : "user";
  // Without one the log writes the UTC text of the wall time, which is never blank.
  envelope.created_at = event.created_at ? std::string_view(*event.created_at) : "derived";
  if (event.aggregate_type) envelope.aggregate_type = *event.aggregate_type;
  if (event.aggregate_id) envelope.aggregate_id = *event.aggregate_id;
  return event_envelope_fault(envelope);
}

}  // namespace qm::events
