// The plugin asset commands through `quiremark --headless`: an asset stored from an uploaded resource and
// opened again as a resource, listed by pages, described by its policy and deleted; a busy namespace; the
// whole-blob commands refusing private asset keys; and the recovery of a start after a run that did not
// end settled removing an owner's leftover temporary file.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <filesystem>
#include <fstream>
#include <string>

#include "core/sha256.h"
#include "support/headless_peer.h"
#include "support/test_support.h"

namespace qm::commands {
namespace {

using Json = nlohmann::json;
using shell::testing::error_reply;
using shell::testing::ok_reply;
using shell::testing::rejected_reply;
using Bytes = std::vector<std::uint8_t>;

using testing_support::bytes_of;

// Each test drives one `host` peer: content goes in as an uploaded resource, is sealed, and is
// then stored under a plugin id and key. The fixture holds these upload and store steps. Most
// tests compare whole JSON replies, so an added or renamed reply member fails them. State that no
// command here sets up, such as sixty ready records or a journalled update, is written into the
// database after a first command has been answered. The start-up test stands outside the fixture
// because its files must exist before the program runs.
struct PluginAssetHeadless : shell::testing::HeadlessPeerTest {
  // A sealed resource holding `text`, or an unsealed one.
  std::string upload(std::string_view text, bool seal = true) {
    // If the create fails there is no string under `ok`, and the conversion to std::string throws,
    // which ends the test at once instead of uploading to an empty id.
    const std::string id = host.call("resource_create")["ok"]["id"];
    // The whole text goes in one append at offset 0. Its reply is not looked at here; a failed
    // append shows later, when the stored size or the bytes read back differ.
    host.call_raw("resource_append", {{"x-resource-id", id}, {"x-resource-offset", "0"}}, bytes_of(text));
    if (seal) host.call("resource_commit", {{"id", id}});
    return id;
  }
  // The default revision is sent as an explicit null, which is how a key that does not exist yet
  // is stored. Each call uploads and seals its own resource while the arguments are built, so that
  // is finished before the store is sent. The reply is returned unchecked because some callers
  // expect an error.
  Json store(std::string_view key, std::string_view text, Json revision = nullptr) {
    return host.call("resource_store_plugin_asset", {{"pluginId", "hello"}, {"key", key}, {"expectedRevision", revision},
                                                     {"id", upload(text)}, {"name", "n.txt"}, {"mimeType", "text/plain"}});
  }
};

TEST_F(PluginAssetHeadless, StoreOpenListPolicyAndDelete) {
  // Refusing the unsealed resource must also leave no record under "k": the policy further down
  // counts one asset, the one stored next.
  EXPECT_EQ(host.call("resource_store_plugin_asset", {{"pluginId", "hello"}, {"key", "k"}, {"expectedRevision", nullptr},
                                                      {"id", upload("x", false)}, {"name", "n"}, {"mimeType", "a/b"}}),
            error_reply("ui/invalid-target", "Seal the resource before importing"));

  const std::string uploaded = upload("asset bytes");
  // `expectedRevision` is left out here, where store() sends null; for a new key both are
  // accepted.
  const Json stored = host.call("resource_store_plugin_asset",
                                {{"pluginId", "hello"}, {"key", "k"}, {"id", uploaded}, {"name", "n.txt"},
                                 {"mimeType", "text/plain"}});
  ASSERT_TRUE(stored.contains("ok")) << stored.dump();
  // The uploaded resource stays readable after the store.
  EXPECT_EQ(shell::testing::ok_bytes(host.call("resource_read", {{"id", uploaded}, {"offset", 0}, {"length", 64}})),
            bytes_of("asset bytes"));
  const Json asset = stored["ok"]["asset"];
  // Revision and time differ between runs, so they are copied from the reply itself. The
  // comparison still fixes the set of members and the other values; size 11 is the length of
  // "asset bytes" (5 + 1 + 5).
  EXPECT_EQ(stored, ok_reply({{"asset", {{"key", "k"}, {"revision", asset["revision"]}, {"name", "n.txt"},
                                         {"mimeType", "text/plain"}, {"size", 11}, {"updatedAt", asset["updatedAt"]}}},
                              {"cleanupPending", false}}));
  EXPECT_EQ(host.call("plugin_asset_get", {{"pluginId", "hello"}, {"key", "k"}}), ok_reply(asset));
  // An absent key is an ok reply holding null, not an error.
  EXPECT_EQ(host.call("plugin_asset_get", {{"pluginId", "hello"}, {"key", "none"}}), ok_reply(nullptr));

  const Json opened = host.call("resource_open_plugin_asset",
                                {{"pluginId", "hello"}, {"key", "k"}, {"expectedRevision", asset["revision"]}});
  ASSERT_TRUE(opened.contains("ok")) << opened.dump();
  EXPECT_EQ(opened, ok_reply({{"id", opened["ok"]["id"]}, {"size", 11}, {"name", "n.txt"}, {"mimeType", "text/plain"}}));
  EXPECT_EQ(shell::testing::ok_bytes(host.call("resource_read", {{"id", opened["ok"]["id"]}, {"offset", 0}, {"length", 64}})),
            bytes_of("asset bytes"));
  // "old" is not the stored revision, so the open is refused although the key exists.
  EXPECT_EQ(host.call("resource_open_plugin_asset", {{"pluginId", "hello"}, {"key", "k"}, {"expectedRevision", "old"}}),
            error_reply("plugin/asset-conflict", "Asset changed; reread before modifying or opening it"));

  // Usage counts the one stored asset with its 11 bytes. The limits are plain byte counts:
  // 67108864 is 64 MiB, and 536870912 is eight times that.
  EXPECT_EQ(host.call("plugin_asset_policy", {{"pluginId", "hello"}}),
            ok_reply({{"storage", "local"}, {"backup", "complete"}, {"uninstall", "delete"}, {"maxAssets", 256},
                      {"maxBytes", 536870912}, {"maxAssetBytes", 67108864}, {"usedAssets", 1}, {"usedBytes", 11}}));
  EXPECT_EQ(host.call("plugin_asset_policy", {{"pluginId", "other"}})["ok"]["usedAssets"], 0);

  // Unlike the store, a delete must name a revision. The error is a plain string, as for rejected
  // arguments, and the asset is still there for the next call to delete.
  EXPECT_TRUE(host.call("plugin_asset_delete", {{"pluginId", "hello"}, {"key", "k"}})["error"].is_string());
  EXPECT_EQ(host.call("plugin_asset_delete", {{"pluginId", "hello"}, {"key", "k"}, {"expectedRevision", asset["revision"]}}),
            ok_reply({{"deleted", true}, {"cleanupPending", false}}));
  // The file goes once the delete is on disk: at the latest as the program ends.
  EXPECT_EQ(host.end_input_and_wait(), 0);
  // Checked only after the program has exited, since the file may outlive the delete's reply. An
  // empty directory also shows that the store left no temporary file.
  EXPECT_TRUE(std::filesystem::is_empty(data_dir() / "blobs"));
}

TEST_F(PluginAssetHeadless, ListPages) {
  // The first answer comes after start-up has made the database.
  EXPECT_EQ(host.call("plugin_asset_list", {{"pluginId", "hello"}}), ok_reply({{"items", Json::array()}, {"nextAfter", nullptr}}));
  {
    auto conn = open_database();
    for (int i = 0; i < 60; ++i) {
      // Two digits with a leading zero make text order equal number order: without it "k10" would
      // sort before "k2". Three characters and the terminator fit in the buffer.
      char key[8];
      std::snprintf(key, sizeof key, "k%02d", i);
      conn.exec(std::string("INSERT INTO plugin_documents (plugin_id, collection, id, json, updated_at) VALUES "
                            "('hello', '_host_assets', '") + key + "', '{\"name\":\"n\",\"mimeType\":\"a/b\",\"size\":1,"
                            "\"sha256\":\"" + sha256_hex("x") + "\"}', 'now')");
    }
    // This record keeps its metadata as an array in the order name, type, size, hash. It has to be
    // listed like the object form, which makes 61 records in all.
    conn.exec("INSERT INTO plugin_documents (plugin_id, collection, id, json, updated_at) VALUES "
              "('hello', '_host_assets', 'Z', '[\"n\",\"a/b\",1,\"" + sha256_hex("x") + "\"]', 'now')");
  }
  const auto list = [&](Json args) {
    args["pluginId"] = "hello";
    return host.call("plugin_asset_list", args);
  };
  const Json first = list(Json::object());
  ASSERT_TRUE(first.contains("ok")) << first.dump();
  // With no limit given a page holds 50 records: "Z" and then "k00" to "k48", which is why the
  // next page starts after "k48".
  EXPECT_EQ(first["ok"]["items"].size(), 50u);
  EXPECT_EQ(first["ok"]["items"][0]["key"], "Z");  // upper case sorts first
  EXPECT_EQ(first["ok"]["nextAfter"], "k48");
  // Exactly 11 records, "k49" to "k59", are left. A full page with nothing behind it must answer
  // null, so a page's size alone does not tell whether more follows.
  const Json rest = list({{"after", "k48"}, {"limit", 11}});
  EXPECT_EQ(rest["ok"]["items"].size(), 11u);
  EXPECT_EQ(rest["ok"]["items"][0]["key"], "k49");
  EXPECT_EQ(rest["ok"]["nextAfter"], nullptr);
  // One less than what is left: the page ends at "k58" and "k59" remains, so a cursor is given.
  EXPECT_EQ(list({{"after", "k48"}, {"limit", 10}})["ok"]["nextAfter"], "k58");
  EXPECT_EQ(list({{"limit", 100}})["ok"]["items"].size(), 61u);
  for (const int limit : {0, 101})
    EXPECT_EQ(list({{"limit", limit}}),
              error_reply("plugin/invalid-argument", "Asset page limit must be 1..100"));
  EXPECT_EQ(host.call("plugin_asset_list", {{"pluginId", "-x"}}),
            error_reply("plugin/invalid-argument", "Invalid asset owner"));
}

TEST_F(PluginAssetHeadless, BusyNamespaceAndPrivateBlobKeys) {
  const Json stored = store("k", "bytes");
  exec("INSERT INTO plugin_update_journal (update_id, plugin_id, baseline_json, phase) VALUES "
       "('u', 'hello', '{}', 'prepared')");
  const Json busy = error_reply("plugin/data-busy", "Asset namespace is undergoing an update");
  EXPECT_EQ(store("k2", "more"), busy);
  // The revision is the right one, so the refusal can only come from the journalled update.
  EXPECT_EQ(host.call("plugin_asset_delete",
                      {{"pluginId", "hello"}, {"key", "k"}, {"expectedRevision", stored["ok"]["asset"]["revision"]}}),
            busy);

  // The blob key is built from the owner and the hash of the content, not from the asset key "k".
  // The read at the end succeeds with it, so the refusals before it are not due to a key that
  // names nothing.
  const std::string key = "pluginasset:hello:" + sha256_hex("bytes");
  const Json refused = error_reply("internal", "Invalid managed blob path for " + key);
  EXPECT_EQ(host.call("delete_blob", {{"key", key}}), refused);
  EXPECT_EQ(host.call("blob_write_open", {{"key", key}}), refused);
  EXPECT_EQ(host.call_raw("put_blob", {{"x-blob-key", key}}, bytes_of("evil")), refused);
  // Reading by the same key stays allowed, and the content is still the stored one after the
  // refused put.
  EXPECT_EQ(shell::testing::ok_bytes(host.call("get_blob", {{"key", key}})), bytes_of("bytes"));
}

TEST(PluginAssetStartup, RecoveryRemovesAnOwnersTemporaryFile) {
  shell::testing::TempDir root;
  const auto blobs = shell::testing::peer_data_dir(root.path()) / "blobs";
  std::filesystem::create_directories(blobs);
  // Each stream is a temporary, so the file is written and closed by the end of its statement. The
  // number in each name matches the length of the id after it, and one id is a prefix of the
  // other.
  std::ofstream(blobs / ".pluginasset-5-hello-abcdef") << "partial";
  std::ofstream(blobs / ".pluginasset-4-hell-abcdef") << "partial";
  {
    shell::testing::HeadlessPeer host(root.path());
    EXPECT_EQ(host.call("plugin_asset_policy", {{"pluginId", "hello"}})["ok"]["usedAssets"], 0);
    // No run before this one ended settled: the recovery of what it may have left runs beside the
    // commands, and says so in the log when it is done.
    EXPECT_TRUE(testing_support::eventually([&] {
      // The log is opened anew on every try to see what was added since. While it does not exist
      // yet the text is empty and the wait goes on.
      std::ifstream log(shell::testing::program_log_file(root.path()));
      const std::string text((std::istreambuf_iterator<char>(log)), std::istreambuf_iterator<char>());
      return text.find("what the last run left of the blob store is settled") != std::string::npos;
    }));
  }
  EXPECT_FALSE(std::filesystem::exists(blobs / ".pluginasset-5-hello-abcdef"));
  EXPECT_FALSE(std::filesystem::exists(blobs / ".pluginasset-4-hell-abcdef"));
}

}  // namespace
}  // namespace qm::commands
