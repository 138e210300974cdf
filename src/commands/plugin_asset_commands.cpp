/*
 * Serves plugin assets and moves their contents to and from the resource table. The first four
 * handlers each run one store call inside with_db. The two bridges use call.blocking and lock Db
 * themselves, because each has a resource step that must stay outside that lock. Deleting and
 * opening demand an expected revision, which ties the call to the asset state the caller has seen.
 */
#include "commands/plugin_asset_commands.h"

#include <cstdint>
#include <optional>
#include <string>
#include <utility>

#include "commands/command_call.h"
#include "commands/db_task.h"
#include "commands/resource_commands.h"
#include "db/data_dir.h"
#include "db/db.h"
#include "plugins/plugin_asset_namespace.h"
#include "plugins/plugin_asset_store.h"
#include "shell/ok_encoded.h"

namespace qm::commands {

namespace {

using db::DataDir;
using db::Db;

}  // namespace

shell::Reply plugin_asset_get(commands::CommandCall& call) {
  const auto args = call.args();
  const auto plugin_id = args.required<std::string>("pluginId");
  const auto key = args.required<std::string>("key");
  const std::optional<plugins::PluginAsset> asset = with_db(call, [&](sql::Connection& conn) {
    return plugins::get_plugin_asset(conn, plugin_id, key);
  });
  return shell::ok_encoded(asset);  // null when there is none
}

shell::Reply plugin_asset_list(commands::CommandCall& call) {
  const auto args = call.args();
  // The id and the cursor are not const because the body moves them into the page request; they
  // must not be read after that.
  auto plugin_id = args.required<std::string>("pluginId");
  auto after = args.optional<std::string>("after");
  const auto limit = args.optional<std::uint64_t>("limit");
  // The page request is built inside the body, so a refused limit or cursor surfaces from the
  // storage executor and not from the argument decoding.
  const plugins::PluginAssetPage page = with_db(call, [&](sql::Connection& conn) {
    // The arguments are checked before anything is read.
    const plugins::PluginAssetPageRequest request =
        plugins::check_plugin_asset_page_request(std::move(plugin_id), std::move(after), limit);
    return plugins::page_plugin_assets(conn, request);
  });
  return shell::ok_encoded(page);
}

shell::Reply plugin_asset_delete(commands::CommandCall& call) {
  const auto args = call.args();
  const auto plugin_id = args.required<std::string>("pluginId");
  const auto key = args.required<std::string>("key");
  const auto expected_revision = args.required<std::string>("expectedRevision");
  shell::App& app = call.app;
  const plugins::PluginAssetDeleted deleted = with_db(call, [&](sql::Connection& conn) {
    // Needs the data directory as well as the connection, unlike plugin_asset_get, which reads
    // through the connection alone.
    return plugins::delete_plugin_asset(conn, app.body_state<DataDir>().path(), plugin_id, key, expected_revision);
  });
  return shell::ok_encoded(deleted);
}

shell::Reply plugin_asset_policy(commands::CommandCall& call) {
  const auto plugin_id = call.args().required<std::string>("pluginId");
  const plugins::PluginAssetPolicy policy = with_db(call, [&](sql::Connection& conn) {
    return plugins::plugin_asset_policy(conn, plugin_id);
  });
  return shell::ok_encoded(policy);
}

shell::Reply resource_open_plugin_asset(commands::CommandCall& call) {
  const auto args = call.args();
  const auto plugin_id = args.required<std::string>("pluginId");
  const auto key = args.required<std::string>("key");
  const auto expected_revision = args.required<std::string>("expectedRevision");
  shell::App& app = call.app;
  // Db is held only while the asset is looked up and its file opened. The open file in `opened`
  // then carries the content across the gap between the two locks, so the copy needs no database.
  const plugins::PluginAssetHandle handle = call.blocking([&] {
    const DataDir& data_dir = app.body_state<DataDir>();
    // Not with_db: the same body goes on to register the file after `Db` is released.
    plugins::OpenedPluginAsset opened = app.body_state<Db>().with([&](sql::Connection& conn) {
      return plugins::open_plugin_asset(conn, data_dir.path(), plugin_id, key, expected_revision);
    });
    // `Db` is released: the copy into the resource runs under the resource table's lock alone.
    const resources::ResourceHandle resource = register_opened_resource(app, std::move(opened.file));
    // The id and size come from the new resource, the name and type from the asset. Only
    // opened.file was moved before, so opened.asset is still intact here.
    return plugins::PluginAssetHandle{resource.id, resource.size, std::move(opened.asset.name),
                                      std::move(opened.asset.mime_type)};
  });
  return shell::ok_encoded(handle);
}

shell::Reply resource_store_plugin_asset(commands::CommandCall& call) {
  const auto args = call.args();
  const auto plugin_id = args.required<std::string>("pluginId");
  const auto key = args.required<std::string>("key");
  // Optional here but required for delete and open: a store may be asked for without naming an
  // earlier revision, and the empty optional is passed on for the store function to judge.
  const auto expected_revision = args.optional<std::string>("expectedRevision");
  const auto id = args.required<std::string>("id");
  const auto name = args.required<std::string>("name");
  const auto mime_type = args.required<std::string>("mimeType");
  shell::App& app = call.app;
  const plugins::PluginAssetStored stored = call.blocking([&] {
    // Taking the resource comes first: if this throws, Db is never locked and nothing is stored.
    // From here on `input` owns the file, until it is moved into the store call.
    UniqueFd input = take_resource_for_import(app, id);
    const DataDir& data_dir = app.body_state<DataDir>();
    // Not with_db: the resource is taken under the resource table's lock alone, before `Db`, in the same body.
    return app.body_state<Db>().with([&](sql::Connection& conn) {
      return plugins::store_plugin_asset(conn, data_dir.path(), plugin_id, key, expected_revision, name, mime_type,
                                         std::move(input));
    });
  });
  return shell::ok_encoded(stored);
}

}  // namespace qm::commands
