#include "assistant/chat_attachments.h"

#include <nlohmann/json.hpp>

#include "json/writer.h"

namespace qm::storage {

namespace {

const nlohmann::json kNull;

// The element's member, or null when the element has no such member (or is no object at all).
const nlohmann::json& member_or_null(const nlohmann::json& element, const char* name) {
  if (!element.is_object()) return kNull;
  const auto it = element.find(name);
  return it == element.end() ? kNull : *it;
}

}  // namespace

std::optional<std::string> chat_attachments_json(const nlohmann::json& message_payload) {
  const nlohmann::json& attachments = member_or_null(message_payload, "attachments");
  if (!attachments.is_array()) return std::nullopt;
  std::string out;
  json::Writer w(out);
  w.begin_array();
  for (const nlohmann::json& element : attachments) {
    const nlohmann::json& kind = member_or_null(element, "kind");
    w.begin_object();
    if (kind.is_string() && kind.get_ref<const std::string&>() == "image") {
      w.key("cacheKey");
      w.value(member_or_null(element, "cacheKey"));
      w.key("kind");
      w.string("image");
      w.key("name");
      w.value(member_or_null(element, "name"));
    } else {
      const nlohmann::json& text = member_or_null(element, "text");
      w.key("cfiRange");
      w.value(member_or_null(element, "anchor"));
      w.key("chapterHref");
      w.value(member_or_null(element, "chapterHref"));
      w.key("kind");
      w.string("selection");
      w.key("text");
      w.string(text.is_string() ? text.get_ref<const std::string&>() : std::string());
    }
    w.end_object();
  }
  w.end_array();
  return out;
}

}  // namespace qm::storage
