#include "assistant/entity_registry_queries.h"

#include <string>

#include "db/query.h"

namespace qm::assistant {

namespace {

// The pieces of one listing: the page statement is the membership prefix, " SELECT ", the columns, a
// blank, the FROM and WHERE clause, " ORDER BY ", the order and " LIMIT ?2 OFFSET ?3"; the count statement
// the prefix, " SELECT count(*) " and the same clause. Fixed texts only: every value is bound.
struct ListingPieces {
  std::string_view columns;
  std::string_view from_where;
  std::string_view order;
};

constexpr ListingPieces kMembersPieces{
    "m.id,e.kind,e.canonical_name", "FROM membership m LEFT JOIN entities e ON e.id=m.id WHERE m.root_id=?1", "m.id"};
constexpr ListingPieces kAliasesPieces{
    "a.entity_id,a.alias", "FROM entity_aliases a JOIN membership m ON m.id=a.entity_id WHERE m.root_id=?1",
    "a.alias,a.entity_id"};
// A root matches when the search is empty or some member of its class has an id, a canonical name of its
// own row or an alias holding the search; SQLite's lower() folds ASCII letters only.
constexpr ListingPieces kIdentitiesPieces{
    "r.id,e.kind,e.canonical_name",
    "FROM roots r LEFT JOIN entities e ON e.id=r.id WHERE ?1='' OR EXISTS (\n"
    "  SELECT 1 FROM membership m LEFT JOIN entities d ON d.id=m.id WHERE m.root_id=r.id AND (\n"
    "    instr(lower(m.id),lower(?1))>0 OR instr(lower(d.canonical_name),lower(?1))>0 OR EXISTS (\n"
    "      SELECT 1 FROM entity_aliases a WHERE a.entity_id=m.id AND instr(lower(a.alias),lower(?1))>0)))",
    "r.id"};

const ListingPieces& pieces_of(EntityListing listing) {
  switch (listing) {
    case EntityListing::members:
      return kMembersPieces;
    case EntityListing::aliases:
      return kAliasesPieces;
    case EntityListing::identities:
      break;
  }
  return kIdentitiesPieces;
}

std::string count_statement(const ListingPieces& p) {
  std::string sql(kEntityMembershipPrefix);
  sql += " SELECT count(*) ";
  sql += p.from_where;
  return sql;
}

std::string page_statement(const ListingPieces& p) {
  std::string sql(kEntityMembershipPrefix);
  sql += " SELECT ";
  sql += p.columns;
  sql += ' ';
  sql += p.from_where;
  sql += " ORDER BY ";
  sql += p.order;
  sql += " LIMIT ?2 OFFSET ?3";
  return sql;
}

}  // namespace

std::optional<std::string> query_entity_root_id(sql::Connection& conn, std::string_view id) {
  static const std::string kSql = std::string(kEntityMembershipPrefix) + " SELECT root_id FROM membership WHERE id=?1";
  sql::CachedStatement st = db::prepare_cached_statement(conn, kSql);
  return db::query_row_optional(*st, {id}, [](const db::Row& row) { return row.text(0); });
}

std::optional<std::pair<std::string, std::string>> query_entity_kind_and_name(sql::Connection& conn,
                                                                              std::string_view id) {
  sql::CachedStatement st = db::prepare_cached_statement(conn, "SELECT kind,canonical_name FROM entities WHERE id=?1");
  return db::query_row_optional(*st, {id}, [](const db::Row& row) { return std::pair(row.text(0), row.text(1)); });
}

std::string query_entity_redirect_keep_id(sql::Connection& conn, std::string_view id) {
  sql::CachedStatement st = db::prepare_cached_statement(conn, "SELECT keep_id FROM entity_redirects WHERE merged_id=?1");
  auto keep = db::query_row_optional(*st, {id}, [](const db::Row& row) { return row.text(0); });
  return keep ? std::move(*keep) : std::string(id);
}

bool query_entity_alias_exists(sql::Connection& conn, std::string_view entity_id, std::string_view alias) {
  sql::CachedStatement st =
      db::prepare_cached_statement(conn, "SELECT EXISTS(SELECT 1 FROM entity_aliases WHERE entity_id=?1 AND alias=?2)");
  return db::query_row(*st, {entity_id, alias}, [](const db::Row& row) { return row.boolean(0); });
}

std::int64_t query_entity_match_count(sql::Connection& conn, EntityListing listing,
                                      const std::optional<std::string>& param) {
  sql::Statement st = db::prepare_statement(conn, count_statement(pieces_of(listing)));
  return db::query_row(st, {param}, [](const db::Row& row) { return row.integer(0); });
}

sql::Statement prepare_entity_match_page(sql::Connection& conn, EntityListing listing) {
  return db::prepare_statement(conn, page_statement(pieces_of(listing)));
}

}  // namespace qm::assistant
