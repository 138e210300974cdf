/*
 * Works out a dark or light theme from stored JSON. A plain theme word is answered from the
 * settings alone, while a "plugin:" theme needs a second read, of the skin record that carries its
 * polarity. A missing row, a wrong type or an unknown word ends in nullopt, so the caller has a
 * single fallback case.
 */
#include "settings/app_theme.h"

#include <nlohmann/json.hpp>

#include "json/value.h"
#include "settings/settings_queries.h"

namespace qm::settings {

std::optional<nlohmann::json> read_app_kv_json(sql::Connection& conn, std::string_view key) {
  try {
    const std::optional<std::string> text = query_app_kv_value_for_theme(conn, key);
    if (!text) return std::nullopt;
    return json::parse_json(*text);
  } catch (...) {
    return std::nullopt;
  }
}

std::optional<std::string> read_app_theme_settings(sql::Connection& conn) {
  const auto settings = read_app_kv_json(conn, "quire-mark-app-settings");
  if (!settings || !settings->is_object()) return std::nullopt;
  const auto theme = settings->find("theme");
  if (theme == settings->end() || !theme->is_string()) return std::nullopt;
  const std::string& word = theme->get_ref<const std::string&>();
  if (word == "dark" || word == "light") return word;
  if (word.size() >= 7 && word.starts_with("plugin:")) {
    const auto skin = read_app_kv_json(conn, "quire-mark-app-skin");
    if (!skin || !skin->is_object()) return std::nullopt;
    const auto ref = skin->find("ref");
    // The skin must name the very theme selected: with theme "plugin:a" and ref "plugin:b" the
    // polarity describes another skin, so it is not used.
    if (ref == skin->end() || !ref->is_string() || ref->get_ref<const std::string&>() != word) return std::nullopt;
    const auto polarity = skin->find("polarity");
    if (polarity == skin->end() || !polarity->is_string()) return std::nullopt;
    const std::string& p = polarity->get_ref<const std::string&>();
    if (p == "dark" || p == "light") return p;
  }
  return std::nullopt;
}

}  // namespace qm::settings
