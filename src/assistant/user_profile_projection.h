// The projection of "profile.updated" events into the row `local` of user_profile. A payload is a
// partial update: "displayName" and "summary" (a string, or null to clear) replace their column, "traits"
// (an object) patches the stored traits member by member (a null member removes that name, any other
// value replaces it whole); members it does not carry leave the profile as it was. The stored traits are
// always one compact JSON object with the members of every object in ascending byte order.
//
// Runs only inside the projector, inside the transaction that appends (or replays) the event, under
// the `Db` lock; it opens no transaction. A failure fails the whole append, which its owner rolls back.
#pragma once

#include <nlohmann/json_fwd.hpp>

#include <optional>
#include <string_view>

#include "core/command_error.h"
#include "core/sqlite.h"
#include "events/event_row.h"
#include "events/projector_payload.h"

namespace qm::assistant {

// Applies one payload at the event time `time_text` for the event `event_id`. false when the payload
// names none of the three members (nothing is read or written); true after the row was written, even
// when every value equals the stored one (the row then moves to this event). Throws
// "memory/invalid-input": "Invalid profile payload" (not an object), "Invalid profile displayName" /
// "Invalid profile summary" (neither string nor null, the display name tested first), "Profile traits
// must be an object"; "internal" with the decoder's text when the stored traits are not a JSON object;
// mapped database errors.
bool project_user_profile(sql::Connection& conn, const nlohmann::json& payload, std::string_view time_text,
                          std::string_view event_id);

// The projector's applier: the payload as the projector hands it, the event's time text and its id.
bool project_user_profile(const events::ProjectedEvent& event);

// The admission of a "profile.updated" event into the log: "Invalid profile payload" for a payload that
// is no object, the applier's first refusal, so that the log's own refusal of such a payload never
// hides it.
std::optional<CommandError> refuse_profile_payload(const events::EventRow& event);

}  // namespace qm::assistant
