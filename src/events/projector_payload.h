// The four accessors through which every handler of the projector reads its event's payload, and the
// view of one event that the handlers receive. A payload that is not a JSON object has no members; a
// member of another JSON type than the accessor reads counts as absent, except for the required text,
// whose absence fails the handler.
// Pure functions over values; safe from any thread.
#pragma once

#include <nlohmann/json_fwd.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/sqlite.h"
#include "events/event_row.h"

namespace qm::events {

// What a handler sees of one event: the payload after the book id redirection (a copy only when the
// redirection changed it, else the stored payload; a "range" object whose own bookId named the same
// merged book names the kept one too) and the event time text every written time column takes. The
// references live as long as the apply_domain_event call.
struct ProjectedEvent {
  sql::Connection& conn;
  const EventRow& event;
  const nlohmann::json& payload;
  std::string_view time_text;
};

// The member itself, or null when the payload is not an object or lacks it.
const nlohmann::json* payload_member(const nlohmann::json& payload, std::string_view key);

// The member's text; "internal" "event {type}: missing required field `{key}`" when it is absent, null
// or not a string.
std::string required_payload_str(const nlohmann::json& payload, std::string_view key, std::string_view event_type);
// The member's text, or absent.
std::optional<std::string> payload_str(const nlohmann::json& payload, std::string_view key);
// A signed 64-bit integer member; an unsigned one above the signed range and any float (1.0 included)
// count as absent.
std::optional<std::int64_t> payload_i64(const nlohmann::json& payload, std::string_view key);
// The member "importance" as a double: any JSON number, integers converted.
std::optional<double> payload_importance(const nlohmann::json& payload);

}  // namespace qm::events
