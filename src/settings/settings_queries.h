// The queries that read the settings tables: the device-local key-value table `app_kv`, the roaming
// table `synced_preferences` and the queue `restored_credential_publications`. Each function is bound to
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
#include <vector>

#include "core/sqlite.h"

namespace qm::settings {

inline constexpr std::string_view kGeneralSettingsKey = "quire-mark-general-settings";
inline constexpr std::string_view kWindowPlacementKey = "device:main-window-placement";
inline constexpr std::string_view kAppSettingsKey = "quire-mark-app-settings";
inline constexpr std::string_view kAppSkinKey = "quire-mark-app-skin";
// The roaming copy of a credential is kept in synced_preferences under this prefix and the slot name.
inline constexpr std::string_view kRoamingSecretPrefix = "secret:";

// ---- value_json reads: absent when the key has no row --------------------------------------------------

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
// The sealed secret under "quire-mark-secret:" followed by `name`.
std::optional<std::string> query_secret_value_json(sql::Connection& conn, std::string_view name);
// A sealed credential kept locally ("app_kv") or as the roaming copy ("synced_preferences"). Any other
// table name fails with "internal" / "invalid credential table" before anything is prepared.
std::optional<std::string> query_synced_preference_json(sql::Connection& conn, std::string_view table,
                                                        std::string_view key);

// ---- other single-row queries --------------------------------------------------------------------------

struct AppKvValueSize {
  std::int64_t byte_length = 0;
  std::optional<std::string> small_value;  // the value itself when it is at most 16 bytes long
  friend bool operator==(const AppKvValueSize&, const AppKvValueSize&) = default;
};
// For a key the caller has just listed from app_kv: a missing row fails ("Query returned no rows").
AppKvValueSize query_app_kv_value_size(sql::Connection& conn, std::string_view key);
// The number of rows under "quire-mark-secret:".
std::int64_t query_secret_row_count(sql::Connection& conn);
// Whether a restored credential of this slot waits to be published.
bool query_credential_publication_exists(sql::Connection& conn, std::string_view slot);
// The source_json of a queued slot (which may be NULL: absent). A missing row fails; the caller checks
// that the slot exists first, in the same transaction.
std::optional<std::string> query_credential_publication_source(sql::Connection& conn, std::string_view slot);

// ---- listings -----------------------------------------------------------------------------------------

// Names (without the prefix) of the stored secrets whose name begins "ai-api-key"; with
// `only_unpublished`, those without a roaming copy in synced_preferences. In SQLite's order.
std::vector<std::string> list_ai_secret_names(sql::Connection& conn, bool only_unpublished);
// At most 100 queued credential slots, in ascending order.
std::vector<std::string> list_credential_publication_slots(sql::Connection& conn);

}  // namespace qm::settings