// The registry query behind entity_query: one page of the identity classes (with an optional search),
// of the members of one class, or of the aliases of one class, with the registry revision the page was
// read at. Pages go by offset; a later page must carry the first page's revision, and a registry that
// changed in between answers "memory/conflict" "Entity registry changed; restart pagination".
//
// Store function: runs on the connection of `Db` with its lock held by the caller, in a read transaction
// of its own; it writes nothing.
#pragma once

#include <nlohmann/json_fwd.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "assistant/entity_registry.h"
#include "core/sqlite.h"
#include "db/query.h"
#include "json/record.h"

namespace qm::assistant {

// An item of "members" and "identities": an id with its own row's definition (absent without a row).
struct EntityMember {
  std::string id;
  std::optional<EntityDefinition> definition;
};

constexpr auto describe_record(json::RecordTag<EntityMember>) {
  using namespace qm::json;
  return record<EntityMember>("EntityMember", Unknown::ignore,
                              member("id", &EntityMember::id),
                              member("definition", &EntityMember::definition));
}

// An item of "aliases".
struct EntityAlias {
  std::string entity_id;
  std::string alias;
};

constexpr auto describe_record(json::RecordTag<EntityAlias>) {
  using namespace qm::json;
  return record<EntityAlias>("EntityAlias", Unknown::ignore,
                             member("entityId", &EntityAlias::entity_id),
                             member("alias", &EntityAlias::alias));
}

// One item of a page, in one of its two shapes; it travels without a tag (the query's kind tells which).
struct EntityQueryItem {
  std::variant<EntityMember, EntityAlias> value;
};
json::RawJson json_form(const EntityQueryItem& item);

struct EntityQueryPage {
  std::string kind;  // the query's kind, echoed
  std::optional<std::string> canonical_id;
  std::optional<EntityDefinition> canonical_definition;
  std::vector<EntityQueryItem> items;
  std::int64_t offset = 0;
  std::optional<std::int64_t> next_offset;
  std::int64_t total = 0;
  std::string revision;
};

constexpr auto describe_record(json::RecordTag<EntityQueryPage>) {
  using namespace qm::json;
  return record<EntityQueryPage>("EntityQueryPage", Unknown::ignore,
                                 member("kind", &EntityQueryPage::kind),
                                 member("canonicalId", &EntityQueryPage::canonical_id),
                                 member("canonicalDefinition", &EntityQueryPage::canonical_definition),
                                 member("items", &EntityQueryPage::items),
                                 member("offset", &EntityQueryPage::offset),
                                 member("nextOffset", &EntityQueryPage::next_offset),
                                 member("total", &EntityQueryPage::total),
                                 member("revision", &EntityQueryPage::revision));
}

// One row of a listing page as its item: for "aliases" (entity id, alias); otherwise the id, with the
// definition exactly when the row's kind is not null.
EntityQueryItem map_entity_match_row(const db::Row& row, bool aliases);

// Validates the query value (any failure: "memory/invalid-query" "Invalid entity registry query"), then
// in one "BEGIN DEFERRED" transaction checks the projections, reads the revision, compares the expected
// one, counts the listing and reads the page.
EntityQueryPage query_entity_registry(sql::Connection& conn, const nlohmann::json& query);

}  // namespace qm::assistant
