#include "commands/settings_commands.h"

#include "commands/body_frame.h"
#include "json/writer.h"
#include "db/db.h"
#include "db/local_device.h"
#include "settings/preferences.h"

namespace qm::commands {

shell::Reply local_device_get(shell::CommandCall& call) {
  shell::App& app = call.app;
  auto info = call.blocking([&app] { return storage::local_device_get_blocking(body_state<storage::Db>(app)); });
  return shell::OkJson{json::write_json(storage::local_device_info_to_json(info))};
}

shell::Reply preferences_load_all(shell::CommandCall& call) {
  shell::App& app = call.app;
  auto entries = call.blocking([&app] { return storage::preferences_load_all_blocking(body_state<storage::Db>(app)); });
  return shell::OkJson{storage::serialize_preference_entries(entries)};
}

}  // namespace qm::commands
