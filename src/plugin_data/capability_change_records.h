// The records of the capability change feed as they cross the command boundary: `ChangeSelector` (what a
// reader follows; read from an object or a positional array, undeclared members refused),
// `CapabilityChange` (one delivered change) and `ChangePage` (one page with the cursor to read on from).
// The selector's contents are checked by the feed, not here. Plain values; safe from any thread.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "json/record.h"

namespace qm::plugin_data {

struct ChangeSelector {
  std::optional<std::string> projection_key;  // compared as part of the cursor scope, never interpreted
  std::vector<std::string> event_types;
  std::vector<std::string> settings_keys;
  std::optional<std::string> book_id;
  std::optional<std::string> plugin_id;  // the plugin whose document changes are received
  friend bool operator==(const ChangeSelector&, const ChangeSelector&) = default;
};

// The canonical selector text is this record's compact JSON, so the declaration order here is the order
// of that text. A positional array may end before projectionKey (it is then null); every later element
// is needed.
constexpr auto describe_record(json::RecordTag<ChangeSelector>) {
  using namespace qm::json;
  return record<ChangeSelector>("ChangeSelector", Unknown::refuse,
                                member_default("projectionKey", &ChangeSelector::projection_key),
                                member("eventTypes", &ChangeSelector::event_types),
                                member("settingsKeys", &ChangeSelector::settings_keys),
                                member("bookId", &ChangeSelector::book_id),
                                member("pluginId", &ChangeSelector::plugin_id));
}

// One journal row as delivered; its feed position stays inside the feed.
struct CapabilityChange {
  std::string kind;  // "event", "document" or "setting"
  std::string operation;
  std::string entity_id;
  std::optional<std::string> book_id;
  std::optional<std::string> plugin_id;
  std::optional<std::string> detail;
  std::optional<std::string> event_id;
  friend bool operator==(const CapabilityChange&, const CapabilityChange&) = default;
};

constexpr auto describe_record(json::RecordTag<CapabilityChange>) {
  using namespace qm::json;
  return record<CapabilityChange>("CapabilityChange", Unknown::ignore,
                                  member("kind", &CapabilityChange::kind),
                                  member("operation", &CapabilityChange::operation),
                                  member("entityId", &CapabilityChange::entity_id),
                                  member("bookId", &CapabilityChange::book_id),
                                  member("pluginId", &CapabilityChange::plugin_id),
                                  member("detail", &CapabilityChange::detail),
                                  member("eventId", &CapabilityChange::event_id));
}

struct ChangePage {
  std::vector<CapabilityChange> changes;  // ascending feed position
  std::string cursor;                     // a new token, always
  bool has_more = false;
  friend bool operator==(const ChangePage&, const ChangePage&) = default;
};

constexpr auto describe_record(json::RecordTag<ChangePage>) {
  using namespace qm::json;
  return record<ChangePage>("ChangePage", Unknown::ignore,
                            member("changes", &ChangePage::changes),
                            member("cursor", &ChangePage::cursor),
                            member("hasMore", &ChangePage::has_more));
}

}  // namespace qm::plugin_data
