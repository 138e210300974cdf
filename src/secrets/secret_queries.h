// The queries that read the secret store's rows: the sealed secrets in `app_kv`, the roaming copies of
// credentials in `synced_preferences` and the publication queue `restored_credential_publications`.
// Each function is bound to one SQL text, prepares it anew on the connection it is given, runs it
// through the query frame and finalizes it; failures are the frame's CommandErrors (map_db_error).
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

namespace qm::secrets {

// ---- value_json reads: absent when the key has no row --------------------------------------------------

// The sealed secret under "quire-mark-secret:" followed by `name`.
std::optional<std::string> query_secret_value_json(sql::Connection& conn, std::string_view name);
// A sealed credential kept locally ("app_kv") or as the roaming copy ("synced_preferences"). Any other
// table name fails with "internal" / "invalid credential table" before anything is prepared.
std::optional<std::string> query_synced_preference_json(sql::Connection& conn, std::string_view table,
                                                        std::string_view key);

// ---- other single-row queries --------------------------------------------------------------------------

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

}  // namespace qm::secrets
