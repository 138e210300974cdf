#include "plugins/plugin_data_purge.h"

#include <string>

#include "core/transaction.h"
#include "db/query.h"
#include "plugins/plugin_asset_namespace.h"
#include "plugins/plugin_asset_reconcile.h"

namespace qm::plugins {

namespace {

// The deletions, in this order. The document delete runs first: its triggers rotate generations and add
// feed entries, which the later statements then remove as well.
constexpr std::string_view kByPluginId[] = {
    "DELETE FROM plugin_documents WHERE plugin_id = ?1",
    "DELETE FROM plugin_document_generations WHERE plugin_id=?1",
};
constexpr std::string_view kByOwner[] = {
    "DELETE FROM atomic_receipts WHERE owner=?1",
    "DELETE FROM durable_jobs WHERE owner=?1",
    "DELETE FROM capability_change_cursors WHERE owner=?1",
};
constexpr std::string_view kFeedByPluginId = "DELETE FROM capability_changes WHERE plugin_id=?1";

void run(sql::Connection& conn, std::string_view sql, std::string_view param) {
  sql::Statement st = db::prepare_statement(conn, sql);
  db::execute(st, {param});
}

}  // namespace

void purge_plugin_data(sql::Connection& conn, const std::filesystem::path& data_dir, std::string_view plugin_id) {
  check_asset_namespace_idle(conn, plugin_id);
  const std::string owner = "plugin:" + std::string(plugin_id);
  sql::in_deferred_transaction(conn, [&] {
    for (const std::string_view sql : kByPluginId) run(conn, sql, plugin_id);
    for (const std::string_view sql : kByOwner) run(conn, sql, owner);
    run(conn, kFeedByPluginId, plugin_id);
  });
  // No asset record of the plugin is left, so every asset blob of it goes.
  reconcile_plugin_asset_blobs(conn, data_dir, plugin_id);
}

}  // namespace qm::plugins
