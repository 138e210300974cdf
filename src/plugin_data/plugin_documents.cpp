/*
 * Stores, reads and removes plugin documents with one prepared statement per SQL text, binding the
 * plugin id as the first parameter so that one plugin's call cannot touch another's rows. Reads
 * pass their rows to the mappers of the query module, while the writes keep their SQL here. The
 * output of snapshot_plugin_documents is the input of replace_plugin_documents, and
 * restore_plugin_documents wraps the latter in a transaction.
 */
#include "plugin_data/plugin_documents.h"

#include <limits>

#include "core/transaction.h"
#include "plugin_data/plugin_document_queries.h"
#include "db/query.h"

namespace qm::plugin_data {

using db::prepare_statement;

std::optional<PluginDocument> get_plugin_document(sql::Connection& conn, std::string_view plugin_id,
                                                  std::string_view collection, std::string_view id) {
  sql::Statement st = prepare_statement(conn, kPluginDocumentRowSql);
  return query_plugin_document_row(st, plugin_id, collection, id);
}

void put_plugin_document(sql::Connection& conn, std::string_view plugin_id, std::string_view collection,
                         std::string_view id, std::string_view json, const std::optional<std::string>& book_id,
                         const std::optional<std::string>& anchor) {
  // The conflict target relies on a uniqueness constraint over exactly these three columns. On a
  // conflict, "excluded" names the values the insert would have stored, so a NULL book id or
  // anchor overwrites the old one instead of leaving it. The time format has a fixed width with
  // three decimals of a second (such as 05.120), so comparing updated_at as text also orders it by
  // time.
  sql::Statement st = prepare_statement(
      conn,
      "INSERT INTO plugin_documents (plugin_id, collection, id, json, book_id, anchor, updated_at)\n"
      "         VALUES (?1, ?2, ?3, ?4, ?5, ?6, strftime('%Y-%m-%dT%H:%M:%fZ','now'))\n"
      "         ON CONFLICT(plugin_id, collection, id) DO UPDATE SET\n"
      "         json=excluded.json, book_id=excluded.book_id, anchor=excluded.anchor,\n"
      "         updated_at=excluded.updated_at");
  db::execute(st, {plugin_id, collection, id, json, book_id, anchor});
}

void delete_plugin_document(sql::Connection& conn, std::string_view plugin_id, std::string_view collection,
                            std::string_view id) {
  sql::Statement st =
      prepare_statement(conn, "DELETE FROM plugin_documents WHERE plugin_id = ?1 AND collection = ?2 AND id = ?3");
  db::execute(st, {plugin_id, collection, id});
}

std::vector<PluginDocument> list_plugin_documents(sql::Connection& conn, std::string_view plugin_id,
                                                  std::string_view collection,
                                                  const std::optional<std::string>& book_id,
                                                  std::optional<std::int64_t> limit,
                                                  std::optional<bool> oldest_first) {
  // The direction is an SQL keyword and cannot be bound as a parameter, which is why it is passed
  // when the text is built.
  sql::Statement st = prepare_statement(conn, plugin_document_list_sql(oldest_first.value_or(false)));
  // The statement has a limit parameter in either direction, so an absent limit is bound as the
  // largest 64-bit integer, 9223372036854775807. A limit of 0 is passed on as it is and gives an
  // empty list.
  const std::int64_t rows = limit.value_or(std::numeric_limits<std::int64_t>::max());
  return db::query_rows(st, {plugin_id, collection, book_id, rows}, map_plugin_document_list_row);
}

std::vector<PluginDocumentSnapshotRow> snapshot_plugin_documents(sql::Connection& conn, std::string_view plugin_id) {
  sql::Statement st = prepare_statement(conn, kPluginDocumentSnapshotSql);
  return db::query_rows(st, {plugin_id}, map_plugin_document_snapshot_row);
}

void replace_plugin_documents(sql::Connection& conn, std::string_view plugin_id,
                              std::span<const PluginDocumentSnapshotRow> rows) {
  // The deletion has to come first: the insert below has no conflict clause, so a document still
  // stored under the same collection and id would make it fail. With no rows given, this leaves
  // the plugin without documents.
  sql::Statement del = prepare_statement(conn, "DELETE FROM plugin_documents WHERE plugin_id = ?1");
  db::execute(del, {plugin_id});
  // Prepared once and run again for the rows in turn. Unlike the upsert, it takes updated_at from
  // the row as ?7, so a restored collection lists in its former order.
  sql::Statement ins = prepare_statement(
      conn,
      "INSERT INTO plugin_documents (plugin_id, collection, id, json, book_id, anchor, updated_at)\n"
      "           VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7)");
  for (const auto& r : rows)
    db::execute(ins, {plugin_id, r.collection, r.id, r.json, r.book_id, r.anchor, r.updated_at});
}

void restore_plugin_documents(sql::Connection& conn, std::string_view plugin_id,
                              std::span<const PluginDocumentSnapshotRow> rows) {
  // A deferred transaction takes no lock until its first statement, here the DELETE, so a database
  // busy with another writer is reported from inside the replacement. Restored rows get fresh
  // revisions, so an expected revision read before the restore no longer matches.
  sql::in_deferred_transaction(conn, [&] { replace_plugin_documents(conn, plugin_id, rows); });
}

std::optional<std::string> read_plugin_document_generation(sql::Connection& conn, std::string_view plugin_id,
                                                           std::string_view collection) {
  // Read before every page and every guarded batch: kept prepared in the connection's cache.
  auto st = db::prepare_cached_statement(conn, kPluginDocumentGenerationSql);
  return query_plugin_document_generation(*st, plugin_id, collection);
}

// Returns the error without throwing it; the throw is left to the caller.
CommandError invalid_document_json_error() {
  return CommandError::plugin_invalid_argument("Invalid document JSON");
}

}  // namespace qm::plugin_data
