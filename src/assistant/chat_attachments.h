// Chat attachments: the stored form of the attachments of an assistant chat message. The projection of
// a chat message event derives `attachments_json` from the event's "attachments" array; each element
// becomes either an image reference or a text selection, with its members in alphabetical order.
// Pure function; safe from any thread.
#pragma once

#include <optional>
#include <string>

#include <nlohmann/json_fwd.hpp>

namespace qm::assistant {

// The compact attachments_json text for a chat message payload, or nothing when "attachments" is absent
// or not an array. An element whose "kind" is the string "image" gives
// {"cacheKey","kind":"image","name"} (copied values, null when absent); any other element gives
// {"cfiRange","chapterHref","kind":"selection","text"} with "cfiRange" copied from "anchor",
// "chapterHref" copied (null when absent) and "text" the element's text when it is a string, else "".
std::optional<std::string> chat_attachments_json(const nlohmann::json& message_payload);

}  // namespace qm::assistant