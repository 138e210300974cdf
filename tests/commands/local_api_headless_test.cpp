// The local API commands through `quiremark --headless` on a new installation: the program registers its
// state, answers the status with the identifier's port, refuses a start before the page attached, other
// windows and the token while disabled, and keeps an attached session without starting anything.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <chrono>
#include <string>
#include <thread>

#include "support/headless_peer.h"
#include "support/http_probe.h"

namespace qm::commands {
namespace {

using Json = nlohmann::json;
using namespace std::chrono_literals;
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

// The program's exit while a local client pipelines requests whose large answers it never reads: the
// server's connection is left writing into full buffers, and the exit closes it with the rest at once;
// before, the exit waited for the connection's write timeout of half a minute.
TEST_F(LocalApiHeadless, AClientThatNeverReadsDoesNotHoldTheExit) {
  const std::string session = "3f2504e0-4f89-41d3-9a0c-0305e82c3301";
  ASSERT_TRUE(host.call("local_api_attach", {{"session", session}}).contains("ok"));
  const Json started = host.call("local_api_set_enabled", {{"enabled", true}});
  if (started.contains("error")) GTEST_SKIP() << "the API's port is taken here: " << started.dump();
  const std::string token = host.call("local_api_token")["ok"];
  testing_support::RawConnection client(19280, /*receive_buffer=*/4096);
  std::string pipelined;
  for (int i = 0; i < 4; ++i)
    pipelined += "GET /big HTTP/1.1\r\nHost: 127.0.0.1:19280\r\nAuthorization: Bearer " + token + "\r\n\r\n";
  client.send(pipelined);
  // Each request is answered as it comes, until the server's writes fill the socket's buffers (then the
  // next one is not read, and no event comes).
  int answered = 0;
  for (Json request; answered < 4 && (request = host.next_event("local-api-request", 3000)).is_object(); ++answered) {
    host.send_call("local_api_complete", {{"session", session},
                                          {"id", request["id"]},
                                          {"reply", {{"status", 200}, {"body", std::string(2'000'000, 'x')}}}});
  }
  ASSERT_GT(answered, 0);

  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(host.end_input_and_wait(), 0);
  EXPECT_LT(std::chrono::steady_clock::now() - start, 10s);
  EXPECT_TRUE(client.closed_within(5s));
}

}  // namespace
}  // namespace qm::commands
