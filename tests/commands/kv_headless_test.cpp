// The key-value and wipe commands through `quiremark --headless`: the replies on the JSON-lines
// protocol, the start-at-login registration as the running program reports it, and the files the wipe
// removes from the data directory. The folders are a temporary tree the test removes.
#include <gtest/gtest.h>

#include <fstream>

#include <nlohmann/json.hpp>

#include "support/headless_peer.h"
#include "support/shell_test_support.h"

namespace qm::commands {
namespace {

using Json = nlohmann::json;

using shell::testing::error_reply;
using shell::testing::ok_reply;

// The settings as the page stored them: the shell keeps the virtual window's placement beside them
// ("device:main-window-placement"), written whenever the window changed.
Json page_settings(Json reply) {
  if (reply.contains("ok") && reply["ok"].is_object()) reply["ok"].erase("device:main-window-placement");
  return reply;
}

TEST(KvHeadlessTest, SettingsAndWipeOverTheWire) {
  shell::testing::TempDir root;
  const auto data_dir = shell::testing::peer_data_dir(root.path());
  shell::testing::HeadlessPeer host(root.path());
  const std::string general = "quire-mark-general-settings";

  EXPECT_EQ(page_settings(host.call("load_kv_all")), ok_reply(Json::object()));
  EXPECT_EQ(host.call("get_kv", {{"key", "k"}}), ok_reply(nullptr));
  EXPECT_EQ(host.call("set_kv", {{"key", "k"}, {"value", "null"}}), ok_reply(nullptr));
  EXPECT_EQ(host.call("get_kv", {{"key", "k"}}), ok_reply("null"));
  EXPECT_EQ(host.call("set_kv_batch", {{"entries", Json::array()}}), ok_reply(nullptr));
  EXPECT_EQ(host.call("set_kv_batch", {{"entries", Json::array({Json::array({"a", "1"}), Json::array({"k", nullptr})})}}), ok_reply(nullptr));
  EXPECT_EQ(host.call("set_kv", {{"key", general}, {"value", "[]"}}),
            error_reply("plugin/invalid-argument", "General settings must be an object"));
  EXPECT_EQ(host.call("get_kv", {{"key", general}}), ok_reply(nullptr));

  EXPECT_EQ(host.call("set_kv", {{"key", general}, {"value", R"({"launchAtStartup":true})"}}), ok_reply(nullptr));
  EXPECT_EQ(host.call("desktop_startup_enabled"), ok_reply(true));
  EXPECT_EQ(host.call("delete_kv", {{"key", general}}), ok_reply(nullptr));
  EXPECT_EQ(host.call("desktop_startup_enabled"), ok_reply(false));
  EXPECT_EQ(host.call("delete_kv", {{"key", "missing"}}), ok_reply(nullptr));

  EXPECT_EQ(host.call("replace_kv_prefix", {{"prefix", "quire-mark-"},
                                            {"entries", {{"general-settings", R"({"launchAtStartup":true})"}}}}),
            ok_reply(nullptr));
  EXPECT_EQ(host.call("desktop_startup_enabled"), ok_reply(true));
  EXPECT_EQ(page_settings(host.call("load_kv_all")), ok_reply({{"a", "1"}, {general, R"({"launchAtStartup":true})"}}));
  EXPECT_EQ(host.call("set_kv", {{"key", "k"}, {"value", 5}}),
            shell::testing::rejected_reply("invalid args `value` for command `set_kv`: invalid type: integer `5`, expected a string"));

  // The wipe, with launch at login on and files beside the database.
  std::filesystem::create_directories(data_dir / "blobs");
  std::ofstream(data_dir / "blobs" / "cover%3Ab1") << "png";
  std::ofstream(data_dir / "secret.key") << "key";
  const Json device = host.call("local_device_get");
  EXPECT_EQ(host.call("wipe_all_data"), ok_reply(nullptr));
  EXPECT_EQ(host.call("desktop_startup_enabled"), ok_reply(false));
  EXPECT_EQ(page_settings(host.call("load_kv_all")), ok_reply({{"quire-mark-migrated-memories-v1", "1"},
                                          {"quire-mark-migrated-v1", "1"},
                                          {"quire-mark-wipe-webview-pending", "1"}}));
  EXPECT_NE(host.call("local_device_get").at("ok").at("deviceId"), device.at("ok").at("deviceId"));
  EXPECT_FALSE(std::filesystem::exists(data_dir / "blobs"));
  EXPECT_FALSE(std::filesystem::exists(data_dir / "secret.key"));
  EXPECT_TRUE(std::filesystem::exists(data_dir / "quire-mark.db"));

  // The empty prefix removes every row.
  EXPECT_EQ(host.call("replace_kv_prefix", {{"prefix", ""}, {"entries", Json::object()}}), ok_reply(nullptr));
  EXPECT_EQ(page_settings(host.call("load_kv_all")), ok_reply(Json::object()));
}

}  // namespace
}  // namespace qm::commands
