/*
 * Turns the attachments of a chat message payload into the compact JSON text that is stored. Each
 * element is encoded on its own as an image or a selection, and the finished texts are then joined
 * in one array. Odd elements are not refused: whatever is not an image becomes a selection.
 */
#include "assistant/chat_attachments.h"

#include <nlohmann/json.hpp>

#include <vector>

#include "json/encode.h"

namespace qm::assistant {

namespace {

// Lives as long as the program, so member_or_null can return a reference to it in place of a
// missing member.
const nlohmann::json kNull;

// The two stored forms, their members in alphabetical order.
struct ImageAttachment {
  nlohmann::json cache_key;
  std::string kind;
  nlohmann::json name;
};
constexpr auto describe_record(json::RecordTag<ImageAttachment>) {
  using namespace json;
  return record<ImageAttachment>("ImageAttachment", Unknown::ignore, member("cacheKey", &ImageAttachment::cache_key),
                                 member("kind", &ImageAttachment::kind), member("name", &ImageAttachment::name));
}

struct SelectionAttachment {
  nlohmann::json cfi_range;
  nlohmann::json chapter_href;
  std::string kind;
  std::string text;
};
constexpr auto describe_record(json::RecordTag<SelectionAttachment>) {
  using namespace json;
  return record<SelectionAttachment>("SelectionAttachment", Unknown::ignore,
                                     member("cfiRange", &SelectionAttachment::cfi_range),
                                     member("chapterHref", &SelectionAttachment::chapter_href),
                                     member("kind", &SelectionAttachment::kind),
                                     member("text", &SelectionAttachment::text));
}

// The element's member, or null when the element has no such member (or is no object at all).
const nlohmann::json& member_or_null(const nlohmann::json& element, const char* name) {
  // Tested first because find only looks up names in objects; an element such as 5 or "x" yields
  // null for every member.
  if (!element.is_object()) return kNull;
  const auto it = element.find(name);
  return it == element.end() ? kNull : *it;
}

}  // namespace

std::optional<std::string> chat_attachments_json(const nlohmann::json& message_payload) {
  const nlohmann::json& attachments = member_or_null(message_payload, "attachments");
  if (!attachments.is_array()) return std::nullopt;
  // Holds texts that are already JSON, so the final encoding places them as objects and not as
  // quoted strings.
  std::vector<json::RawJson> out;
  out.reserve(attachments.size());
  for (const nlohmann::json& element : attachments) {
    const nlohmann::json& kind = member_or_null(element, "kind");
    if (kind.is_string() && kind.get_ref<const std::string&>() == "image") {
      out.push_back({json::encode_json_text(ImageAttachment{member_or_null(element, "cacheKey"), "image",
                                                            member_or_null(element, "name")})});
    } else {
      const nlohmann::json& text = member_or_null(element, "text");
      // The element's kind is not copied. For {"kind":"quote","text":7} the result is
      // {"cfiRange":null,"chapterHref":null,"kind":"selection","text":""}.
      out.push_back({json::encode_json_text(SelectionAttachment{
          member_or_null(element, "anchor"), member_or_null(element, "chapterHref"), "selection",
          text.is_string() ? text.get_ref<const std::string&>() : std::string()})});
    }
  }
  // An empty attachments array gives "[]", which stays distinct from the absent result for a
  // missing one.
  return json::encode_json_text(out);
}

}  // namespace qm::assistant
