/*
 * Refuses a local decision by throwing, and returns silently when it may be recorded. The envelope
 * is checked from the event alone; the clock check repeats that first, then asks the database for
 * the device, the id and the newest stamp. The answer holds only while nothing else can append, so
 * check and insert belong in the same transaction.
 */
#include "events/local_event_guard.h"

#include <cstdint>
#include <optional>
#include <string_view>

#include "core/command_error.h"
#include "core/utf8.h"
#include "events/event_queries.h"
#include "events/hlc.h"

namespace qm::events {

namespace {

// The web application's numbers are doubles: stamp parts must be exact integers there.
constexpr std::int64_t kMaxSafeIntegerBound = std::int64_t{1} << 53;  // 9007199254740992
// The web application measures texts in UTF-16 code units.
constexpr std::size_t kMaxEventIdUnits = 256;

bool is_blank(std::string_view s) { return trim_unicode_white_space(s).empty(); }

bool valid_origin(const std::optional<std::string>& origin) {
  // An origin is required, although an absent actor or schema version passes.
  if (!origin) return false;
  if (*origin == "user" || *origin == "agent" || *origin == "system") return true;
  constexpr std::string_view kPluginPrefix = "plugin:";
  // A plugin needs a name after the prefix: "plugin:" alone or followed only by white space is
  // refused.
  return origin->starts_with(kPluginPrefix) && !is_blank(std::string_view(*origin).substr(kPluginPrefix.size()));
}

// The bound is exclusive: 9007199254740991 passes and 9007199254740992 does not.
bool valid_stamp_part(std::int64_t v) { return v >= 0 && v < kMaxSafeIntegerBound; }

CommandError invalid_envelope() { return CommandError::memory_invalid_input("Invalid local decision envelope"); }

}  // namespace

void parse_local_decision_envelope(const EventRow& event) {
  // A character outside the Basic Multilingual Plane takes two UTF-16 units, so an id of 128 of
  // them just fits and 129 do not.
  const bool valid = valid_origin(event.origin) && (!event.actor_id || *event.actor_id == "local") &&
                     !is_blank(event.id) && utf16_length(event.id) <= kMaxEventIdUnits &&
                     (!event.schema_version || *event.schema_version == 1) &&
                     valid_stamp_part(event.hlc.wall_ms) && valid_stamp_part(event.hlc.counter) &&
                     !is_blank(event.hlc.device_id);
  if (!valid) throw invalid_envelope();
}

void check_local_decision_clock(sql::Connection& conn, const EventRow& event) {
  parse_local_decision_envelope(event);
  const std::optional<std::string> device_id = query_local_device_id_for_guard(conn);
  if (!device_id || *device_id != event.hlc.device_id) throw invalid_envelope();
  if (query_event_exists_for_guard(conn, event.id)) throw invalid_envelope();
  const std::optional<Hlc> newest = query_newest_local_hlc(conn);
  // An equal stamp is refused as well: with (100, 3, "a") as newest, (100, 4, "a") passes and
  // (100, 3, "a") does not. With no newest stamp, any valid one passes.
  if (newest && !(event.hlc > *newest))
    throw CommandError::memory_conflict("Decision clock must follow the current log and checkpoint");
}

}  // namespace qm::events
