#include "commands/plugin_data_commands.h"

#include <string>

#include "commands/command_call.h"
#include "db/db.h"
#include "plugin_data/vocabulary_migration.h"

namespace qm::commands {

shell::Reply vocabulary_migrate_to_plugin_documents(shell::CommandCall& call) {
  shell::App& app = call.app;
  const auto inserted = call.blocking([&] {
    return app.body_state<storage::Db>().with(
        [&](sql::Connection& conn) { return plugin_data::migrate_vocabulary_to_plugin_documents(conn); });
  });
  return shell::OkJson{std::to_string(inserted)};
}

}  // namespace qm::commands
