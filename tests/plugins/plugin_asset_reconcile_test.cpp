// Reconciliation of an owner's asset blobs with its metadata, and the start-up recovery, over a real
// database and a real "blobs" folder: the owner's temporary files go, and its content files whose rows
// are marked deleted once the marks are on disk; everything else stays; a registry row that names a foreign file or an update in progress stops it before anything
// is removed; recovery finds the owners from the folder's names and visits each once, in byte order.
#include "plugins/plugin_asset_reconcile.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "blobs/blob_store.h"
#include "plugins/plugin_asset_namespace.h"
#include "support/log_capture.h"
#include "support/plugin_asset_test_support.h"

namespace qm::plugins {
namespace {

namespace fs = std::filesystem;
using testing::AssetDb;
using testing_support::error_of;
using testing_support::LogCapture;

TEST(PluginAssetRecovery, OwnerOfAFileName) {
  const struct {
    std::string name;
    std::optional<std::string> owner;
  } cases[] = {
      {"pluginasset%3Ahello%3Aabc", "hello"},
      {"pluginasset%3Ahello", std::nullopt},
      {"pluginasset%3A%3Ax", std::nullopt},
      {"pluginasset%3AHello%3Ax", std::nullopt},
      {".pluginasset-5-hello-x1y2z3", "hello"},
      {".pluginasset-+5-hello-x", "hello"},
      {".pluginasset-9-hello-x", std::nullopt},
      {".pluginasset-4-hello-x", std::nullopt},
      {".pluginasset--hello-x", std::nullopt},
      {".pluginasset-+-hello-x", std::nullopt},
      {".pluginasset-99999999999999999999999-a-x", std::nullopt},
      {".pluginasset-1-a-", "a"},
      {"cover%3Abook", std::nullopt},
      {"pluginasset%3Ahello%3Aabc.tmp", "hello"},
  };
  for (const auto& c : cases) EXPECT_EQ(plugin_asset_file_owner(c.name), c.owner) << c.name;
}

TEST_F(AssetDb, ReconcileRemovesOnlyTheOwnersLeftovers) {
  store("hello", "kept", "kept bytes");
  store("b", "other", "other bytes");
  const std::string temp = ".pluginasset-5-hello-abcdef";
  write_blob_file(temp, "partial");
  // Content files whose rows are marked deleted: the one left by a delete whose file never went, and ones
  // that a database put back from an older copy holds deleted while the file is not the one the delete
  // left (stored again since, the same bytes too; other bytes); and one no row names: the only copy beside
  // a database lost or put back from an older copy, for all the start can tell.
  const struct {
    const char* content;
    const char* deleted_at;
    const char* file_holds;
    bool goes;
  } deleted_rows[] = {
      {"deleted", "strftime('%Y-%m-%dT%H:%M:%fZ','now')", "deleted", true},
      {"stored again", "'2000-01-01T00:00:00.000Z'", "stored again", false},
      {"other bytes", "strftime('%Y-%m-%dT%H:%M:%fZ','now')", "not the row's", false},
      {"undated", "'t'", "undated", false},
  };
  std::set<std::string> untouched = {content_file("hello", "kept bytes"), content_file("b", "other bytes"),
                                     content_file("hello", "unnamed"), "unrelated"};
  for (const auto& row : deleted_rows) {
    const std::string key = plugin_asset_blob_key("hello", testing::sha256_of(row.content));
    write_blob_file(content_file("hello", row.content), row.file_holds);
    blobs::register_blob_object(conn, key, "a/b", static_cast<std::int64_t>(std::string_view(row.file_holds).size()),
                                testing::sha256_of(row.content), content_file("hello", row.content));
    conn.exec("UPDATE blob_objects SET deleted_at = " + std::string(row.deleted_at) +
              ", storage_uri = NULL WHERE key = '" + key + "'");
    if (!row.goes) untouched.insert(content_file("hello", row.content));
  }
  write_blob_file(content_file("hello", "unnamed"), "unnamed");
  write_blob_file("unrelated", "u");

  // "hell" is a prefix of "hello" but not its owner: the length in the temporary name keeps them apart.
  reconcile_plugin_asset_blobs(conn, data_dir, "hell");
  EXPECT_TRUE(blob_files_on_disk().contains(temp));
  EXPECT_TRUE(blob_files().contains(content_file("hello", "deleted")));

  reconcile_plugin_asset_blobs(conn, data_dir, "hello");
  EXPECT_EQ(blob_files_on_disk(), untouched);
}

TEST_F(AssetDb, ReconcileDropsRowsNoDocumentNames) {
  store("a", "k", "named");
  // The row and file of a replaced content whose clean-up never ran.
  const std::string stale_key = plugin_asset_blob_key("a", testing::sha256_of("stale"));
  write_blob_file(content_file("a", "stale"), "stale");
  blobs::register_blob_object(conn, stale_key, "a/b", 5, testing::sha256_of("stale"), content_file("a", "stale"));
  ASSERT_EQ(live_keys("a").size(), 2u);

  reconcile_plugin_asset_blobs(conn, data_dir, "a");
  EXPECT_EQ(live_keys("a"), std::set<std::string>{plugin_asset_blob_key("a", testing::sha256_of("named"))});
  EXPECT_EQ(blob_files_on_disk(), std::set<std::string>{content_file("a", "named")});
}

TEST_F(AssetDb, ReconcileStopsAtAForeignRegistryRow) {
  store("a", "k", "bytes");
  write_blob_file(content_file("a", "orphan"), "orphan");
  conn.exec("INSERT INTO blob_objects (key, kind, byte_size, sha256, storage_uri, sync_required, created_at) "
            "VALUES ('pluginasset:a:feed', 'plugin_asset', 1, 'feed', 'blobs/elsewhere', 0, 'now')");
  const CommandError outside = asset_registry_outside_error();
  EXPECT_EQ(error_of([&] { reconcile_plugin_asset_blobs(conn, data_dir, "a"); }), outside);
  EXPECT_TRUE(blob_files().contains(content_file("a", "orphan")));
  EXPECT_EQ(live_keys("a").size(), 2u);
  // A store is refused before it writes; a delete commits and reports the clean-up as pending.
  EXPECT_EQ(error_of([&] { store("a", "new", "new bytes"); }), outside);
  EXPECT_FALSE(blob_files().contains(content_file("a", "new bytes")));
  const std::string rev = get_plugin_asset(conn, "a", "k")->revision;
  EXPECT_EQ(delete_plugin_asset(conn, data_dir, "a", "k", rev), (PluginAssetDeleted{true, true}));
  EXPECT_FALSE(get_plugin_asset(conn, "a", "k"));
}

TEST_F(AssetDb, ReconcileWithoutABlobsFolder) {
  put_asset_data("a", "k", 1);
  ASSERT_FALSE(fs::exists(blobs()));
  reconcile_plugin_asset_blobs(conn, data_dir, "a");
  LogCapture log;
  recover_plugin_assets(conn, data_dir);
  EXPECT_TRUE(log.records().empty());
}

TEST_F(AssetDb, RecoveryVisitsEachOwnerOnceAndDefersBusyOnes) {
  store("b", "k", "b bytes");
  for (const char* owner : {"b", "a", "c"}) write_blob_file(content_file(owner, std::string("orphan ") + owner), "o");
  write_blob_file(".pluginasset-1-a-zzzzzz", "t");
  write_blob_file(".pluginasset-9-hello-x", "t");  // no owner: left alone
  begin_update("b");

  LogCapture log;
  recover_plugin_assets(conn, data_dir);
  EXPECT_EQ(log.messages(kPluginAssetsLogTarget),
            std::vector<std::string>{
                "Plugin asset cleanup deferred: [plugin/data-busy] Asset namespace is undergoing an update"});
  // The temporary file of "a" goes; content no row names stays, whoever's it is.
  EXPECT_EQ(blob_files_on_disk(),
            (std::set<std::string>{".pluginasset-9-hello-x", content_file("a", "orphan a"), content_file("b", "b bytes"),
                                   content_file("b", "orphan b"), content_file("c", "orphan c")}));
  EXPECT_EQ(error_of([&] { reconcile_plugin_asset_blobs(conn, data_dir, "b"); }), asset_namespace_busy_error());
}

}  // namespace
}  // namespace qm::plugins
