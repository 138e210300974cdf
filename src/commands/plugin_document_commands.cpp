#include "commands/plugin_document_commands.h"

#include <string>
#include <utility>
#include <vector>

#include "commands/body_frame.h"
#include "json/encode.h"
#include "plugin_data/plugin_document_batch.h"
#include "db/db.h"

namespace qm::commands {

shell::Reply plugin_docs_apply(shell::CommandCall& call) {
  const auto args = call.args();
  auto plugin_id = args.required<std::string>("pluginId");
  auto changes = args.required<std::vector<plugin_data::PluginDocumentMutation>>("changes");
  shell::App& app = call.app;
  auto result = call.blocking([&app, &plugin_id, &changes] {
    return plugin_data::plugin_docs_apply_blocking(body_state<storage::Db>(app), plugin_id, std::move(changes));
  });
  return shell::OkJson{json::encode_json_text(result)};
}

}  // namespace qm::commands
