// The two usage queries of a plugin's storage on a real database: which key-value rows and documents
// count, and that bytes, not characters, are summed.
#include "plugin_data/plugin_usage_queries.h"

#include <gtest/gtest.h>

#include "db/database.h"
#include "db/query.h"
#include "plugin_data/plugin_documents.h"
#include "support/test_support.h"

namespace qm::plugin_data {
namespace {

using qm::testing_support::TempDir;

TEST(PluginUsageQueries, CountsTheRowsOfThePluginOnly) {
  TempDir dir;
  auto opened = storage::open_database(dir.path());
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
    storage::execute(kv, {row.key, row.value});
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

}  // namespace
}  // namespace qm::plugin_data
