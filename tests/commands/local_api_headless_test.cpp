// The local API commands through `quiremark --headless` on a new installation: the program registers its
// state, answers the status with the identifier's port, refuses a start before the page attached, other
// windows and the token while disabled, and keeps an attached session without starting anything.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "support/headless_peer.h"

namespace qm::commands {
namespace {

using Json = nlohmann::json;
using shell::testing::error_reply;
using shell::testing::ok_reply;

struct LocalApiHeadless : shell::testing::HeadlessPeerTest {};

TEST_F(LocalApiHeadless, NewInstallation) {
  const Json disabled = {{"enabled", false}, {"running", false}, {"baseUrl", "http://127.0.0.1:19280"}, {"errorCode", nullptr}};
  EXPECT_EQ(host.call("local_api_status"), ok_reply(disabled));
  EXPECT_EQ(host.call("local_api_set_enabled", {{"enabled", true}}),
            error_reply("local-api/unavailable", "Domain bridge is not ready"));
  Json failed = disabled;
  failed["errorCode"] = "local-api/unavailable";
  EXPECT_EQ(host.call("local_api_status"), ok_reply(failed));
  EXPECT_EQ(host.call("local_api_token"), error_reply("local-api/unavailable", "Local API is disabled"));
  EXPECT_EQ(host.request({{"cmd", "local_api_status"}, {"args", Json::object()}, {"window", "reader"}}),
            error_reply("local-api/forbidden", "Main window required"));
  EXPECT_EQ(host.call("get_kv", {{"key", "quire-mark-secret:local-api.connection"}}), ok_reply(nullptr));
  EXPECT_EQ(host.call("local_api_attach", {{"session", "not a uuid"}}),
            error_reply("local-api/invalid-input", "Invalid bridge session"));
  EXPECT_EQ(host.call("local_api_attach", {{"session", "{3F2504E0-4F89-41D3-9A0C-0305E82C3301}"}}), ok_reply(failed));
  EXPECT_EQ(host.call("local_api_complete", {{"session", "x"}, {"id", "y"}, {"reply", {{"status", 200}, {"body", nullptr}}}}),
            ok_reply(nullptr));
}

}  // namespace
}  // namespace qm::commands
