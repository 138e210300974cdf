// The rules every stored event keeps, so that each reader of the log can rely on them: the open of a
// backup refuses a log that breaks one, the restore plan reads each envelope by them, and the export
// judges its snapshot by them before it writes. The log's own door applies them too: an event that
// breaks one is never stored (insert_domain_event), so no ordinary command or sync leaves one behind.
//
// Each rule answers its own text, the system's refusal of it, or nothing when the value keeps it. Pure;
// safe from any thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>

#include "core/identity_text.h"
#include "events/event_row.h"
#include "json/number_format.h"

namespace qm::events {

// The longest event text (core/identity_text.h; UTF-8 is the reader's check) and the largest version,
// wall time and counter (2^53 - 1, what every peer's numbers hold exactly).
inline constexpr std::size_t kMaxEventTextBytes = kMaxIdentityTextBytes;
inline constexpr std::int64_t kMaxEventInteger = json::kExactIntegerBound - 1;

// The rules' texts.
inline constexpr std::string_view kInvalidEventClock = "invalid event version or logical clock";
inline constexpr std::string_view kInvalidEventIdentity = "invalid event identity";
inline constexpr std::string_view kInvalidEventPayload = "invalid event payload JSON";
inline constexpr std::string_view kEventPayloadNotObject = "event payload must be an object";

// An event's envelope as the log holds it, defaults filled in.
struct EventEnvelopeView {
  std::int64_t schema_version = 1;
  std::int64_t wall_ms = 0;
  std::int64_t counter = 0;
  std::string_view id, type, device, actor, origin, created_at;
  std::optional<std::string_view> aggregate_type, aggregate_id;
};

// Version 1, wall time and counter from 0 to 2^53 - 1 (kInvalidEventClock); then the identity texts in
// the order id, type, device, actor, origin, time, and the aggregate texts (kInvalidEventIdentity).
std::optional<std::string_view> event_envelope_fault(const EventEnvelopeView& envelope);

// A stored payload text: one complete JSON value by the engine's reader and limits
// (kInvalidEventPayload), and an object (kEventPayloadNotObject). Only checked, never built.
std::optional<std::string_view> stored_payload_fault(std::string_view text);

// The envelope of an event about to be stored, with the defaults the log fills in for its absent
// members (event_envelope_fault). Its payload, held parsed, is JSON by construction; the log's door
// refuses one that is no object (kEventPayloadNotObject), after its domain has had its say.
std::optional<std::string_view> event_row_envelope_fault(const EventRow& event);

}  // namespace qm::events
