// Every folder the program makes is its owner's alone (0700), whatever the umask: `quiremark --headless` run
// under umask 000 on a tree of its own makes its data, log and cache roots, the blob folder, the import
// cache, the plugin folders with a staged candidate, the shipped plugins' folder, the web image folder,
// the start-at-login folder ($XDG_CONFIG_HOME/autostart) and the registry's folder, and then every folder
// of the tree is walked: none may be open to the group or to others.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "support/folder_modes.h"
#include "support/headless_peer.h"
#include "support/plugin_trees.h"
#include "support/zip_writer.h"

namespace qm::app {
namespace {

namespace fs = std::filesystem;
using Json = nlohmann::json;
using shell::testing::ok_reply;
using testing_support::ScopedUmask;
using testing_support::TempDir;

const std::string kManifest = testing_support::installable_plugin_manifest("reader");
constexpr const char* kUpdate = "0b8f1a52-6a34-4d7e-9c1b-2f3e4d5a6b71";

TEST(PrivateFolders, EveryFolderTheProgramMakesIsItsOwnersAloneUnderUmaskZero) {
  TempDir inputs;  // the test's own files, outside the program's tree
  const fs::path book = inputs.path() / "book.txt";
  { std::ofstream(book) << "a short book"; }
  const fs::path zip = inputs.path() / "plugin.zip";
  testing_support::write_zip(zip, {{"writer/manifest.json", testing_support::installable_plugin_manifest("writer")},
                                   {"writer/lib/main.js", "main"}});
  TempDir root;  // the program's tree: the XDG roots below it are the program's to make
  {
    const ScopedUmask open_umask(0);
    shell::testing::HeadlessPeer host(root.path());
    EXPECT_EQ(host.call("set_kv", {{"key", "quire-mark-general-settings"},
                                   {"value", R"({"launchAtStartup":true,"fileAssociations":true})"}}),
              ok_reply(nullptr));
    EXPECT_TRUE(host.call("library_stage_import",
                          {{"request",
                            {{"bookId", "b1"}, {"format", "txt"}, {"source", {{"kind", "path"}, {"path", book.string()}}}}}})
                    .contains("ok"));
    const Json opened = host.call("resource_open_file", {{"path", book.string()}});
    ASSERT_TRUE(opened.contains("ok")) << opened.dump();
    EXPECT_TRUE(host.call("library_stage_import",
                          {{"request",
                            {{"bookId", "b2"}, {"format", "txt"}, {"source", {{"kind", "resource"}, {"id", opened["ok"]["id"]}}}}}})
                    .contains("ok"));
    const Json staged = host.call(
        "plugins_stage_files", {{"id", "reader"},
                                {"files", Json::array({{{"path", "manifest.json"}, {"content", kManifest}},
                                                       {{"path", "lib/main.js"}, {"content", "main"}}})}});
    ASSERT_TRUE(staged.contains("ok")) << staged.dump();
    const std::string token = staged["ok"]["token"];
    // The commit installs the candidate's tree once its update is prepared.
    shell::testing::open_peer_database(root.path())
        .exec("INSERT INTO plugin_update_journal (update_id,plugin_id,candidate_token,had_previous,baseline_json,phase) "
              "VALUES ('" + std::string(kUpdate) + "','reader','" + token +
              R"(',0,'{"pluginId":"reader","kv":{},"documents":[],"schema":null}','prepared'))");
    EXPECT_TRUE(host.call("plugins_commit_candidate", {{"token", token}, {"updateId", kUpdate}}).contains("ok"));
    EXPECT_TRUE(host.call("plugins_stage_zip", {{"zipPath", zip.string()}}).contains("ok"));
    EXPECT_EQ(host.call_raw("web_image_cache_put", {{"x-image-key", std::string(64, 'e')}, {"x-image-mime", "image/png"}},
                            {1, 2}),
              ok_reply(nullptr));
    EXPECT_EQ(host.request({{"uri", "qmplugin://localhost/dictionary/main.js"}}).at("response").at("status"), 200);
    EXPECT_EQ(host.end_input_and_wait(), 0);
  }

  const fs::path data = shell::testing::peer_data_dir(root.path());
  for (const fs::path& made : {data / "blobs", data / "book-imports", data / "plugins" / ".candidates",
                               data / "plugins" / "reader" / "lib", data / "bundled-plugins", data / "web-images",
                               root.path() / "config" / "autostart", root.path() / "state"}) {
    EXPECT_TRUE(fs::is_directory(made)) << made << " was not made: the test no longer reaches it";
  }
  EXPECT_EQ(testing_support::folders_open_to_others(root.path()), std::vector<std::string>{});
}

}  // namespace
}  // namespace qm::app
