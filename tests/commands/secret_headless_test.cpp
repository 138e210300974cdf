// The secret store and the restored-credential commands through `quiremark --headless` on a real data
// folder: sealed values as they are stored in app_kv, damaged stored values, the key file, the roam
// rules of the publication queue, the literal prefix listing and the publication of a queued AI API key
// under the sync master key.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <fstream>
#include <string>

#include <nlohmann/json.hpp>

#include "core/base64.h"
#include "support/headless_peer.h"
#include "support/shell_test_support.h"

namespace qm::commands {
namespace {

using Json = nlohmann::json;

using shell::testing::error_reply;
using shell::testing::ok_reply;

struct SecretHeadless : shell::testing::HeadlessPeerTest {

  std::string stored(const std::string& name) {
    return host.call("get_kv", {{"key", "quire-mark-secret:" + name}}).at("ok").get<std::string>();
  }
  void store_raw(const std::string& name, const std::string& sealed) {
    ASSERT_EQ(host.call("set_kv", {{"key", "quire-mark-secret:" + name}, {"value", sealed}}), ok_reply(nullptr));
  }
  static std::string sealed_of_size(std::size_t n) { return base64_encode(std::vector<std::uint8_t>(n, 7)); }
  Json event(const std::string& id, const std::string& slot, std::int64_t wall_ms, const std::string& device) {
    return Json{{"id", id},
                {"type", "preference.changed"},
                {"hlc", {{"wallMs", wall_ms}, {"counter", 0}, {"deviceId", device}}},
                {"aggregateType", "preference"},
                {"aggregateId", "secret:" + slot},
                {"origin", "system"},
                {"createdAt", "2026-01-01T00:00:00.000Z"},
                {"payload", {{"key", "secret:" + slot}}}};
  }
};

TEST_F(SecretHeadless, SealedValuesAndTheKeyFile) {
  // Damaged stored values, before any key exists: the Base64 check comes before the key file.
  const struct {
    const char* rule;
    std::string stored;
    Json reply;
  } damaged[] = {
      {"not Base64", "not base64!", error_reply("internal", "stored secret is not valid base64")},
      {"missing padding", "AAAAAAAAAAAAAAA", error_reply("internal", "stored secret is not valid base64")},
      {"URL-safe letters", "-_-_-_-_-_-_-_-_", error_reply("internal", "stored secret is not valid base64")},
      {"11 bytes", sealed_of_size(11), error_reply("internal", "stored secret is truncated")},
  };
  for (const auto& c : damaged) {
    store_raw("damaged", c.stored);
    EXPECT_EQ(host.call("secret_get", {{"key", "damaged"}}), c.reply) << c.rule;
  }
  EXPECT_FALSE(std::filesystem::exists(data_dir() / "secret.key"));
  EXPECT_EQ(host.call("secret_get", {{"key", "never-written"}}), ok_reply(nullptr));
  EXPECT_FALSE(std::filesystem::exists(data_dir() / "secret.key"));

  // A "key.tmp" left by a failed attempt (read-only, so it could not be reopened for writing) does not
  // stop the next creation.
  std::ofstream(data_dir() / "key.tmp") << "leftover";
  std::filesystem::permissions(data_dir() / "key.tmp", std::filesystem::perms::owner_read);
  for (std::size_t n : {12, 27}) {
    store_raw("damaged", sealed_of_size(n));
    EXPECT_EQ(host.call("secret_get", {{"key", "damaged"}}),
              error_reply("secrets/unavailable", "failed to decrypt secret (wrong or missing key file)"))
        << n;
  }
  struct stat st{};
  ASSERT_EQ(::stat((data_dir() / "secret.key").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  EXPECT_EQ(st.st_size, 32);
  EXPECT_FALSE(std::filesystem::exists(data_dir() / "key.tmp"));

  // The empty text seals to 28 bytes; two sealings of one text differ and both open.
  ASSERT_EQ(host.call("secret_set", {{"key", "empty"}, {"value", ""}}), ok_reply(nullptr));
  EXPECT_EQ(stored("empty").size(), 40u);
  EXPECT_EQ(host.call("secret_get", {{"key", "empty"}}), ok_reply(""));
  ASSERT_EQ(host.call("secret_set", {{"key", "a"}, {"value", "same text"}}), ok_reply(nullptr));
  const std::string first = stored("a");
  ASSERT_EQ(host.call("secret_set", {{"key", "b"}, {"value", "same text"}}), ok_reply(nullptr));
  EXPECT_NE(stored("b"), first);
  EXPECT_EQ(host.call("secret_get", {{"key", "a"}}), ok_reply("same text"));
  EXPECT_EQ(host.call("secret_get", {{"key", "b"}}), ok_reply("same text"));

  // A changed tag byte, stored again as canonical Base64.
  auto bytes = base64_decode(first).value();
  bytes.back() ^= 1;
  store_raw("a", base64_encode(bytes));
  EXPECT_EQ(host.call("secret_get", {{"key", "a"}}),
            error_reply("secrets/unavailable", "failed to decrypt secret (wrong or missing key file)"));

  // Only the main window reaches the store.
  EXPECT_EQ(host.request({{"cmd", "secret_get"}, {"args", {{"key", "b"}}}, {"window", "settings"}}),
            error_reply("local-api/forbidden", "Main window required"));
  EXPECT_EQ(host.call("secret_delete", {{"key", "b"}}), ok_reply(nullptr));
  EXPECT_EQ(host.call("secret_get", {{"key", "b"}}), ok_reply(nullptr));
}

TEST_F(SecretHeadless, RoamListingAndPublication) {
  const std::string long_name = "ai-api-key." + std::string(4096, 'n');  // 4,107 bytes
  ASSERT_EQ(long_name.size(), 4107u);
  EXPECT_EQ(host.call("secret_set", {{"key", "ai-api-key.x"}, {"value", "sk-x"}}), ok_reply(nullptr));
  EXPECT_EQ(host.call("restored_credentials_pending"), ok_reply({"ai-api-key.x"}));
  EXPECT_EQ(host.call("secret_set", {{"key", "ai-api-key.x"}, {"value", "other"}, {"roam", false}}),
            error_reply("ui/superseded", "Credential has a pending local publication"));
  EXPECT_EQ(host.call("secret_set", {{"key", long_name}, {"value", "v"}, {"roam", true}}),
            error_reply("backup/incomplete", "invalid restored credential publication"));
  EXPECT_EQ(host.call("secret_set", {{"key", long_name}, {"value", "v"}, {"roam", false}}), ok_reply(nullptr));
  EXPECT_EQ(host.call("secret_set", {{"key", "ai-api-key.y"}, {"value", "sk-y"}, {"roam", nullptr}}), ok_reply(nullptr));
  EXPECT_EQ(host.call("secret_set", {{"key", "ai-api-keyZ"}, {"value", "z"}, {"roam", false}}), ok_reply(nullptr));
  EXPECT_EQ(host.call("secret_set", {{"key", "aiXapi-key"}, {"value", "w"}}), ok_reply(nullptr));
  EXPECT_EQ(host.call("secret_set", {{"key", "sync.master-key"}, {"value", "not yet"}, {"roam", false}}), ok_reply(nullptr));
  EXPECT_EQ(host.call("secret_delete", {{"key", "sync.master-key"}, {"roam", false}}), ok_reply(nullptr));

  EXPECT_EQ(host.call("secret_keys", {{"prefix", "ai-api-key"}}),
            ok_reply({"ai-api-key." + std::string(4096, 'n'), "ai-api-key.x", "ai-api-key.y", "ai-api-keyZ"}));
  EXPECT_EQ(host.call("secret_keys", {{"prefix", "AI-API-KEY"}}), ok_reply(Json::array()));
  EXPECT_EQ(host.call("secret_keys", {{"prefix", "ai_api"}}), ok_reply(Json::array()));
  EXPECT_EQ(host.call("secret_keys", {{"prefix", "ai%"}}), ok_reply(Json::array()));
  EXPECT_EQ(host.call("secret_keys", {{"prefix", ""}}).at("ok").size(), 5u);

  const std::string device = host.call("local_device_get").at("ok").at("deviceId").get<std::string>();
  // Without a master key nothing is published and nothing changes.
  EXPECT_EQ(host.call("restored_credentials_publish", {{"events", {event("e1", "ai-api-key.x", 2000, device)}}}),
            ok_reply({{"events", Json::array()}, {"sources", Json::object()}, {"awaitingConnection", true}}));
  EXPECT_EQ(host.call("restored_credentials_pending"), ok_reply({"ai-api-key.x", "ai-api-key.y"}));

  const std::string master = base64_encode(std::vector<std::uint8_t>(32, 0x42));
  ASSERT_EQ(host.call("secret_set", {{"key", "sync.master-key"}, {"value", master}, {"roam", false}}), ok_reply(nullptr));
  EXPECT_EQ(host.call("restored_credentials_publish",
                      {{"events", {event("e1", "ai-api-key.x", 2000, device), event("e2", "ai-api-key.x", 2001, device)}}}),
            error_reply("backup/incomplete", "invalid restored credential publication"));

  const Json published =
      host.call("restored_credentials_publish", {{"events", {event("e1", "ai-api-key.x", 2000, device)}}});
  ASSERT_TRUE(published.contains("ok")) << published.dump();
  EXPECT_EQ(published["ok"]["awaitingConnection"], false);
  ASSERT_EQ(published["ok"]["events"].size(), 1u);
  const Json& payload = published["ok"]["events"][0]["payload"];
  EXPECT_EQ(payload["key"], "secret:ai-api-key.x");
  const auto envelope = base64_decode(payload["value"]["sealed"].get<std::string>()).value();
  EXPECT_EQ(envelope.size(), std::string("sk-x").size() + 41);
  EXPECT_EQ(envelope[0], 1);
  EXPECT_EQ(host.call("restored_credentials_pending"), ok_reply({"ai-api-key.y"}));
  EXPECT_EQ(host.call("secret_set", {{"key", "ai-api-key.x"}, {"value", "local"}, {"roam", false}}), ok_reply(nullptr));

  // A stamp that does not follow the log.
  EXPECT_EQ(host.call("restored_credentials_publish", {{"events", {event("e3", "ai-api-key.y", 1000, device)}}}),
            error_reply("backup/changed", "credential publication clock must follow the current log and checkpoint"));
  EXPECT_EQ(host.call("restored_credentials_pending"), ok_reply({"ai-api-key.y"}));

  // Queue the current keys again: those with a roaming copy are skipped when asked, and the stored key
  // whose name no slot can hold is left out without keeping the others back.
  EXPECT_EQ(host.call("restored_credentials_enqueue_current", {{"onlyUnpublished", true}}), ok_reply(nullptr));
  EXPECT_EQ(host.call("restored_credentials_pending"), ok_reply({"ai-api-key.y", "ai-api-keyZ"}));
  EXPECT_EQ(host.call("secret_delete", {{"key", long_name}, {"roam", false}}), ok_reply(nullptr));
  EXPECT_EQ(host.call("restored_credentials_enqueue_current", {{"onlyUnpublished", true}}), ok_reply(nullptr));
  EXPECT_EQ(host.call("restored_credentials_pending"), ok_reply({"ai-api-key.y", "ai-api-keyZ"}));
  EXPECT_EQ(host.call("restored_credentials_enqueue_current", {{"onlyUnpublished", false}}), ok_reply(nullptr));
  EXPECT_EQ(host.call("restored_credentials_pending"), ok_reply({"ai-api-key.x", "ai-api-key.y", "ai-api-keyZ"}));
}

}  // namespace
}  // namespace qm::commands
