// The plugin data commands through `quiremark --headless` over a real database: the four direct document
// commands with their argument forms and the target check, the document snapshot and restore, the purge
// of a plugin's data, its storage usage, and the move of the legacy saved words. Rows no command shows (generations, legacy entries) are read and
// written through the program's database file between two calls.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <filesystem>
#include <string>
#include <vector>

#include "db/query.h"
#include "support/headless_peer.h"

namespace qm::commands {
namespace {

using Json = nlohmann::json;
using shell::testing::error_reply;
using shell::testing::ok_reply;
using shell::testing::rejected_reply;

// Runs the plugin data commands against one `host` per test and compares their JSON replies, while
// the database file is read or changed directly for what the replies do not show. The helpers wrap
// the document put and list, the upload-and-store path of an asset, and direct counts over tables
// and blob files. A typical test writes through the commands, takes a snapshot or row counts,
// makes a change or a refused call, and compares again. Neighbouring ids such as "p-b", "pp" and
// "q" are there to show that a command touches one plugin's rows only.
struct PluginDataHeadless : shell::testing::HeadlessPeerTest {
  // `text` is a Json and not a string so that a test can also send a value of the wrong type.
  // Members of `extra` are merged last and would replace a member of the same name.
  Json put(const std::string& plugin, const std::string& collection, const std::string& id, Json text,
           Json extra = Json::object()) {
    Json args = {{"pluginId", plugin}, {"collection", collection}, {"id", id}, {"json", std::move(text)}};
    args.update(extra);
    return host.call("plugin_docs_put", std::move(args));
  }
  // Always lists "words" of plugin "p". The arguments are a copy, so a table of cases can be
  // passed without being changed.
  Json list(Json args) {
    args["pluginId"] = "p";
    args["collection"] = "words";
    return host.call("plugin_docs_list", std::move(args));
  }
  std::vector<std::string> listed_ids(Json args) {
    const Json reply = list(std::move(args));
    std::vector<std::string> out;
    // at() on the const reply throws when there is no `ok`, so a refused call cannot pass for an
    // empty list in the cases that expect no ids.
    for (const auto& doc : reply.at("ok")) out.push_back(doc["id"]);
    return out;
  }
  std::string generation(const std::string& plugin, const std::string& collection) {
    // A connection of its own for each call, so the read sees what the program has committed by
    // then. A collection without a generation row gives "none".
    auto conn = open_database();
    sql::Statement st =
        conn.prepare("SELECT generation FROM plugin_document_generations WHERE plugin_id=?1 AND collection=?2");
    return db::query_row_optional(st, {plugin, collection}, [](const db::Row& r) { return r.text(0); })
        .value_or("none");
  }
  // An asset of `plugin` holding `bytes`, stored from an uploaded resource.
  void store_asset(const std::string& plugin, const std::string& key, std::string_view bytes) {
    const std::string id = host.call("resource_create")["ok"]["id"];
    host.call_raw("resource_append", {{"x-resource-id", id}, {"x-resource-offset", "0"}},
                  std::vector<std::uint8_t>(bytes.begin(), bytes.end()));
    host.call("resource_commit", {{"id", id}});
    const Json stored = host.call("resource_store_plugin_asset", {{"pluginId", plugin}, {"key", key}, {"id", id},
                                                                  {"name", "n.txt"}, {"mimeType", "text/plain"}});
    // A fatal assertion needs a function returning void, so this helper has no result. On failure
    // it leaves only the helper; the calling test goes on.
    ASSERT_TRUE(stored.contains("ok")) << stored;
  }
  // The names of the files in "blobs" that hold `plugin`'s asset contents.
  std::vector<std::string> asset_files(const std::string& plugin) const {
    std::vector<std::string> out;
    for (const auto& entry : std::filesystem::directory_iterator(data_dir() / "blobs")) {
      const std::string name = entry.path().filename().string();
      // File names carry the blob key with each ':' written as "%3A". The separator after the id
      // keeps "p" from matching the files of a plugin such as "pp".
      if (name.starts_with("pluginasset%3A" + plugin + "%3A")) out.push_back(name);
    }
    return out;
  }
  std::int64_t count(const std::string& sql) {
    auto conn = open_database();
    sql::Statement st = conn.prepare(sql);
    // `sql` must give at least one row with an integer first, as a plain count(*) does.
    return db::query_row(st, {}, [](const db::Row& r) { return r.integer(0); });
  }
};

TEST_F(PluginDataHeadless, DirectDocumentCommands) {
  ASSERT_EQ(put("p", "words", "a", "abc", {{"bookId", "b1"}, {"anchor", "cfi"}}), ok_reply(nullptr));
  const Json first = host.call("plugin_docs_get", {{"pluginId", "p"}, {"collection", "words"}, {"id", "a"}});
  ASSERT_TRUE(first.contains("ok")) << first;
  EXPECT_EQ(first["ok"]["json"], "abc");  // stored and read back as given, not parsed
  EXPECT_EQ(first["ok"]["bookId"], "b1");
  EXPECT_EQ(first["ok"]["revision"].get<std::string>().size(), 32u);
  // Kept before the next put, which has to rotate it.
  const std::string g1 = generation("p", "words");

  // The same content again: a new revision, a new generation, and no book nor anchor any more.
  ASSERT_EQ(put("p", "words", "a", "abc"), ok_reply(nullptr));
  const Json second = host.call("plugin_docs_get", {{"pluginId", "p"}, {"collection", "words"}, {"id", "a"}});
  // The text is the same in both puts, so the revision cannot be derived from the content alone:
  // every put gives a new one.
  EXPECT_NE(second["ok"]["revision"], first["ok"]["revision"]);
  EXPECT_NE(generation("p", "words"), g1);
  // A put replaces the whole document. Members left out are cleared and do not keep their former
  // values.
  EXPECT_EQ(second["ok"]["bookId"], nullptr);
  EXPECT_EQ(second["ok"]["anchor"], nullptr);

  // A structured value is not turned into text for the caller; it has to arrive as a string
  // already.
  EXPECT_EQ(put("p", "words", "a", {{"w", 1}}),
            rejected_reply("invalid args `json` for command `plugin_docs_put`: invalid type: map, expected a string"));
  EXPECT_EQ(host.call("plugin_docs_get", {{"pluginId", "p"}, {"collection", "words"}, {"id", "zz"}}), ok_reply(nullptr));

  // Listing: newest first by default, limits as SQLite takes them, a book filter.
  exec("UPDATE plugin_documents SET updated_at = '2024-01-01' WHERE id = 'a'");
  ASSERT_EQ(put("p", "words", "b", "{}", {{"bookId", "b1"}}), ok_reply(nullptr));
  ASSERT_EQ(put("p", "words", "c", "{}"), ok_reply(nullptr));
  // "b" and "c" get the same time on purpose, so that their order is decided by id. Left to the
  // clock, the two writes could differ in time and the order would prove nothing about ties.
  exec("UPDATE plugin_documents SET updated_at = '2024-01-02' WHERE id IN ('b', 'c')");
  struct ListCase {
    const char* rule;
    Json args;
    std::vector<std::string> ids;
  };
  // With "a" at 2024-01-01 and the other two a day later, the default order is c, b, a. "b" is the
  // only one with a book: "a" lost its book in the second put.
  const std::vector<ListCase> cases = {
      {"newest first, equal times by id descending", Json::object(), {"c", "b", "a"}},
      {"oldest first", {{"oldestFirst", true}}, {"a", "b", "c"}},
      {"limit 0", {{"limit", 0}}, {}},
      {"limit -1 is no limit", {{"limit", -1}}, {"c", "b", "a"}},
      {"null members are absent", {{"limit", nullptr}, {"oldestFirst", nullptr}, {"bookId", nullptr}}, {"c", "b", "a"}},
      {"limit 2", {{"limit", 2}, {"oldestFirst", false}}, {"c", "b"}},
      {"a book leaves out documents without one", {{"bookId", "b1"}}, {"b"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.rule);
    EXPECT_EQ(listed_ids(c.args), c.ids);
  }
  // A fraction is refused and not rounded.
  EXPECT_EQ(list({{"limit", 2.5}}),
            rejected_reply("invalid args `limit` for command `plugin_docs_list`: invalid type: floating point `2.5`, "
                           "expected i64"));
  // Only the first 22 characters are compared, enough to show which argument was refused. The
  // number 1 is not taken for true.
  EXPECT_EQ(list({{"oldestFirst", 1}})["error"].get<std::string>().substr(0, 22), "invalid args `oldestFi");

  // Deleting: a missing document answers null as an existing one does, and rotates nothing.
  const std::string g2 = generation("p", "words");
  EXPECT_EQ(host.call("plugin_docs_delete", {{"pluginId", "p"}, {"collection", "words"}, {"id", "zz"}}), ok_reply(nullptr));
  // The generation stands for a change in the collection, so a delete that removed nothing must
  // leave it alone.
  EXPECT_EQ(generation("p", "words"), g2);
  EXPECT_EQ(host.call("plugin_docs_delete", {{"pluginId", "p"}, {"collection", "words"}, {"id", "c"}}), ok_reply(nullptr));
  EXPECT_EQ(listed_ids(Json::object()), (std::vector<std::string>{"b", "a"}));
}

TEST_F(PluginDataHeadless, DirectCommandsKeepToThePluginsOwnNamespace) {
  // Both refusals have the same code. The messages tell which of the two checks stopped a case, so
  // each case names the one it expects.
  const Json owner = error_reply("plugin/invalid-argument", "Invalid asset owner");
  const Json collection = error_reply("plugin/invalid-argument", "Invalid collection name");
  struct Case {
    const char* rule;
    std::string cmd;
    Json args;
    Json reply;
  };
  // A valid id and text, so that the plugin id or the collection is the only thing wrong in each
  // put.
  const Json doc = {{"id", "k"}, {"json", "{}"}};
  const auto with = [](Json base, Json more) {
    base.update(more);
    return base;
  };
  // Each case breaks one rule only: either the collection is the asset registry under a valid
  // plugin id, or the id is malformed with an ordinary collection.
  const std::vector<Case> cases = {
      {"put into the asset registry", "plugin_docs_put", with(doc, {{"pluginId", "p"}, {"collection", "_host_assets"}}), collection},
      {"put under an upper-case id", "plugin_docs_put", with(doc, {{"pluginId", "Abc"}, {"collection", "words"}}), owner},
      {"put under the empty id", "plugin_docs_put", with(doc, {{"pluginId", ""}, {"collection", "words"}}), owner},
      {"put under an id beginning with -", "plugin_docs_put", with(doc, {{"pluginId", "-p"}, {"collection", "words"}}), owner},
      {"put under a 65-byte id", "plugin_docs_put", with(doc, {{"pluginId", std::string(65, 'p')}, {"collection", "w"}}), owner},
      {"get from the asset registry", "plugin_docs_get", {{"pluginId", "p"}, {"collection", "_host_assets"}, {"id", "k"}}, collection},
      {"list the asset registry", "plugin_docs_list", {{"pluginId", "p"}, {"collection", "_host_assets"}}, collection},
      {"delete from the asset registry", "plugin_docs_delete", {{"pluginId", "p"}, {"collection", "_host_assets"}, {"id", "k"}}, collection},
      {"delete under an upper-case id", "plugin_docs_delete", {{"pluginId", "Abc"}, {"collection", "words"}, {"id", "k"}}, owner},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.rule);
    EXPECT_EQ(host.call(c.cmd, c.args), c.reply);
  }
  // None of the refused puts may have left a row behind.
  EXPECT_EQ(count("SELECT count(*) FROM plugin_documents"), 0);
  // The bounds of the rule pass: 64 bytes, a trailing '-', a digit first; other '_' collections too.
  EXPECT_EQ(put(std::string(63, 'p') + "-", "words", "k", "{}"), ok_reply(nullptr));
  // An underscore in front is allowed as such; what the cases above refuse is the name
  // "_host_assets".
  EXPECT_EQ(put("9p", "_notes", "k", "{}"), ok_reply(nullptr));
}

TEST_F(PluginDataHeadless, DocumentSnapshotAndRestore) {
  // The snapshot does not check the form of the id: one that the direct commands would refuse
  // simply has no documents.
  EXPECT_EQ(host.call("plugin_docs_snapshot", {{"pluginId", "Not A Plugin"}}), ok_reply(Json::array()));
  ASSERT_EQ(put("p", "words", "b", "2"), ok_reply(nullptr));
  ASSERT_EQ(put("p", "notes", "a", "1", {{"anchor", "x"}}), ok_reply(nullptr));
  exec("INSERT INTO plugin_documents (plugin_id, collection, id, json, updated_at) "
       "VALUES ('p', '_host_assets', 'k', '{}', '2024-01-01')");
  const Json snap = host.call("plugin_docs_snapshot", {{"pluginId", "p"}});
  ASSERT_TRUE(snap.contains("ok")) << snap;
  // The asset registry is part of the snapshot although the direct commands refuse it. Rows come
  // by collection: '_' sorts before the small letters, then "notes", then "words", whatever the
  // order of the puts.
  ASSERT_EQ(snap["ok"].size(), 3u);
  EXPECT_EQ(snap["ok"][0], (Json{{"collection", "_host_assets"}, {"id", "k"}, {"json", "{}"}, {"bookId", nullptr},
                                 {"anchor", nullptr}, {"updatedAt", "2024-01-01"}}));
  EXPECT_EQ(snap["ok"][1]["collection"], "notes");
  EXPECT_EQ(snap["ok"][1]["anchor"], "x");
  EXPECT_EQ(snap["ok"][2]["id"], "b");

  // Rows repeating a document fail as a whole and leave the documents as they were.
  const Json dup = Json::array({snap["ok"][2], snap["ok"][2]});
  // The second copy collides with the first while the rows are being written.
  EXPECT_EQ(host.call("plugin_docs_restore", {{"pluginId", "p"}, {"rows", dup}})["error"]["code"], "db/error");
  // The replacement is all or nothing. If the old rows were removed before the failure and not
  // brought back, this snapshot would be shorter than the first.
  EXPECT_EQ(host.call("plugin_docs_snapshot", {{"pluginId", "p"}}), snap);

  // A later document goes, the snapshot's come back with their times; a row may be an array.
  ASSERT_EQ(put("p", "words", "late", "3"), ok_reply(nullptr));
  EXPECT_EQ(host.call("plugin_docs_restore", {{"pluginId", "p"}, {"rows", snap["ok"]}}), ok_reply(nullptr));
  // The whole rows are compared, times included, so a restore that stamped the current time would
  // fail here.
  EXPECT_EQ(host.call("plugin_docs_snapshot", {{"pluginId", "p"}}), snap);
  // The array form has the members in the order collection, id, json, bookId, anchor, updatedAt.
  const Json as_array = Json::array({Json::array({"c", "i", "[]", nullptr, nullptr, "2020-01-01"})});
  EXPECT_EQ(host.call("plugin_docs_restore", {{"pluginId", "p"}, {"rows", as_array}}), ok_reply(nullptr));
  // Index 0 also shows that the former rows are gone: "_host_assets" sorts before "c", so a
  // surviving registry row would be first and carry 2024-01-01.
  EXPECT_EQ(host.call("plugin_docs_snapshot", {{"pluginId", "p"}})["ok"][0]["updatedAt"], "2020-01-01");

  EXPECT_EQ(host.call("plugin_docs_restore", {{"pluginId", "p"}}),
            rejected_reply("invalid args `rows` for command `plugin_docs_restore`: command plugin_docs_restore missing "
                           "required key rows"));
  EXPECT_EQ(host.call("plugin_docs_restore", {{"pluginId", "p"}, {"rows", Json::array({Json::array({"c", "i", "[]"})})}}),
            rejected_reply("invalid args `rows` for command `plugin_docs_restore`: invalid length 5, expected struct "
                           "PluginDocumentSnapshotRow with 6 elements"));
  // An empty list is a valid snapshot and removes every document, whereas leaving `rows` out is
  // refused above.
  EXPECT_EQ(host.call("plugin_docs_restore", {{"pluginId", "p"}, {"rows", Json::array()}}), ok_reply(nullptr));
  EXPECT_EQ(host.call("plugin_docs_snapshot", {{"pluginId", "p"}}), ok_reply(Json::array()));
}

TEST_F(PluginDataHeadless, DataSnapshotAndRestore) {
  const Json empty = {{"pluginId", "p"}, {"kv", Json::object()}, {"documents", Json::array()}, {"schema", nullptr}};
  EXPECT_EQ(host.call("plugin_data_snapshot", {{"pluginId", "p"}}), ok_reply(empty));
  // This command does check the id, with a message of its own, where the document snapshot answers
  // an empty list.
  EXPECT_EQ(host.call("plugin_data_snapshot", {{"pluginId", "Abc"}}),
            error_reply("plugin/invalid-argument", "invalid plugin data owner"));

  // Two rows belong to "p", one holds its schema under a different prefix, and the last belongs to
  // "p-b", whose key starts like those of "p" up to the dot.
  exec("INSERT INTO app_kv (key, value_json, updated_at) VALUES "
       "('quire-mark-plugin.p.settings', '{\"voice\":\"low\"}', 'then'), "
       "('quire-mark-plugin.p.filters.recent', '[1]', 'then'), "
       "('quire-mark-plugin-host.schema.p', '3', 'then'), "
       "('quire-mark-plugin.p-b.settings', '{}', 'then')");
  ASSERT_EQ(put("p", "words", "a", "{}", {{"bookId", "b1"}}), ok_reply(nullptr));
  const Json snap = host.call("plugin_data_snapshot", {{"pluginId", "p"}});
  ASSERT_TRUE(snap.contains("ok")) << snap;
  // Keys come without the plugin's prefix and keep their own dots, as in "filters.recent". Values
  // stay text: "[1]" is a string here, not an array.
  EXPECT_EQ(snap["ok"]["kv"], (Json{{"filters.recent", "[1]"}, {"settings", R"({"voice":"low"})"}}));
  EXPECT_EQ(snap["ok"]["schema"], "3");
  ASSERT_EQ(snap["ok"]["documents"].size(), 1u);
  EXPECT_EQ(snap["ok"]["documents"][0]["bookId"], "b1");

  // Whatever came later goes; the snapshot's rows, schema and documents come back.
  exec("UPDATE app_kv SET value_json = '{}' WHERE key = 'quire-mark-plugin.p.settings'");
  // Between them these statements change a row, remove the schema and add a row and a document, so
  // the restore has to overwrite, bring back and remove.
  exec("DELETE FROM app_kv WHERE key = 'quire-mark-plugin-host.schema.p'");
  exec("INSERT INTO app_kv (key, value_json, updated_at) VALUES ('quire-mark-plugin.p.later', '1', 'then')");
  ASSERT_EQ(put("p", "notes", "later", "{}"), ok_reply(nullptr));
  EXPECT_EQ(host.call("plugin_data_restore", {{"pluginId", "p"}, {"snapshot", snap["ok"]}}), ok_reply(nullptr));
  EXPECT_EQ(host.call("plugin_data_snapshot", {{"pluginId", "p"}}), snap);
  // The restore clears rows by the plugin's prefix; a prefix without its closing dot would have
  // taken this row too.
  EXPECT_EQ(count("SELECT count(*) FROM app_kv WHERE key = 'quire-mark-plugin.p-b.settings'"), 1);

  // Another plugin's snapshot changes nothing; so does a call without a snapshot.
  const Json b_before = host.call("plugin_data_snapshot", {{"pluginId", "p-b"}});
  // The snapshot names its owner, "p", and that must equal the plugin being restored, or one
  // plugin's data would replace another's.
  EXPECT_EQ(host.call("plugin_data_restore", {{"pluginId", "p-b"}, {"snapshot", snap["ok"]}}),
            error_reply("plugin/invalid-argument", "rollback baseline belongs to another plugin"));
  EXPECT_EQ(host.call("plugin_data_restore", {{"pluginId", "p-b"}}),
            rejected_reply("invalid args `snapshot` for command `plugin_data_restore`: command plugin_data_restore "
                           "missing required key snapshot"));
  // One comparison covers both refused calls above.
  EXPECT_EQ(host.call("plugin_data_snapshot", {{"pluginId", "p-b"}}), b_before);

  // The array form, with "schema" null: the schema row goes.
  const Json as_array = Json::array({"p", {{"settings", "2"}}, Json::array(), nullptr});
  // The array holds pluginId, kv, documents and schema in that order. Empty documents and a null
  // schema are values to restore, so what was there before goes.
  EXPECT_EQ(host.call("plugin_data_restore", {{"pluginId", "p"}, {"snapshot", as_array}}), ok_reply(nullptr));
  EXPECT_EQ(host.call("plugin_data_snapshot", {{"pluginId", "p"}}),
            ok_reply({{"pluginId", "p"}, {"kv", {{"settings", "2"}}}, {"documents", Json::array()}, {"schema", nullptr}}));
  // The schema may be null but in the array form it may not be left out: three elements are
  // refused.
  EXPECT_EQ(host.call("plugin_data_restore", {{"pluginId", "p"}, {"snapshot", Json::array({"p", Json::object(), Json::array()})}}),
            rejected_reply("invalid args `snapshot` for command `plugin_data_restore`: invalid length 3, expected struct "
                           "PluginDataSnapshot with 4 elements"));
}

TEST_F(PluginDataHeadless, ClearPurgesTheDocumentSideAndKeepsKeyValueRows) {
  // Both plugins get the same set of rows. "q" is the control that shows the purge of "p" stays
  // within its owner.
  for (const std::string plugin : {"p", "q"}) {
    ASSERT_EQ(put(plugin, "words", "a", "{}"), ok_reply(nullptr));
    ASSERT_EQ(put(plugin, "notes", "b", "{}"), ok_reply(nullptr));
    store_asset(plugin, "k", "bytes of " + plugin);
    const std::string owner = "'plugin:" + plugin + "'";
    // These inserts name no columns, so they depend on the number and order of the tables' columns
    // and must follow any change there. The owner is written "plugin:p" here, while the document
    // tables hold the bare id.
    exec("INSERT INTO atomic_receipts VALUES (" + owner + ", 'r', 'h', '{}', '{}', '{}')");
    exec("INSERT INTO durable_jobs VALUES (" + owner + ", 'j', '{}', '{}', 'rev', 't', 't')");
    exec("INSERT INTO capability_change_cursors VALUES ('token-" + plugin + "', " + owner + ", '{}', 0, 'e')");
    // The one kind of row that the purge must leave in place.
    exec("INSERT INTO app_kv (key, value_json, updated_at) VALUES ('quire-mark-plugin." + plugin + ".settings', '{}', 't')");
  }
  // Every row the purge takes, for one plugin: documents (asset records included), generations, receipts,
  // jobs, change cursors, change-feed entries.
  const auto rows_of = [&](const std::string& plugin) {
    const std::string id = "'" + plugin + "'";
    const std::string owner = "'plugin:" + plugin + "'";
    // Nothing in this test inserts into the generations or capability_changes tables; their rows
    // come from the commands above.
    return std::vector<std::int64_t>{
        count("SELECT count(*) FROM plugin_documents WHERE plugin_id = " + id),
        count("SELECT count(*) FROM plugin_document_generations WHERE plugin_id = " + id),
        count("SELECT count(*) FROM atomic_receipts WHERE owner = " + owner),
        count("SELECT count(*) FROM durable_jobs WHERE owner = " + owner),
        count("SELECT count(*) FROM capability_change_cursors WHERE owner = " + owner),
        count("SELECT count(*) FROM capability_changes WHERE plugin_id = " + id),
    };
  };
  const std::vector<std::int64_t> before = rows_of("p");
  // Every count has to start above zero, or finding zero after the purge would prove nothing.
  for (const std::int64_t n : before) EXPECT_GT(n, 0);
  ASSERT_EQ(asset_files("p").size(), 1u);

  // Refused before anything goes: an id outside the rule, and a journalled update of the plugin.
  const Json owner = error_reply("plugin/invalid-argument", "Invalid asset owner");
  // The element type is spelled out because the list mixes literals with a std::string, from which
  // no common type can be deduced.
  for (const std::string& bad : std::vector<std::string>{"-p", "P", std::string(65, 'p'), ""}) {
    SCOPED_TRACE(bad);
    EXPECT_EQ(host.call("plugin_docs_clear", {{"pluginId", bad}}), owner);
  }
  exec("INSERT INTO plugin_update_journal (update_id, plugin_id, baseline_json, phase) VALUES "
       "('u', 'p', '{}', 'prepared')");
  EXPECT_EQ(host.call("plugin_docs_clear", {{"pluginId", "p"}}),
            error_reply("plugin/data-busy", "Asset namespace is undergoing an update"));
  // A refusal halfway through the purge would show here as a lower count in one of the tables.
  EXPECT_EQ(rows_of("p"), before);
  EXPECT_EQ(asset_files("p").size(), 1u);
  EXPECT_EQ(host.call("plugin_docs_clear"),
            rejected_reply("invalid args `pluginId` for command `plugin_docs_clear`: command plugin_docs_clear "
                           "missing required key pluginId"));

  // While the journal row exists each clear of "p" would be answered as busy, so it goes first.
  exec("DELETE FROM plugin_update_journal");
  const std::vector<std::int64_t> neighbour = rows_of("q");
  EXPECT_EQ(host.call("plugin_docs_clear", {{"pluginId", "p"}}), ok_reply(nullptr));
  // Round brackets give as many zeros as there are counts; braces would make a list of two
  // numbers.
  EXPECT_EQ(rows_of("p"), std::vector<std::int64_t>(before.size(), 0));
  // A blob's row may still be there, marked as deleted, until its file is gone; only rows without
  // that mark would be left over.
  EXPECT_EQ(count("SELECT count(*) FROM blob_objects WHERE key LIKE 'pluginasset:p:%' AND deleted_at IS NULL"), 0);
  EXPECT_EQ(list(Json::object()), ok_reply(Json::array()));
  EXPECT_EQ(count("SELECT count(*) FROM app_kv WHERE key = 'quire-mark-plugin.p.settings'"), 1);
  // The other plugin keeps everything.
  EXPECT_EQ(rows_of("q"), neighbour);
  EXPECT_EQ(asset_files("q").size(), 1u);
  // Again on empty tables; the next write starts a new generation.
  EXPECT_EQ(host.call("plugin_docs_clear", {{"pluginId", "p"}}), ok_reply(nullptr));
  ASSERT_EQ(put("p", "words", "a", "{}"), ok_reply(nullptr));
  // The purge removed the generation rows, so any value but "none" was made by the put just
  // before.
  EXPECT_NE(generation("p", "words"), "none");
  // The purged asset's file goes once its row's delete is on disk: at the latest as the program ends.
  EXPECT_EQ(host.end_input_and_wait(), 0);
  EXPECT_TRUE(asset_files("p").empty());
  // The file of "q" must survive the program's end as well, not just the purge.
  EXPECT_EQ(asset_files("q").size(), 1u);
}

TEST_F(PluginDataHeadless, StorageUsage) {
  const Json zeros = {{"kv", {{"items", 0}, {"valueBytes", 0}}},
                      {"documents", {{"items", 0}, {"valueBytes", 0}}},
                      {"assets", {{"items", 0}, {"valueBytes", 0}}}};
  const Json owner = error_reply("plugin/invalid-argument", "Invalid storage owner");
  // The id rule is the one the other commands apply, but the message speaks of a storage owner.
  for (const std::string& bad : std::vector<std::string>{"-a", "A", std::string(65, 'a'), ""}) {
    SCOPED_TRACE(bad);
    EXPECT_EQ(host.call("plugin_storage_usage", {{"pluginId", bad}}), owner);
  }
  // A well-formed id that has stored nothing gets zeros and not an error; the trailing '-' is
  // allowed.
  EXPECT_EQ(host.call("plugin_storage_usage", {{"pluginId", "p-"}}), ok_reply(zeros));
  EXPECT_EQ(host.call("plugin_storage_usage", {{"pluginId", 7}}),
            rejected_reply("invalid args `pluginId` for command `plugin_storage_usage`: invalid type: integer `7`, "
                           "expected a string"));

  // Key-value rows: one two-byte character in quotes is 4 bytes; the prefix alone counts; the schema row
  // and a longer plugin id's rows do not.
  exec("INSERT INTO app_kv (key, value_json, updated_at) VALUES "
       "('quire-mark-plugin.p.word', '\"é\"', 't'), ('quire-mark-plugin.p.', '1', 't'), "
       "('quire-mark-plugin-host.schema.p', '12345', 't'), ('quire-mark-plugin.pp.x', '12345', 't')");
  // Documents: "_" collections (the asset records among them) do not count; a digit first does.
  ASSERT_EQ(put("p", "words", "a", "abc"), ok_reply(nullptr));
  ASSERT_EQ(put("p", "9lives", "b", "{}"), ok_reply(nullptr));
  ASSERT_EQ(put("p", "_x", "c", "12345"), ok_reply(nullptr));
  // The values that must not count are five bytes long, or fifteen for two of the key-value rows
  // together, so counting one by mistake changes both the items and the bytes.
  ASSERT_EQ(put("pp", "words", "d", "12345"), ok_reply(nullptr));
  store_asset("p", "k", "eleven byte");
  // Key-value: 4 bytes for the quoted character and 1 for "1" make 5 in two rows. Documents: "abc"
  // and "{}" make 3 + 2 = 5. Assets: "eleven byte" is 11 bytes long.
  EXPECT_EQ(host.call("plugin_storage_usage", {{"pluginId", "p"}}),
            ok_reply({{"kv", {{"items", 2}, {"valueBytes", 5}}},
                      {"documents", {{"items", 2}, {"valueBytes", 5}}},
                      {"assets", {{"items", 1}, {"valueBytes", 11}}}}));
}

TEST_F(PluginDataHeadless, VocabularyMove) {
  // With no legacy entries the move answers 0 and is not an error.
  EXPECT_EQ(host.call("vocabulary_migrate_to_plugin_documents"), ok_reply(0));
  // The first three entries are to be moved, "gone" is marked as removed, and "taken" has the id
  // of a document that exists already. The entry of "v2" is not valid JSON, and that must not stop
  // the move.
  exec("INSERT INTO vocabulary_entries (id, term, language, entry_json, context, book_id, book_title, added_at, "
       "removed_at) VALUES "
       "('v1', 'tea', 'en', '{\"b\": 1, \"a\": 2}', NULL, 'b1', 'Leaves', '2024-05-01', NULL), "
       "('v2', 'cha', 'zh', 'abc', 'ctx', NULL, NULL, '2024-05-02', NULL), "
       "('v3', 'the', 'fr', '[]', NULL, NULL, NULL, '2024-05-03', NULL), "
       "('gone', 'x', 'en', '{}', NULL, NULL, NULL, '2024-05-04', '2024-06-01'), "
       "('taken', 'y', 'en', '{}', NULL, NULL, NULL, '2024-05-05', NULL)");
  // Has to be written before the move, so that the id is already in use when the entry "taken"
  // comes up.
  ASSERT_EQ(put("dictionary", "words", "taken", R"({"own":true})"), ok_reply(nullptr));

  EXPECT_EQ(host.call("vocabulary_migrate_to_plugin_documents"), ok_reply(3));
  const Json v1 = host.call("plugin_docs_get", {{"pluginId", "dictionary"}, {"collection", "words"}, {"id", "v1"}});
  // The document is compact JSON with its keys in alphabetical order, also inside `entry`, where
  // "b" stood before "a". The legacy text is nested as an object, and a NULL context becomes null.
  // The book id is not in the text but in the document's own member, checked next.
  EXPECT_EQ(v1["ok"]["json"],
            R"({"addedAt":"2024-05-01","bookTitle":"Leaves","context":null,"entry":{"a":2,"b":1},"language":"en","term":"tea"})");
  EXPECT_EQ(v1["ok"]["bookId"], "b1");
  // The time the word was added becomes the document's time, so moved words keep their place in a
  // list ordered by time.
  EXPECT_EQ(v1["ok"]["updatedAt"], "2024-05-01");
  const Json taken = host.call("plugin_docs_get", {{"pluginId", "dictionary"}, {"collection", "words"}, {"id", "taken"}});
  // The existing document wins over the legacy entry of the same id.
  EXPECT_EQ(taken["ok"]["json"], R"({"own":true})");
  EXPECT_EQ(count("SELECT count(*) FROM vocabulary_entries WHERE id = 'taken'"), 1);
  // Together with the line above: "taken" is the only entry left. The removed entry has gone from
  // the table as well, although the reply of 3 does not count it.
  EXPECT_EQ(count("SELECT count(*) FROM vocabulary_entries"), 1);
  // The three moved words and the document "taken"; the entry marked as removed made none.
  EXPECT_EQ(count("SELECT count(*) FROM plugin_documents WHERE plugin_id = 'dictionary'"), 4);

  // The move can be repeated: the entry still in conflict is neither moved nor counted, and it
  // stays in the table.
  EXPECT_EQ(host.call("vocabulary_migrate_to_plugin_documents"), ok_reply(0));
  EXPECT_EQ(count("SELECT count(*) FROM vocabulary_entries"), 1);
}

}  // namespace
}  // namespace qm::commands
