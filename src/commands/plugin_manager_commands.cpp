#include "commands/plugin_manager_commands.h"

#include <filesystem>
#include <string>
#include <utility>
#include <vector>

#include "commands/command_call.h"
#include "core/command_error.h"
#include "db/db.h"
#include "db/write_gate.h"
#include "plugins/installed_plugins.h"
#include "plugins/plugin_staging.h"
#include "commands/plugin_protocol.h"
#include "plugins/shipped_plugins_root.h"
#include "shell/ok_encoded.h"
#include "shell/paths.h"

namespace qm::commands {
namespace {

namespace fs = std::filesystem;

// The application data folder, or the path resolver's text (a CommandError "internal" for the uninstall).
fs::path data_dir_or_reject(commands::CommandCall& call) {
  try {
    return call.app.paths().app_data_dir();
  } catch (const shell::PathError& err) {
    throw shell::TextRejection(err.what());
  }
}

fs::path data_dir_or_error(commands::CommandCall& call) {
  try {
    return call.app.paths().app_data_dir();
  } catch (const shell::PathError& err) {
    throw CommandError::internal(err.what());
  }
}

// The shipped plugins, written at the first use of a run (the list, a commit or an uninstall may be it).
plugins::ShippedPluginsLookup shipped_of(commands::CommandCall& call) {
  return [&app = call.app]() -> std::optional<fs::path> { return shipped_plugins_root(app); };
}

template <class T>
shell::Reply answer(std::expected<T, std::string> result) {
  if (!result) throw shell::TextRejection(std::move(result.error()));
  if constexpr (std::is_void_v<T>) {
    return shell::ok_null();
  } else {
    return shell::ok_encoded(*result);
  }
}

}  // namespace

shell::Reply plugins_list(commands::CommandCall& call) {
  return answer(plugins::list_plugins(data_dir_or_reject(call), shipped_of(call)));
}

// The staging commands copy, inflate or write a whole plugin: their bodies run on the blocking pool, so
// that every other command is answered meanwhile.
shell::Reply plugins_stage_dir(commands::CommandCall& call) {
  const auto src_dir = call.args().required<std::string>("srcDir");
  const fs::path data_dir = data_dir_or_reject(call);
  return answer(call.blocking([&] { return plugins::stage_plugin_dir(data_dir, src_dir); }));
}

shell::Reply plugins_stage_zip(commands::CommandCall& call) {
  const auto zip_path = call.args().required<std::string>("zipPath");
  const fs::path data_dir = data_dir_or_reject(call);
  return answer(call.blocking([&] { return plugins::stage_plugin_zip(data_dir, zip_path); }));
}

shell::Reply plugins_stage_files(commands::CommandCall& call) {
  const auto args = call.args();
  const auto id = args.required<std::string>("id");
  const auto files = args.required<std::vector<plugins::PluginFile>>("files");
  const fs::path data_dir = data_dir_or_reject(call);
  return answer(call.blocking([&] { return plugins::stage_plugin_files(data_dir, id, files); }));
}

shell::Reply plugins_commit_candidate(commands::CommandCall& call) {
  const auto args = call.args();
  const auto token = args.required<std::string>("token");
  const auto update_id = args.required<std::string>("updateId");
  auto* db = call.app.try_state<db::Db>();
  if (!db) throw shell::TextRejection(shell::state_not_managed_text("db", call.row.name));
  return answer(plugins::commit_plugin_candidate(*db, data_dir_or_reject(call), token, update_id, shipped_of(call)));
}

shell::Reply plugins_discard_candidate(commands::CommandCall& call) {
  const auto token = call.args().required<std::string>("token");
  return answer(plugins::discard_plugin_candidate(data_dir_or_reject(call), token));
}

shell::Reply plugins_rollback(commands::CommandCall& call) {
  const auto id = call.args().required<std::string>("id");
  // The rollback swaps plugin files without the database; behind a closed write gate it must not.
  if (auto* db = call.app.try_state<db::Db>();
      db && db->with([](sql::Connection& conn) { return db::write_gate_closed(conn); })) {
    const CommandError refused = db::recovery_required_error();
    throw shell::TextRejection("[" + refused.code + "] " + refused.message);
  }
  return answer(plugins::rollback_plugin(data_dir_or_reject(call), id));
}

shell::Reply plugins_uninstall(commands::CommandCall& call) {
  const auto id = call.args().required<std::string>("id");
  auto* db = call.app.try_state<db::Db>();
  if (!db) throw CommandError::internal(shell::state_not_managed_text("db", call.row.name));
  plugins::uninstall_plugin(*db, data_dir_or_error(call), id, shipped_of(call));
  return shell::ok_null();
}

}  // namespace qm::commands
