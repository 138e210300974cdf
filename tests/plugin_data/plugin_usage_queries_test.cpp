// The two usage queries of a plugin's storage on a real database: which key-value rows and documents
// count, and that bytes, not characters, are summed.
#include "plugin_data/plugin_usage_queries.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "db/database.h"
#include "db/query.h"
#include "plugin_data/plugin_documents.h"
#include "support/test_support.h"

namespace qm::plugin_data {
namespace {

using qm::testing_support::TempDir;

TEST(PluginUsageQueries, CountsTheRowsOfThePluginOnly) {
  TempDir dir;
  auto opened = db::open_database(dir.path());
  sql::Connection& conn = opened.connection;
  constexpr std::string_view kPrefix = "quire-mark-plugin.a.";
  EXPECT_EQ(query_plugin_kv_usage(conn, kPrefix), (StorageUsagePart{0, 0}));
  EXPECT_EQ(query_plugin_documents_usage(conn, "a"), (StorageUsagePart{0, 0}));

  sql::Statement kv = conn.prepare("INSERT INTO app_kv (key, value_json, updated_at) VALUES (?1, ?2, 'now')");
  struct KvRow {
    const char* key;
    const char* value;  // counted when the key begins with the prefix
  };
  for (const KvRow& row : {KvRow{"quire-mark-plugin.a.settings", "\"\xC3\xA9\""},  // 4 bytes, 3 characters
                           KvRow{"quire-mark-plugin.a.", "12"},                   // the bare prefix counts
                           KvRow{"quire-mark-plugin.a-b.settings", "1000"},       // another plugin
                           KvRow{"quire-mark-plugin-host.schema.a", "1"},         // the schema row is not kv
                           KvRow{"quire-mark-plugin.ab", "1"}})
    db::execute(kv, {row.key, row.value});
  EXPECT_EQ(query_plugin_kv_usage(conn, kPrefix), (StorageUsagePart{2, 6}));

  struct Doc {
    const char* plugin;
    const char* collection;
    const char* json;  // counted for plugin a in a collection beginning with a-z or 0-9
  };
  for (const Doc& d : {Doc{"a", "words", "\"\xE2\x82\xAC\""},  // 5 bytes
                       Doc{"a", "9lists", "[]"}, Doc{"a", "_host_assets", "{\"name\":\"x\"}"},
                       Doc{"a", "_x", "{}"}, Doc{"a", "Upper", "{}"}, Doc{"b", "words", "{}"}})
    put_plugin_document(conn, d.plugin, d.collection, "id", d.json, std::nullopt, std::nullopt);
  EXPECT_EQ(query_plugin_documents_usage(conn, "a"), (StorageUsagePart{2, 7}));
}

// The document usage is answered from the partial index the database open adds (only the counted rows,
// each document's byte length beside its plugin id), not by reading every row of the plugin: the plan
// searches that index, and after every kind of write the figures equal those of the same query made to
// read the table itself.
TEST(PluginUsageQueries, TheDocumentUsageIsAnsweredFromItsIndexAsFromTheTable) {
  TempDir dir;
  auto opened = db::open_database(dir.path());
  sql::Connection& conn = opened.connection;
  sql::Statement plan = conn.prepare(std::string("EXPLAIN QUERY PLAN ") + std::string(kPluginDocumentsUsageSql));
  plan.bind(1, "a");
  ASSERT_TRUE(plan.step());
  EXPECT_EQ(plan.column_text(3), "SEARCH plugin_documents USING INDEX ix_plugin_documents_usage (plugin_id=?)");

  sql::Statement table = conn.prepare(
      "SELECT count(*), coalesce(sum(length(CAST(json AS BLOB))),0) FROM plugin_documents NOT INDEXED "
      "WHERE plugin_id=?1 AND collection GLOB '[a-z0-9]*'");
  const auto from_table = [&](std::string_view plugin) {
    return db::query_row(table, {plugin}, [](const db::Row& row) {
      return StorageUsagePart{row.count(0), row.count(1)};
    });
  };
  struct Step {
    std::string_view what;
    std::string_view sql;
  };
  const std::vector<Step> steps = {
      {"documents in collections at every edge of the first-character rule",
       "INSERT INTO plugin_documents (plugin_id, collection, id, json, updated_at) VALUES "
       "('a', 'words', '1', '{\"t\":\"\xE2\x82\xAC\"}', 'now'), ('a', 'a', '2', '[]', 'now'), "
       "('a', 'z', '3', '1', 'now'), ('a', '0', '4', '22', 'now'), ('a', '9x', '5', '333', 'now'), "
       "('a', '', '6', '{}', 'now'), ('a', '_host_assets', '7', '{}', 'now'), ('a', '`', '8', '{}', 'now'), "
       "('a', '{', '9', '{}', 'now'), ('a', '/', '10', '{}', 'now'), ('a', ':', '11', '{}', 'now'), "
       "('a', 'A', '12', '{}', 'now'), ('a', '\xC3\xA9t\xC3\xA9', '13', '{}', 'now'), "
       "('a', 'words', '14', '', 'now'), ('b', 'words', '1', '\"\"', 'now'), ('a-b', 'words', '1', '[]', 'now')"},
      {"a document grown and one shrunk",
       "UPDATE plugin_documents SET json = CASE id WHEN '1' THEN json || json ELSE '2' END WHERE id IN ('1', '4')"},
      {"a document moved into a host collection", "UPDATE plugin_documents SET collection = '_x' WHERE id = '2'"},
      {"a document moved out of one", "UPDATE plugin_documents SET collection = 'k' WHERE id = '7'"},
      {"a document moved to another plugin", "UPDATE plugin_documents SET plugin_id = 'b' WHERE id = '3'"},
      {"a document stored as bytes", "UPDATE plugin_documents SET json = X'00FF00' WHERE id = '5'"},
      {"documents deleted", "DELETE FROM plugin_documents WHERE id IN ('4', '14')"},
  };
  for (const Step& step : steps) {
    conn.exec(step.sql);
    for (std::string_view plugin : {"a", "b", "a-b", "c"})
      EXPECT_EQ(query_plugin_documents_usage(conn, plugin), from_table(plugin)) << step.what << ", plugin " << plugin;
  }
  EXPECT_EQ(query_plugin_documents_usage(conn, "a"), (StorageUsagePart{3, 27}));
}

}  // namespace
}  // namespace qm::plugin_data
