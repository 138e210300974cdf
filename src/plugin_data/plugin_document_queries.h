// The shared queries over plugin documents: the single-row read of one document, the list and snapshot
// row conversions, the collection generation, and the revision reads of a guarded batch (before the
// writes for its precondition check, after each write for its receipt). Each is bound to its SQL text
// below; the caller prepares that statement, hands it in and finalizes it afterwards.
//
// They run on the caller's connection while the caller holds the database lock and keep no state.
// Failures are the query frame's CommandErrors (map_db_error: "db/locked", "fs/no-space", "db/error").
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "core/sqlite.h"
#include "plugin_data/plugin_document_records.h"
#include "db/query.h"

namespace qm::plugin_data {

// Statement A: one document by plugin, collection and id.
inline constexpr std::string_view kPluginDocumentRowSql =
    "SELECT id, json, book_id, anchor, updated_at, revision FROM plugin_documents\n"
    "          WHERE plugin_id = ?1 AND collection = ?2 AND id = ?3";
// Statement C: every document of a plugin, all collections.
inline constexpr std::string_view kPluginDocumentSnapshotSql =
    "SELECT collection, id, json, book_id, anchor, updated_at\n"
    "          FROM plugin_documents WHERE plugin_id = ?1\n"
    "          ORDER BY collection, id";
inline constexpr std::string_view kPluginDocumentGenerationSql =
    "SELECT generation FROM plugin_document_generations WHERE plugin_id=?1 AND collection=?2";
inline constexpr std::string_view kPluginDocumentRevisionSql =
    "SELECT revision FROM plugin_documents WHERE plugin_id=?1 AND collection=?2 AND id=?3";

// Statement B, built per call: only the direction word ("ASC" oldest first, else "DESC") enters the
// text; ?1 plugin id, ?2 collection, ?3 book id or NULL, ?4 the row limit.
std::string plugin_document_list_sql(bool oldest_first);

// A stored document from any statement that selects the six columns id, json, book_id, anchor,
// updated_at and revision, read by name (in any order). NULL in a required column is a type mismatch.
PluginDocument map_plugin_document_row(const db::Row& row);

// Statement A; absent when there is no such document.
std::optional<PluginDocument> query_plugin_document_row(sql::Statement& st, std::string_view plugin_id,
                                                        std::string_view collection, std::string_view id);
// One row of statement B.
PluginDocument map_plugin_document_list_row(const db::Row& row);
// One row of statement C, by position (collection, id, json, book_id, anchor, updated_at).
PluginDocumentSnapshotRow map_plugin_document_snapshot_row(const db::Row& row);
// Absent when the collection has no generation yet.
std::optional<std::string> query_plugin_document_generation(sql::Statement& st, std::string_view plugin_id,
                                                            std::string_view collection);
// The revision before a batch writes; absent when the document does not exist.
std::optional<std::string> query_plugin_document_revision(sql::Statement& st, std::string_view plugin_id,
                                                          std::string_view collection, std::string_view id);
// The revision after a write, for its receipt; absent when the document was deleted.
std::optional<std::string> query_plugin_document_new_revision(sql::Statement& st, std::string_view plugin_id,
                                                              std::string_view collection, std::string_view id);

}  // namespace qm::plugin_data
