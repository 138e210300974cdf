// The stored theme that start-up paints the main window in before the page loads: "dark", "light" or
// nothing, from the setting "quire-mark-app-settings" (and "quire-mark-app-skin" for a skin reference).
// Read once, on the connection start-up holds before `Db` is managed; never throws.
#pragma once

#include <nlohmann/json_fwd.hpp>

#include <optional>
#include <string>
#include <string_view>

#include "core/sqlite.h"

namespace qm::settings {

// The stored JSON value of an app_kv key, or nothing when there is no row, the read fails or the value
// is not JSON. Never throws.
std::optional<nlohmann::json> read_app_kv_json(sql::Connection& conn, std::string_view key);

// "dark", "light" or nothing. Never throws.
std::optional<std::string> read_app_theme_settings(sql::Connection& conn);

}  // namespace qm::settings