#include "commands/plugin_document_commands.h"

#include <string>
#include <utility>
#include <vector>

#include "commands/command_call.h"
#include "db/db.h"
#include "json/encode.h"
#include "plugin_data/plugin_document_batch.h"
#include "plugin_data/plugin_document_pages.h"

namespace qm::commands {

shell::Reply plugin_docs_apply(shell::CommandCall& call) {
  const auto args = call.args();
  auto plugin_id = args.required<std::string>("pluginId");
  auto changes = args.required<std::vector<plugin_data::PluginDocumentMutation>>("changes");
  shell::App& app = call.app;
  auto result = call.blocking([&] {
    return app.body_state<storage::Db>().with([&](sql::Connection& conn) {
      return plugin_data::apply_plugin_document_changes(conn, plugin_id, std::move(changes));
    });
  });
  return shell::OkJson{json::encode_json_text(result)};
}

shell::Reply plugin_docs_page(shell::CommandCall& call) {
  const auto args = call.args();
  const auto plugin_id = args.required<std::string>("pluginId");
  const auto collection = args.required<std::string>("collection");
  auto query = args.required<plugin_data::PluginDocumentPageQuery>("query");
  shell::App& app = call.app;
  const auto page = call.blocking([&] {
    return app.body_state<storage::Db>().with([&](sql::Connection& conn) {
      return plugin_data::page_plugin_documents(conn, plugin_id, collection, std::move(query));
    });
  });
  return shell::OkJson{plugin_data::encode_plugin_document_page(page)};
}

}  // namespace qm::commands
