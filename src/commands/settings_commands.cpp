/*
 * Passes one database function per command to with_db and encodes the returned value after the
 * lock is released.
 */
#include "commands/settings_commands.h"

#include "commands/command_call.h"
#include "commands/db_task.h"
#include "db/db.h"
#include "db/local_device.h"
#include "settings/preferences.h"
#include "shell/ok_encoded.h"

namespace qm::commands {

shell::Reply local_device_get(commands::CommandCall& call) {
  auto info = with_db(call, [](sql::Connection& conn) { return db::read_local_device_info(conn); });
  return shell::ok_encoded(info);
}

shell::Reply preferences_load_all(commands::CommandCall& call) {
  auto entries = with_db(call, [](sql::Connection& conn) { return settings::load_synced_preferences(conn); });
  // The settings encoder already produces JSON text, so it is wrapped as it is instead of going
  // through ok_encoded.
  return shell::OkJson{settings::encode_preference_entries_json(entries)};
}

}  // namespace qm::commands
