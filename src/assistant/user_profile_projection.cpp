/*
 * Turns a partial profile payload into one upsert of the whole row. The payload's members are
 * validated before the row is read; each member given is then merged with its stored value, and
 * all columns are written back with the event's time and id. The read and the write depend on the
 * transaction the caller already holds. refuse_profile_payload makes only the object check, so the
 * finer refusals arise while projecting.
 */
#include "assistant/user_profile_projection.h"

#include <nlohmann/json.hpp>

#include <optional>
#include <string>

#include "assistant/user_profile_queries.h"
#include "core/command_error.h"
#include "db/query.h"
#include "json/decode_error.h"
#include "json/input_paths.h"
#include "json/value.h"
#include "json/writer.h"

namespace qm::assistant {

namespace {

// A "displayName" or "summary" member: absent (nullptr) leaves the column, null clears it, a string sets
// it; anything else is refused with the member's name.
const nlohmann::json* profile_text_member(const nlohmann::json& payload, const char* name) {
  const auto it = payload.find(name);
  if (it == payload.end()) return nullptr;
  if (!it->is_string() && !it->is_null())
    throw CommandError::memory_invalid_input(std::string("Invalid profile ") + name);
  return &*it;
}

std::optional<std::string> replaced_profile_text(const nlohmann::json* member, std::optional<std::string> current) {
  if (member == nullptr) return current;
  if (member->is_null()) return std::nullopt;
  return member->get<std::string>();
}

nlohmann::json stored_traits(const std::string& text) {
  nlohmann::json traits;
  try {
    traits = json::parse_json(text);
  } catch (const json::DecodeError& e) {
    throw map_json_error(e.text());
  }
  // Stored text that parses but is no object, such as an array, is reported the same way as text
  // that does not parse, since the row and not the payload is refused.
  if (!traits.is_object()) throw map_json_error(json::invalid_type(json::detail::describe_value(traits), "a map").text());
  return traits;
}

CommandError invalid_profile_payload() { return CommandError::memory_invalid_input("Invalid profile payload"); }

}  // namespace

std::optional<CommandError> refuse_profile_payload(const events::EventRow& event) {
  if (!event.payload.is_object()) return invalid_profile_payload();
  return std::nullopt;
}

bool project_user_profile(sql::Connection& conn, const nlohmann::json& payload, std::string_view time_text,
                          std::string_view event_id) {
  if (!payload.is_object()) throw invalid_profile_payload();
  if (payload.empty()) return false;
  const nlohmann::json* display_name = profile_text_member(payload, "displayName");
  const nlohmann::json* summary = profile_text_member(payload, "summary");
  const auto traits_patch = payload.find("traits");
  const bool has_traits = traits_patch != payload.end();
  // Unlike the two text members, traits cannot be null: null removes names only inside the patch.
  if (has_traits && !traits_patch->is_object())
    throw CommandError::memory_invalid_input("Profile traits must be an object");
  // Reached when a payload carries only other members. Returning before the write leaves
  // updated_event_id, and with it the profile revision, unchanged.
  if (display_name == nullptr && summary == nullptr && !has_traits) return false;

  UserProfileRow row = query_user_profile_row(conn);
  // Parsed even without a traits patch, because the upsert rewrites every column; a summary-only
  // event therefore also fails on unreadable stored traits.
  nlohmann::json traits = stored_traits(row.traits_json);
  // nlohmann::json objects iterate in ascending byte order of their names, the order the patch is
  // applied in; a nested object is replaced whole, never merged.
  if (has_traits) {
    for (const auto& [name, value] : traits_patch->items()) {
      // Stored {"a":1,"b":{"x":1}} patched with {"a":null,"b":{"y":2}} becomes {"b":{"y":2}}.
      // Erasing a name that is not stored does nothing.
      if (value.is_null()) traits.erase(name);
      else traits[name] = value;
    }
  }
  const std::optional<std::string> new_display_name = replaced_profile_text(display_name, std::move(row.display_name));
  const std::optional<std::string> new_summary = replaced_profile_text(summary, std::move(row.summary));
  // On insert the event time fills both created_at and updated_at. The conflict branch leaves
  // created_at out, so it keeps the time of the event that first made the row.
  db::execute_cached(conn,
                     "INSERT INTO user_profile (id,display_name,summary,traits_json,created_at,updated_at,updated_event_id)\n"
                     "        VALUES ('local',?1,?2,?3,?4,?4,?5)\n"
                     "        ON CONFLICT(id) DO UPDATE SET display_name=excluded.display_name, summary=excluded.summary,\n"
                     "        traits_json=excluded.traits_json, updated_at=excluded.updated_at, "
                     "updated_event_id=excluded.updated_event_id",
                     {new_display_name, new_summary, json::write_json(traits), time_text, event_id});
  return true;
}

bool project_user_profile(const events::ProjectedEvent& event) {
  return project_user_profile(event.conn, event.payload, event.time_text, event.event.id);
}

}  // namespace qm::assistant
