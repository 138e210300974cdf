// Guarded batches of plugin document changes: every change is checked for form first, then every
// expected revision is compared with the stored one, and only when all hold are the writes made, each
// answered by a receipt with the document's new revision. A precondition that does not hold is the
// result "conflict" with the change's position, never an error, and nothing is written.
//
// `apply_plugin_document_batch` runs inside a transaction its caller has opened with "BEGIN IMMEDIATE"
// (the plugin_docs_apply command through `apply_plugin_document_changes`, and the atomic commit for each
// of its document groups); the caller rolls back after an error or a conflict. The caller holds the `Db`
// lock or owns the connection alone. Failures are CommandErrors ("plugin/…" for form, map_db_error for
// SQLite).
#pragma once

#include <cstddef>
#include <string_view>
#include <vector>

#include "core/sqlite.h"
#include "plugin_data/plugin_document_records.h"

namespace qm::plugin_data {

// Bounds of a batch, all inclusive.
inline constexpr std::size_t kMaxDocumentChanges = 100;
inline constexpr std::size_t kMaxPluginIdBytes = 128;
inline constexpr std::size_t kMaxCollectionBytes = 64;
inline constexpr std::size_t kMaxDocumentIdBytes = 1024;
inline constexpr std::size_t kMaxAnchorBytes = 16384;
inline constexpr std::size_t kMaxDocumentJsonBytes = 4 * 1024 * 1024;
inline constexpr std::size_t kMaxDocumentBatchBytes = 8 * 1024 * 1024;

// Whether valid UTF-8 text holds a control character: U+0000 to U+001F, U+007F to U+009F.
bool has_control_character(std::string_view s);

// The document identifier rule: 1 to `max_bytes` bytes of UTF-8 and no control character (U+0000 to
// U+001F, U+007F to U+009F); otherwise "plugin/invalid-argument" "Invalid document identifier".
void check_document_identifier(std::string_view text, std::size_t max_bytes);

// The collection rule: the identifier rule with 64 bytes, then only a-z, 0-9, '_' and '-' with a letter
// or digit first ("plugin/invalid-argument" "Invalid collection name").
void check_document_collection(std::string_view collection);

// Checks, compares and writes the batch inside the caller's transaction (see above). A database error
// can come after some writes; they are left for the caller's rollback.
PluginDocumentCommitResult apply_plugin_document_batch(sql::Connection& conn, std::string_view plugin_id,
                                                       std::vector<PluginDocumentMutation> changes);

// The batch in a "BEGIN IMMEDIATE" transaction of its own, committed only when applied. Must not be
// called inside an open transaction.
PluginDocumentCommitResult apply_plugin_document_changes(sql::Connection& conn, std::string_view plugin_id,
                                                         std::vector<PluginDocumentMutation> changes);

}  // namespace qm::plugin_data
