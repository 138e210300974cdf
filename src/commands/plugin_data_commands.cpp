/*
 * Takes and restores a plugin's stored data, measures it and runs the vocabulary migration, each
 * in one with_db call. The replies that carry data are built from finished JSON text through
 * OkJson, not through ok_encoded.
 */
#include "commands/plugin_data_commands.h"

#include <string>

#include "commands/command_call.h"
#include "commands/db_task.h"
#include "core/transaction.h"
#include "db/db.h"
#include "plugin_data/plugin_kv.h"
#include "plugin_data/vocabulary_migration.h"
#include "plugins/plugin_storage_usage.h"

namespace qm::commands {

shell::Reply plugin_data_snapshot(commands::CommandCall& call) {
  const auto args = call.args();
  const auto plugin_id = args.required<std::string>("pluginId");
  const auto snapshot = with_db(call, [&](sql::Connection& conn) {
    return plugin_data::snapshot_plugin_kv(conn, plugin_id);
  });
  // The text is written after with_db has returned, so encoding a large snapshot does not keep the
  // database busy.
  return shell::OkJson{plugin_data::write_plugin_data_snapshot_text(snapshot)};
}

shell::Reply plugin_data_restore(commands::CommandCall& call) {
  const auto args = call.args();
  const auto plugin_id = args.required<std::string>("pluginId");
  // Decoded in full first, so a malformed snapshot leaves the plugin's present data untouched.
  const auto snapshot = args.required<plugin_data::PluginDataSnapshot>("snapshot");
  with_db(call, [&](sql::Connection& conn) {
    plugin_data::restore_plugin_kv_snapshot(conn, plugin_id, snapshot);
  });
  return shell::ok_null();
}

shell::Reply plugin_storage_usage(commands::CommandCall& call) {
  const auto plugin_id = call.args().required<std::string>("pluginId");
  const auto usage = with_db(call, [&](sql::Connection& conn) {
    // One read transaction: the three figures come from one state of the database.
    return sql::in_deferred_transaction(conn, [&] { return plugins::read_plugin_storage_usage(conn, plugin_id); });
  });
  return shell::OkJson{plugins::encode_plugin_storage_usage_json(usage)};
}

shell::Reply vocabulary_migrate_to_plugin_documents(commands::CommandCall& call) {
  const auto inserted = with_db(call, [&](sql::Connection& conn) {
    return plugin_data::migrate_vocabulary_to_plugin_documents(conn);
  });
  // A bare decimal number is valid JSON, so to_string is enough: three inserted documents answer
  // 3, and none answers 0.
  return shell::OkJson{std::to_string(inserted)};
}

}  // namespace qm::commands
