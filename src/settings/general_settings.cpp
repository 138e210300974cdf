/*
 * Turns the stored general-settings text into desktop preferences in three steps, parsing, object
 * check and member decoding, each with its own error message.
 */
#include "settings/general_settings.h"

#include <nlohmann/json.hpp>

#include <string>

#include "core/command_error.h"
#include "json/decode.h"
#include "json/value.h"

namespace qm::settings {

namespace {
}  // namespace

DesktopPreferences decode_desktop_preferences_object(const nlohmann::json& settings) {
  return json::decode_value<DesktopPreferences>(settings);
}

DesktopPreferences parse_general_settings(std::optional<std::string_view> text) {
  // Only an absent text gives the defaults; an empty string is still parsed, and fails because it
  // holds no JSON value.
  if (!text) return DesktopPreferences{};
  nlohmann::json settings;
  try {
    settings = json::parse_json(*text);
  } catch (const json::DecodeError& e) {
    throw CommandError::plugin_invalid_argument("Invalid general settings: " + e.text());
  }
  // An array would decode through the record's array form; general settings are only ever an object.
  if (!settings.is_object()) throw CommandError::plugin_invalid_argument("General settings must be an object");
  // A separate try tells a bad member from bad JSON: {"launchAtStartup":1} parses and is an
  // object, so it is reported here under desktop preferences.
  try {
    return decode_desktop_preferences_object(settings);
  } catch (const json::DecodeError& e) {
    throw CommandError::plugin_invalid_argument("Invalid desktop preferences: " + e.text());
  }
}

}  // namespace qm::settings
