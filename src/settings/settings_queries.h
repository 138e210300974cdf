// The queries that read the settings table `app_kv` (the device-local key-value table). Each function is bound to
// one SQL text, prepares it anew on the connection it is given, runs it through the query frame and
// finalizes it; failures are the frame's CommandErrors (map_db_error).
//
// They run on the caller's connection while the caller holds the database lock (the `Db` lock for the
// main connection) and keep no state between calls. Key matches are exact and case-sensitive.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/sqlite.h"

namespace qm::settings {

inline constexpr std::string_view kGeneralSettingsKey = "quire-mark-general-settings";
inline constexpr std::string_view kWindowPlacementKey = "device:main-window-placement";
inline constexpr std::string_view kAppSettingsKey = "quire-mark-app-settings";
inline constexpr std::string_view kAppSkinKey = "quire-mark-app-skin";

// ---- value_json reads: absent when the key has no row --------------------------------------------------

// One row, one text column, the shape shared by every value_json read (the secret store's reads too):
// column 0 of the row `sql` answers for the key bound as ?1, from the connection's statement cache.
std::optional<std::string> value_json_row(sql::Connection& conn, std::string_view sql, std::string_view key);

// Any key of app_kv: the key-value read, plugin schema keys, plugin data restore, restore program
// staging, the restore acceptance markers and the atomic commit's key-value guards.
std::optional<std::string> query_app_kv_value(sql::Connection& conn, std::string_view key);
// "device:main-window-placement".
std::optional<std::string> query_window_placement_json(sql::Connection& conn);
// "quire-mark-general-settings".
std::optional<std::string> query_general_settings_json(sql::Connection& conn);
// The start-up theme read, with "quire-mark-app-settings" and then "quire-mark-app-skin". The caller
// treats every failure of this query as an absent value.
std::optional<std::string> query_app_kv_value_for_theme(sql::Connection& conn, std::string_view key);

// ---- other single-row queries --------------------------------------------------------------------------

struct AppKvValueSize {
  std::int64_t byte_length = 0;
  std::optional<std::string> small_value;  // the value itself when it is at most 16 bytes long
  friend bool operator==(const AppKvValueSize&, const AppKvValueSize&) = default;
};
// For a key the caller has just listed from app_kv: a missing row fails ("Query returned no rows").
AppKvValueSize query_app_kv_value_size(sql::Connection& conn, std::string_view key);

}  // namespace qm::settings