// The plugin document store: texts of JSON addressed by plugin id, collection and document id, with an
// optional book and anchor, in `plugin_documents`. Triggers of the schema give every written row a fresh
// 32-digit revision and its collection a new generation in `plugin_document_generations`, so the writers
// here never name the revision. This module reads one document, upserts one, deletes one, lists a
// collection, snapshots all documents of a plugin and replaces them (in the caller's transaction or in its
// own).
//
// Every function takes the open connection; the caller holds the `Db` lock for the whole call (or owns
// the connection alone). Statements are prepared per call; SQLite failures are CommandErrors through
// map_db_error. Only restore_plugin_documents opens a transaction, so it must not run inside one.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/command_error.h"
#include "core/sqlite.h"
#include "plugin_data/plugin_document_records.h"

namespace qm::plugin_data {

// The collection in which the plugin host keeps a plugin's asset records; a page never writes it.
inline constexpr std::string_view kHostAssetsCollection = "_host_assets";

// The document, absent when it does not exist.
std::optional<PluginDocument> get_plugin_document(sql::Connection& conn, std::string_view plugin_id,
                                                  std::string_view collection, std::string_view id);

// Inserts the document or replaces its json, book id and anchor (an absent one is cleared) and stamps
// updated_at with the current UTC time. Nothing is checked and no revision is compared.
void put_plugin_document(sql::Connection& conn, std::string_view plugin_id, std::string_view collection,
                         std::string_view id, std::string_view json, const std::optional<std::string>& book_id,
                         const std::optional<std::string>& anchor);

// Deletes the document; a missing one is no error (and rotates no generation).
void delete_plugin_document(sql::Connection& conn, std::string_view plugin_id, std::string_view collection,
                            std::string_view id);

// A collection by updated_at and then id, newest first unless `oldest_first` is true; with a book id only
// that book's documents. An absent limit lists everything; a negative one reaches SQLite unchanged
// (no limit there).
std::vector<PluginDocument> list_plugin_documents(sql::Connection& conn, std::string_view plugin_id,
                                                  std::string_view collection,
                                                  const std::optional<std::string>& book_id,
                                                  std::optional<std::int64_t> limit,
                                                  std::optional<bool> oldest_first);

// Every document of the plugin, all collections ("_host_assets" included), by collection and id.
std::vector<PluginDocumentSnapshotRow> snapshot_plugin_documents(sql::Connection& conn, std::string_view plugin_id);

// Deletes every document of the plugin and inserts the rows in order, keeping their updated_at. Opens
// no transaction: the first failing statement ends it (two rows with one collection and id fail with
// SQLite's uniqueness error) and the caller rolls back.
void replace_plugin_documents(sql::Connection& conn, std::string_view plugin_id,
                              std::span<const PluginDocumentSnapshotRow> rows);

// replace_plugin_documents inside a "BEGIN DEFERRED" transaction of its own: all or nothing.
void restore_plugin_documents(sql::Connection& conn, std::string_view plugin_id,
                              std::span<const PluginDocumentSnapshotRow> rows);

// The collection's generation, absent when it has none yet (every other failure is an error).
std::optional<std::string> read_plugin_document_generation(sql::Connection& conn, std::string_view plugin_id,
                                                           std::string_view collection);

// "plugin/invalid-argument" "Invalid document JSON"; the reader's own text is dropped on purpose.
CommandError invalid_document_json_error();

}  // namespace qm::plugin_data
