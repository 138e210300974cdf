// The statements over the entity registry tables (`entities`, `entity_aliases`, `entity_redirects`) that
// the registry's reads, its query, its decisions and its projections share, each bound to its SQL: the
// membership prefix that turns redirects into identity classes, the single-row look-ups, and the count
// and page statements of the three listings.
//
// Every function runs on the caller's connection, inside whatever transaction it holds, under the `Db`
// lock its caller took. Failures are thrown as the mapped database error (db/query.h).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "core/sqlite.h"

namespace qm::assistant {

// The three common table expressions every statement that resolves ids to roots starts with:
// known(id) (every id of `entities` and every id a redirect names), membership(id,root_id) (one redirect
// step, which reaches the root because the redirects are kept flat) and roots(id).
inline constexpr std::string_view kEntityMembershipPrefix =
    "WITH\n"
    "known(id) AS (SELECT id FROM entities UNION SELECT merged_id FROM entity_redirects UNION SELECT keep_id FROM "
    "entity_redirects),\n"
    "membership(id,root_id) AS (SELECT k.id,COALESCE(r.keep_id,k.id) FROM known k LEFT JOIN entity_redirects r ON "
    "r.merged_id=k.id),\n"
    "roots(id) AS (SELECT DISTINCT root_id FROM membership)\n";

// The root of an id through the membership view; absent when the registry does not know the id.
std::optional<std::string> query_entity_root_id(sql::Connection& conn, std::string_view id);
// (kind, canonical name) of the id's own `entities` row; absent when it has none.
std::optional<std::pair<std::string, std::string>> query_entity_kind_and_name(sql::Connection& conn,
                                                                              std::string_view id);
// The keep id of the redirect whose merged id is `id`; the id itself when it is not merged.
std::string query_entity_redirect_keep_id(sql::Connection& conn, std::string_view id);
// Whether the entity has the alias, byte for byte.
bool query_entity_alias_exists(sql::Connection& conn, std::string_view entity_id, std::string_view alias);

// The three listings of the registry query.
enum class EntityListing : std::uint8_t { members, aliases, identities };

// The number of rows of the whole listing; `param` is ?1 (the root for members and aliases, the search
// text for identities; absent binds NULL, which matches no row).
std::int64_t query_entity_match_count(sql::Connection& conn, EntityListing listing,
                                      const std::optional<std::string>& param);

// The page statement of a listing (membership prefix, columns, FROM and WHERE, order, " LIMIT ?2 OFFSET
// ?3"), prepared for one run. Its rows are read with map_entity_match_row (entity_queries.h).
sql::Statement prepare_entity_match_page(sql::Connection& conn, EntityListing listing);

}  // namespace qm::assistant
