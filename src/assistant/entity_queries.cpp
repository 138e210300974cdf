/*
 * Answers one entity registry query, from its JSON value to one page of results.
 * parse_registry_query turns the JSON into a RegistryQuery or throws, so query_entity_registry
 * reads the database only for a well-formed query. Its reads then share one deferred transaction,
 * so the revision, the total and the rows describe the same state of the tables. Rows become items
 * through map_entity_match_row, whose column positions must agree with the column lists of the
 * listing statements.
 */
#include "assistant/entity_queries.h"

#include <nlohmann/json.hpp>

#include <algorithm>

#include "assistant/entity_registry_queries.h"
#include "core/command_error.h"
#include "core/transaction.h"
#include "core/utf8.h"
#include "json/encode.h"

namespace qm::assistant {

namespace {

constexpr std::int64_t kDefaultEntityPageLimit = 25;
constexpr std::int64_t kMaxEntityPageLimit = 100;
constexpr std::int64_t kMaxEntityQueryOffset = (std::int64_t{1} << 53) - 1;
constexpr std::size_t kMaxEntitySearchUtf16 = 128;
constexpr std::size_t kMaxQueryEntityIdUtf16 = 256;

CommandError invalid_registry_query() { return CommandError::memory_invalid_query("Invalid entity registry query"); }

// A query after validation.
struct RegistryQuery {
  EntityListing listing = EntityListing::identities;
  std::string kind;
  std::optional<std::string> entity_id;
  std::string search;
  std::int64_t limit = kDefaultEntityPageLimit;
  std::int64_t offset = 0;
  std::optional<std::string> expected_revision;
};

// An integer written without fraction or exponent within [low, high]; 5.0 is not one.
std::int64_t bounded_integer(const nlohmann::json& v, std::int64_t low, std::int64_t high) {
  // The unsigned case has to come first: is_number_integer() also holds for unsigned values, and
  // reading one beyond the int64 range as signed would wrap. Comparing with high before the cast
  // excludes that. For a limit, 101 fails the first check and 0 the second.
  if (v.is_number_unsigned()) {
    const auto u = v.get<std::uint64_t>();
    if (u > static_cast<std::uint64_t>(high)) throw invalid_registry_query();
    const auto i = static_cast<std::int64_t>(u);
    if (i < low) throw invalid_registry_query();
    return i;
  }
  if (!v.is_number_integer()) throw invalid_registry_query();
  const auto i = v.get<std::int64_t>();
  if (i < low || i > high) throw invalid_registry_query();
  return i;
}

const std::string& text_value(const nlohmann::json& v) {
  if (!v.is_string()) throw invalid_registry_query();
  return v.get_ref<const std::string&>();
}

RegistryQuery parse_registry_query(const nlohmann::json& value) {
  if (!value.is_object()) throw invalid_registry_query();
  RegistryQuery q;
  const auto kind = value.find("kind");
  if (kind == value.end()) throw invalid_registry_query();
  q.kind = text_value(*kind);
  if (q.kind == "members") q.listing = EntityListing::members;
  else if (q.kind == "aliases") q.listing = EntityListing::aliases;
  else if (q.kind != "identities") throw invalid_registry_query();
  const bool of_class = q.listing != EntityListing::identities;

  // Keys are accepted per kind: "search" goes with identities, "entityId" with members and
  // aliases. A key given with the wrong kind falls through to the last branch and is refused like
  // an unknown one.
  for (const auto& [key, v] : value.items()) {
    if (key == "kind") continue;
    if (key == "offset") {
      q.offset = bounded_integer(v, 0, kMaxEntityQueryOffset);
    } else if (key == "limit") {
      q.limit = bounded_integer(v, 1, kMaxEntityPageLimit);
    } else if (key == "expectedRevision") {
      if (!is_entity_registry_revision(text_value(v))) throw invalid_registry_query();
      q.expected_revision = v.get<std::string>();
    } else if (key == "search" && !of_class) {
      // The length counts UTF-16 units, not bytes: a character beyond U+FFFF counts twice, so 64
      // of them fill the limit of 128.
      if (utf16_length(text_value(v)) > kMaxEntitySearchUtf16) throw invalid_registry_query();
      q.search = v.get<std::string>();
    } else if (key == "entityId" && of_class) {
      const std::string& id = text_value(v);
      if (!is_nonblank_within(id, kMaxQueryEntityIdUtf16)) throw invalid_registry_query();
      q.entity_id = id;
    } else {
      throw invalid_registry_query();
    }
  }
  // Checked after the loop because the keys may come in any order. Offset 0 may go without a
  // revision, as it starts a listing.
  if (q.offset != 0 && !q.expected_revision) throw invalid_registry_query();
  if (of_class && !q.entity_id) throw invalid_registry_query();
  return q;
}

}  // namespace

json::RawJson json_form(const EntityQueryItem& item) {
  return std::visit([](const auto& shape) { return json::RawJson{json::encode_json_text(shape)}; }, item.value);
}

EntityQueryItem map_entity_match_row(const db::Row& row, bool aliases) {
  if (aliases) return EntityQueryItem{EntityAlias{row.text(0), row.text(1)}};
  EntityMember member{row.text(0), std::nullopt};
  // A null kind means the left join found no `entities` row, as for an id known only through a
  // redirect; column 2 is then left unread.
  if (auto kind = row.optional_text(1)) member.definition = EntityDefinition{std::move(*kind), row.text(2)};
  return EntityQueryItem{std::move(member)};
}

EntityQueryPage query_entity_registry(sql::Connection& conn, const nlohmann::json& query) {
  const RegistryQuery q = parse_registry_query(query);
  return sql::in_deferred_transaction(conn, [&] {
    check_entity_projection_current(conn);
    EntityQueryPage page;
    page.kind = q.kind;
    page.offset = q.offset;
    page.revision = read_entity_registry_revision(conn);
    if (q.expected_revision && *q.expected_revision != page.revision)
      throw CommandError::memory_conflict("Entity registry changed; restart pagination");

    // An id the registry does not know is no error: its class is empty and ?1 binds NULL.
    std::optional<std::string> param;
    if (q.listing == EntityListing::identities) {
      param = q.search;
    } else {
      // Any id of the class will do, a merged one included, since its root is what the listing is
      // bound to.
      page.canonical_id = resolve_entity_root(conn, *q.entity_id);
      param = page.canonical_id;
    }

    page.total = query_entity_match_count(conn, q.listing, param);
    // An offset equal to the total passes and gives an empty page. A larger one must stop here, or
    // total - offset would go negative and become a huge size below. With total 30 and limit 25,
    // offset 25 asks for min(25, 5) = 5 rows; next is then 30, so next_offset stays absent.
    if (page.total < q.offset) throw invalid_registry_query();
    sql::Statement st = prepare_entity_match_page(conn, q.listing);
    const bool aliases = q.listing == EntityListing::aliases;
    page.items = db::query_rows(
        st, {param, q.limit, q.offset}, [&](const db::Row& row) { return map_entity_match_row(row, aliases); },
        static_cast<std::size_t>(std::min(q.limit, page.total - q.offset)));

    if (page.canonical_id) page.canonical_definition = read_entity_definition(conn, *page.canonical_id);
    const std::int64_t next = q.offset + static_cast<std::int64_t>(page.items.size());
    if (next < page.total) page.next_offset = next;
    return page;
  });
}

}  // namespace qm::assistant
