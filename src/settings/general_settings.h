// The general settings: one JSON object that the web application keeps in app_kv under
// "quire-mark-general-settings". Of its members the native side reads two, the desktop preferences
// (start at login, keep the file associations); `parse_general_settings` is the check that every write
// of the key, the atomic commit and the start-up read pass before anything is done with them.
//
// Pure functions of their input; safe from any thread. The preferences are held nowhere: they are read
// from app_kv whenever they are needed.
#pragma once

#include <optional>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "json/record.h"

namespace qm::settings {

struct DesktopPreferences {
  bool launch_at_startup = false;  // "launchAtStartup": registered to start when the user logs in
  bool file_associations = true;   // "fileAssociations": keeps the per-user file associations
  friend bool operator==(const DesktopPreferences&, const DesktopPreferences&) = default;
};

namespace detail {
constexpr bool keep_file_associations_by_default() { return true; }
}  // namespace detail

// Both members take their defaults when absent (false and true, not the reverse); a present member must
// be a JSON boolean, null included. Every other member belongs to the web application and is skipped.
constexpr auto describe_record(json::RecordTag<DesktopPreferences>) {
  using namespace qm::json;
  return record<DesktopPreferences>(
      "DesktopPreferences", Unknown::ignore,
      member_default("launchAtStartup", &DesktopPreferences::launch_at_startup),
      member_default("fileAssociations", &DesktopPreferences::file_associations,
                     &detail::keep_file_associations_by_default));
}

// Decodes the two preferences from the members of a parsed general-settings object. The caller has
// refused every value that is not an object. Throws json::DecodeError ("invalid type: null, expected a
// boolean").
DesktopPreferences decode_desktop_preferences_object(const nlohmann::json& settings);

// The check of a general-settings text; absent (no row, or a write that deletes the key) gives the
// defaults without looking further. Every failure is "plugin/invalid-argument":
//   "Invalid general settings: {reader's error}"  the text is not exactly one JSON value;
//   "General settings must be an object"          null, a boolean, a number, a string or an array;
//   "Invalid desktop preferences: {decoder's error}"  a preference member that is not a boolean.
DesktopPreferences parse_general_settings(std::optional<std::string_view> text);

}  // namespace qm::settings