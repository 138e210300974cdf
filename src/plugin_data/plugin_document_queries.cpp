/*
 * Builds the list statement, runs single-row lookups on plugin documents and turns rows into
 * records. The lookups take a statement the caller has prepared, so one statement can be run for
 * many keys, and they answer an absent row with an empty optional.
 */
#include "plugin_data/plugin_document_queries.h"

namespace qm::plugin_data {

using db::Row;

// ASC and DESC cannot be bound as parameters, so one of two fixed words is spliced in. Both sort
// keys share it, and id settles the order of documents with equal updated_at. A null ?3 turns the
// book filter off.
std::string plugin_document_list_sql(bool oldest_first) {
  const std::string_view dir = oldest_first ? "ASC" : "DESC";
  std::string sql =
      "SELECT id, json, book_id, anchor, updated_at, revision FROM plugin_documents\n"
      "             WHERE plugin_id = ?1 AND collection = ?2\n"
      "             AND (?3 IS NULL OR book_id = ?3)\n"
      "             ORDER BY updated_at ";
  sql += dir;
  sql += ", id ";
  sql += dir;
  sql += "\n             LIMIT ?4";
  return sql;
}

PluginDocument map_plugin_document_row(const Row& row) {
  PluginDocument d;
  d.id = row.text("id");
  d.json = row.text("json");
  d.book_id = row.optional_text("book_id");
  d.anchor = row.optional_text("anchor");
  d.updated_at = row.text("updated_at");
  d.revision = row.text("revision");
  return d;
}

std::optional<PluginDocument> query_plugin_document_row(sql::Statement& st, std::string_view plugin_id,
                                                        std::string_view collection, std::string_view id) {
  return db::query_row_optional(st, {plugin_id, collection, id}, map_plugin_document_row);
}

PluginDocument map_plugin_document_list_row(const Row& row) { return map_plugin_document_row(row); }

// Read by position: the SELECT must give collection, id, json, book_id, anchor and updated_at in
// this order, or text lands in the wrong members.
PluginDocumentSnapshotRow map_plugin_document_snapshot_row(const Row& row) {
  PluginDocumentSnapshotRow r;
  r.collection = row.text(0);
  r.id = row.text(1);
  r.json = row.text(2);
  r.book_id = row.optional_text(3);
  r.anchor = row.optional_text(4);
  r.updated_at = row.text(5);
  return r;
}

std::optional<std::string> query_plugin_document_generation(sql::Statement& st, std::string_view plugin_id,
                                                            std::string_view collection) {
  return db::query_row_optional(st, {plugin_id, collection}, [](const Row& r) { return r.text(0); });
}

// Empty means no such document, which the batch matches against an absent expected revision.
std::optional<std::string> query_plugin_document_revision(sql::Statement& st, std::string_view plugin_id,
                                                          std::string_view collection, std::string_view id) {
  return db::query_row_optional(st, {plugin_id, collection, id}, [](const Row& r) { return r.text(0); });
}

std::optional<std::string> query_plugin_document_new_revision(sql::Statement& st, std::string_view plugin_id,
                                                              std::string_view collection, std::string_view id) {
  return query_plugin_document_revision(st, plugin_id, collection, id);
}

}  // namespace qm::plugin_data
