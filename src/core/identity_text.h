// The rules of the short texts that name things in stored records, which every reader of those records
// relies on: the texts of an event's envelope (events/event_rules.h) and the provider of a virtual book's
// binding (db/kv_entry_rules.h). UTF-8 is each reader's own check. Pure; safe from any thread.
#pragma once

#include <cstddef>
#include <string_view>

namespace qm {

// The longest such text, in bytes.
inline constexpr std::size_t kMaxIdentityTextBytes = 4096;

// An aggregate text (an event's `aggregate_type`, `aggregate_id` when not NULL) is at most 4,096 bytes
// without NUL; an identity text (the event's id, type, device, actor, origin and time, a virtual book's
// provider) is an aggregate text that is not empty nor only white space.
bool is_aggregate_text(std::string_view text);
bool is_identity_text(std::string_view text);

}  // namespace qm
