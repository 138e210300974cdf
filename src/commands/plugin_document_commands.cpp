/*
 * Handles plugin documents singly, in batches, by page and as whole snapshots. Get, put, list and
 * delete address one collection directly and pass check_direct_document_target before any storage
 * work. The handlers then run one store call inside with_db and build the reply once it has
 * returned, so an error thrown by the check or the store leaves no partial answer.
 */
#include "commands/plugin_document_commands.h"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "commands/command_call.h"
#include "commands/db_task.h"
#include "db/data_dir.h"
#include "db/db.h"
#include "plugin_data/plugin_document_batch.h"
#include "plugin_data/plugin_document_pages.h"
#include "plugin_data/plugin_documents.h"
#include "plugins/plugin_data_purge.h"
#include "plugins/plugin_ids.h"
#include "shell/ok_encoded.h"

namespace qm::commands {

namespace {

// The target of a direct document command: a plugin's own namespace, outside the host's asset records.
void check_direct_document_target(std::string_view plugin_id, std::string_view collection) {
  // The check needs only the two strings, so a bad target is refused before with_db is entered.
  // The id is tested first: an invalid id together with the host's collection reports "Invalid
  // asset owner", not the collection error.
  if (!plugins::is_valid_plugin_id(plugin_id)) throw CommandError::plugin_invalid_argument("Invalid asset owner");
  // Without this test a direct put or delete could change the host's asset records behind the
  // asset commands.
  if (collection == plugin_data::kHostAssetsCollection)
    throw CommandError::plugin_invalid_argument("Invalid collection name");
}

}  // namespace

shell::Reply plugin_docs_get(commands::CommandCall& call) {
  const auto args = call.args();
  const auto plugin_id = args.required<std::string>("pluginId");
  const auto collection = args.required<std::string>("collection");
  const auto id = args.required<std::string>("id");
  check_direct_document_target(plugin_id, collection);
  const auto doc = with_db(call, [&](sql::Connection& conn) {
    return plugin_data::get_plugin_document(conn, plugin_id, collection, id);
  });
  return shell::ok_encoded(doc);
}

shell::Reply plugin_docs_put(commands::CommandCall& call) {
  const auto args = call.args();
  const auto plugin_id = args.required<std::string>("pluginId");
  const auto collection = args.required<std::string>("collection");
  const auto id = args.required<std::string>("id");
  // The argument is called json but is decoded as a string: the caller sends the document already
  // serialised, and this handler passes the text on without parsing it.
  const auto text = args.required<std::string>("json");
  // The book and the anchor may each be left out; the store then receives an empty optional, not
  // an empty string.
  const auto book_id = args.optional<std::string>("bookId");
  const auto anchor = args.optional<std::string>("anchor");
  check_direct_document_target(plugin_id, collection);
  with_db(call, [&](sql::Connection& conn) {
    plugin_data::put_plugin_document(conn, plugin_id, collection, id, text, book_id, anchor);
  });
  return shell::ok_null();
}

shell::Reply plugin_docs_list(commands::CommandCall& call) {
  const auto args = call.args();
  const auto plugin_id = args.required<std::string>("pluginId");
  const auto collection = args.required<std::string>("collection");
  const auto book_id = args.optional<std::string>("bookId");
  // An absent limit or order stays an empty optional, so the defaults are chosen in
  // list_plugin_documents and not here.
  const auto limit = args.optional<std::int64_t>("limit");
  const auto oldest_first = args.optional<bool>("oldestFirst");
  check_direct_document_target(plugin_id, collection);
  const auto docs = with_db(call, [&](sql::Connection& conn) {
    return plugin_data::list_plugin_documents(conn, plugin_id, collection, book_id, limit, oldest_first);
  });
  return shell::ok_encoded(docs);
}

shell::Reply plugin_docs_delete(commands::CommandCall& call) {
  const auto args = call.args();
  const auto plugin_id = args.required<std::string>("pluginId");
  const auto collection = args.required<std::string>("collection");
  const auto id = args.required<std::string>("id");
  check_direct_document_target(plugin_id, collection);
  with_db(call, [&](sql::Connection& conn) {
    plugin_data::delete_plugin_document(conn, plugin_id, collection, id);
  });
  return shell::ok_null();
}

// Takes no collection, because it goes further than the documents of one: it calls
// purge_plugin_data for the whole plugin and hands it the data directory as well as the
// connection.
shell::Reply plugin_docs_clear(commands::CommandCall& call) {
  const auto plugin_id = call.args().required<std::string>("pluginId");
  shell::App& app = call.app;
  with_db(call, [&](sql::Connection& conn) {
    plugins::purge_plugin_data(conn, app.body_state<db::DataDir>().path(), plugin_id);
  });
  return shell::ok_null();
}

shell::Reply plugin_docs_apply(commands::CommandCall& call) {
  const auto args = call.args();
  auto plugin_id = args.required<std::string>("pluginId");
  // One malformed change rejects the whole list before any of it is applied. The vector is not
  // const, so that it can be moved into the store call.
  auto changes = args.required<std::vector<plugin_data::PluginDocumentMutation>>("changes");
  // The list goes through a single store call with the database held, so no other command's
  // storage work falls between two of its changes.
  auto result = with_db(call, [&](sql::Connection& conn) {
    return plugin_data::apply_plugin_document_changes(conn, plugin_id, std::move(changes));
  });
  return shell::ok_encoded(result);
}

shell::Reply plugin_docs_page(commands::CommandCall& call) {
  const auto args = call.args();
  const auto plugin_id = args.required<std::string>("pluginId");
  const auto collection = args.required<std::string>("collection");
  // Moved into the store call below, so it must not be read after that.
  auto query = args.required<plugin_data::PluginDocumentPageQuery>("query");
  const auto page = with_db(call, [&](sql::Connection& conn) {
    return plugin_data::page_plugin_documents(conn, plugin_id, collection, std::move(query));
  });
  // A page has its own encoder that yields finished JSON text, hence OkJson in place of
  // ok_encoded.
  return shell::OkJson{plugin_data::encode_plugin_document_page(page)};
}

// Covers the documents alone, while plugin_data_snapshot also takes the key-value rows and the
// schema row.
shell::Reply plugin_docs_snapshot(commands::CommandCall& call) {
  const auto args = call.args();
  const auto plugin_id = args.required<std::string>("pluginId");
  const auto rows =
      with_db(call, [&](sql::Connection& conn) { return plugin_data::snapshot_plugin_documents(conn, plugin_id); });
  return shell::ok_encoded(rows);
}

shell::Reply plugin_docs_restore(commands::CommandCall& call) {
  const auto args = call.args();
  const auto plugin_id = args.required<std::string>("pluginId");
  // All rows are decoded before storage is touched, so a bad row leaves the stored documents as
  // they were.
  const auto rows = args.required<std::vector<plugin_data::PluginDocumentSnapshotRow>>("rows");
  with_db(call, [&](sql::Connection& conn) { plugin_data::restore_plugin_documents(conn, plugin_id, rows); });
  return shell::ok_null();
}

}  // namespace qm::commands
