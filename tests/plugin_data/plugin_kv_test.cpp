// A plugin's key-value data against a real database: the snapshot's rows and their names (prefix
// boundaries, the schema row, odd names and values kept byte for byte), restore replacing everything of
// the plugin and nothing of its neighbours, the refusals of every operation, and an all-or-nothing
// failed restore.
#include "plugin_data/plugin_kv.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "db/database.h"
#include "db/query.h"
#include "plugin_data/plugin_documents.h"
#include "settings/kv_store.h"
#include "support/test_support.h"

namespace qm::plugin_data {
namespace {

using qm::testing_support::error_of;
using qm::testing_support::TempDir;

struct KvDb : ::testing::Test {
  TempDir dir;
  db::OpenedDatabase opened = db::open_database(dir.path());
  sql::Connection& conn = opened.connection;

  void put(std::string_view key, std::string_view value) {
    sql::Statement st = conn.prepare("INSERT INTO app_kv (key, value_json, updated_at) VALUES (?1, ?2, '2000-01-01')");
    db::execute(st, {key, value});
  }
  std::string all_rows() {
    std::string out;
    for (const auto& [k, v] : settings::read_all_app_kv(conn)) out += k + "=" + v + ";";
    return out;
  }
  std::int64_t count(std::string_view sql) {
    sql::Statement st = conn.prepare(sql);
    return db::query_row(st, {}, [](const db::Row& r) { return r.integer(0); });
  }
};

TEST_F(KvDb, ASnapshotHoldsOnlyThePluginsOwnRows) {
  EXPECT_EQ(snapshot_plugin_kv(conn, "a"), (PluginDataSnapshot{"a", {}, {}, std::nullopt}));
  put("quire-mark-plugin.a.settings", R"({"x":1})");
  put("quire-mark-plugin.a.filters.recent", "not json");
  put("quire-mark-plugin.a.", "0");
  put("quire-mark-plugin.a-b.settings", "{}");
  put("quire-mark-plugin.ab.settings", "{}");
  put("quire-mark-plugin-host.schema.a", "2");
  put("quire-mark-plugin-host.schema.a-b", "9");
  put_plugin_document(conn, "a", "notes", "n1", R"({"t":1})", std::string("book"), std::nullopt);
  put_plugin_document(conn, "a-b", "notes", "n1", "{}", std::nullopt, std::nullopt);
  const PluginDataSnapshot s = snapshot_plugin_kv(conn, "a");
  EXPECT_EQ(s.kv, (std::map<std::string, std::string>{{"", "0"}, {"filters.recent", "not json"}, {"settings", R"({"x":1})"}}));
  EXPECT_EQ(s.schema, "2");
  ASSERT_EQ(s.documents.size(), 1u);
  EXPECT_EQ(s.documents[0].json, R"({"t":1})");
  EXPECT_EQ(read_plugin_kv_rows(conn, "a"), s);  // the same rows outside a transaction of its own
}

TEST_F(KvDb, RestoreReplacesEverythingOfThePluginAndNothingElse) {
  put("quire-mark-plugin.a.settings", "1");
  put("quire-mark-plugin-host.schema.a", "1");
  put_plugin_document(conn, "a", "notes", "n1", "{}", std::nullopt, std::nullopt);
  const PluginDataSnapshot taken = snapshot_plugin_kv(conn, "a");
  put("quire-mark-plugin.a.added", "2");
  put("quire-mark-plugin.a-b.settings", "keep");
  put_plugin_document(conn, "a", "other", "n2", "{}", std::nullopt, std::nullopt);
  restore_plugin_kv_snapshot(conn, "a", taken);
  EXPECT_EQ(snapshot_plugin_kv(conn, "a"), taken);
  EXPECT_EQ(all_rows(), "quire-mark-plugin-host.schema.a=1;quire-mark-plugin.a-b.settings=keep;quire-mark-plugin.a.settings=1;");
  // Inserted rows carry the restore's time; rows of other keys keep theirs.
  EXPECT_EQ(count("SELECT COUNT(*) FROM app_kv WHERE updated_at = '2000-01-01'"), 1);

  // A null schema removes the row and none is written.
  PluginDataSnapshot no_schema = taken;
  no_schema.schema.reset();
  no_schema.kv = {{"k", "[1]"}};
  restore_plugin_kv_snapshot(conn, "a", no_schema);
  EXPECT_EQ(all_rows(), "quire-mark-plugin.a-b.settings=keep;quire-mark-plugin.a.k=[1];");
}

TEST_F(KvDb, RefusalsChangeNothing) {
  put("quire-mark-plugin.b.settings", "1");
  const CommandError owner("plugin/invalid-argument", "invalid plugin data owner");
  const PluginDataSnapshot of_a{"a", {{"x", "1"}}, {}, std::nullopt};
  for (const std::string& id : std::vector<std::string>{"", "-a", "Abc", std::string(65, 'a'), "a.b"}) {
    EXPECT_EQ(error_of([&] { plugin_kv_keys(id); }), owner) << id;
    EXPECT_EQ(error_of([&] { read_plugin_kv_rows(conn, id); }), owner) << id;
    EXPECT_EQ(error_of([&] { snapshot_plugin_kv(conn, id); }), owner) << id;
    PluginDataSnapshot same = of_a;
    same.plugin_id = id;
    EXPECT_EQ(error_of([&] { restore_plugin_kv_snapshot(conn, id, same); }), owner) << id;
  }
  EXPECT_EQ(plugin_kv_keys(std::string(64, 'a')).schema_key, "quire-mark-plugin-host.schema." + std::string(64, 'a'));
  EXPECT_EQ(error_of([&] { restore_plugin_kv_snapshot(conn, "b", of_a); }),
            CommandError("plugin/invalid-argument", "rollback baseline belongs to another plugin"));
  // Two documents with one collection and id: SQLite's uniqueness error, and the kv rows are back.
  PluginDataSnapshot twice{"b", {{"new", "1"}}, {}, std::nullopt};
  twice.documents = {{"c", "i", "{}", std::nullopt, std::nullopt, "t"}, {"c", "i", "{}", std::nullopt, std::nullopt, "t"}};
  EXPECT_EQ(error_of([&] { restore_plugin_kv_snapshot(conn, "b", twice); }).code, "db/error");
  EXPECT_EQ(all_rows(), "quire-mark-plugin.b.settings=1;");
  EXPECT_FALSE(conn.in_transaction());
}

}  // namespace
}  // namespace qm::plugin_data
