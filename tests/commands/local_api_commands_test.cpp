// The local API end to end, in process: the six commands through the dispatch table on a real database
// and secret store, the loopback server on a free port probed with libcurl and raw sockets, and a stand-in
// for the page that watches the host's events for "local-api-request" and answers through
// local_api_complete.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <limits>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "app/dispatch_table.h"
#include "core/log.h"
#include "desktop/external_open_queue.h"
#include "local_api/local_api_service.h"
#include "resources/resource_files.h"
#include "support/http_probe.h"
#include "support/storage_test_app.h"
#include "support/test_support.h"

namespace qm::commands {
namespace {

using Json = nlohmann::json;
using namespace std::chrono_literals;
using testing_support::curl_request;
using testing_support::eventually;
using testing_support::HttpAnswer;
using testing_support::raw_request;

constexpr const char* kSession = "{3F2504E0-4F89-41D3-9A0C-0305E82C3301}";
const std::string kStoredKey = "quire-mark-secret:local-api.connection";

// The page: records every "local-api-request" it sees and answers it with `answer` (no answer when that
// gives nothing).
class PageStandIn {
 public:
  using Answer = std::function<std::optional<Json>(const Json& request)>;

  PageStandIn(shell::App& app, shell::ScriptedHost& host) : app_(app), host_(host) {
    thread_ = std::thread([this] { watch(); });
  }
  ~PageStandIn() {
    stop_ = true;
    thread_.join();
  }

  void answer_with(Answer answer) {
    std::lock_guard lock(mu_);
    answer_ = std::move(answer);
  }
  // Waits until `n` requests have arrived in all (a test failure after a minute) and returns them.
  std::vector<Json> wait_for(std::size_t n) {
    std::unique_lock lock(mu_);
    if (!seen_cv_.wait_for(lock, 60s, [&] { return seen_.size() >= n; })) ADD_FAILURE() << "requests did not arrive";
    return seen_;
  }
  std::string complete(const std::string& session, const std::string& id, const Json& reply) {
    return shell::testing::dispatch_shown(app_, "local_api_complete",
                                          Json{{"session", session}, {"id", id}, {"reply", reply}}.dump());
  }

 private:
  void watch() {
    std::size_t next = 0;
    while (!stop_) {
      const auto events = host_.events();
      for (; next < events.size(); ++next) {
        if (events[next].event != "local-api-request") continue;
        EXPECT_EQ(events[next].target, "main");
        const Json request = Json::parse(events[next].payload.json);
        Answer answer;
        {
          std::lock_guard lock(mu_);
          seen_.push_back(request);
          answer = answer_;
        }
        seen_cv_.notify_all();
        if (!answer) continue;
        if (auto reply = answer(request)) {
          EXPECT_EQ(complete(request.at("session"), request.at("id"), *reply), "ok null");
        }
      }
      std::this_thread::sleep_for(1ms);
    }
  }

  shell::App& app_;
  shell::ScriptedHost& host_;
  std::mutex mu_;
  std::condition_variable seen_cv_;
  std::vector<Json> seen_;
  Answer answer_;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

struct LocalApiHarness {
  explicit LocalApiHarness(std::optional<std::uint16_t> port = testing_support::free_loopback_port(),
                           std::chrono::milliseconds timeout = 120s)
      : LocalApiHarness(local_api::LocalApiOptions{port, timeout}) {}
  explicit LocalApiHarness(const local_api::LocalApiOptions& options)
      : api(s.app.manage<local_api::LocalApi>(options)), port(options.port.value_or(19280)) {}

  shell::testing::StorageTestApp s;
  local_api::LocalApi& api;
  std::uint16_t port;
  PageStandIn page{s.app, s.t->host};

  std::string call(const std::string& cmd, const Json& args = Json::object(), const std::string& window = "main") {
    return shell::testing::shown(shell::testing::dispatch(s.app, shell::testing::call(cmd, args, window)));
  }
  std::string status_text(bool enabled, bool running, const char* error_code = nullptr) const {
    return "ok " + Json{{"baseUrl", "http://127.0.0.1:" + std::to_string(port)},
                        {"enabled", enabled},
                        {"errorCode", error_code ? Json(error_code) : Json(nullptr)},
                        {"running", running}}
                       .dump();
  }
  // The status text in the record's own member order.
  static std::string ordered(const std::string& shown) {
    if (!shown.starts_with("ok ")) return shown;
    const Json v = Json::parse(shown.substr(3));
    return "ok " + Json{{"baseUrl", v["baseUrl"]}, {"enabled", v["enabled"]}, {"errorCode", v["errorCode"]},
                        {"running", v["running"]}}
                       .dump();
  }
  std::string enable() {
    EXPECT_EQ(ordered(call("local_api_attach", {{"session", kSession}})), status_text(false, false));
    EXPECT_EQ(ordered(call("local_api_set_enabled", {{"enabled", true}})), status_text(true, true));
    return token();
  }
  std::string token() {
    const std::string t = call("local_api_token");
    return t.starts_with("ok ") ? Json::parse(t.substr(3)).get<std::string>() : t;
  }
  std::string url(const std::string& target) const { return "http://127.0.0.1:" + std::to_string(port) + target; }
  HttpAnswer get(const std::string& target, const std::string& token, std::vector<std::string> headers = {}) {
    headers.push_back("Authorization: Bearer " + token);
    return curl_request(url(target), headers);
  }
  // A call through the dispatch table whose reply is awaited later.
  std::shared_future<shell::Reply> call_later(const std::string& cmd, const Json& args = Json::object()) {
    shell::testing::ReplyCatcher catcher;
    shell::InvokeRequest r = shell::testing::call(cmd, args);
    r.responder = catcher.responder();
    EXPECT_TRUE(app::dispatch_ipc_command(s.app, r)) << cmd;
    return catcher.future;
  }
  std::string request_line(const std::string& target, const std::string& token) const {
    return "GET " + target + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) + "\r\nAuthorization: Bearer " +
           token + "\r\n\r\n";
  }
  // The running server's shared record.
  std::shared_ptr<local_api::ServerShared> server() {
    return api.with([](local_api::LocalApiInner& inner) { return inner.server ? inner.server->shared : nullptr; });
  }
  Json stored_value() {
    const std::string v = call("get_kv", {{"key", kStoredKey}});
    return Json::parse(v.substr(3));
  }
};

std::string error_text(const char* code, const char* message) {
  return "ok " + Json{{"error", {{"code", code}, {"message", message}}}}.dump();
}
std::string body_of(const HttpAnswer& a) { return "ok " + a.body; }
std::string header(const HttpAnswer& a, const std::string& name) {
  const auto it = a.headers.find(name);
  return it == a.headers.end() ? "(none)" : it->second;
}

TEST(LocalApiCommands, NewInstallationAndRefusals) {
  // The port rule of the identifier: no port given.
  LocalApiHarness h(std::nullopt);
  EXPECT_EQ(h.call("local_api_status"),
            R"(ok {"enabled":false,"running":false,"baseUrl":"http://127.0.0.1:19280","errorCode":null})");
  for (const char* cmd : {"local_api_status", "local_api_token", "local_api_rotate_token"})
    EXPECT_EQ(h.call(cmd, Json::object(), "settings"), "error local-api/forbidden Main window required") << cmd;
  EXPECT_EQ(h.call("local_api_set_enabled", {{"enabled", true}}, "settings"),
            "error local-api/forbidden Main window required");
  EXPECT_EQ(h.call("local_api_attach", {{"session", kSession}}, "settings"),
            "error local-api/forbidden Main window required");
  EXPECT_EQ(h.call("local_api_complete", {{"session", kSession}, {"id", "x"}, {"reply", {204, nullptr}}}, "settings"),
            "error local-api/forbidden Main window required");
  EXPECT_EQ(h.call("local_api_set_enabled", {{"enabled", "yes"}}),
            "text invalid args `enabled` for command `local_api_set_enabled`: invalid type: string \"yes\", expected a boolean");

  // No bridge yet: the start fails, its code is kept, nothing is stored.
  EXPECT_EQ(h.call("local_api_set_enabled", {{"enabled", true}}),
            "error local-api/unavailable Domain bridge is not ready");
  EXPECT_EQ(h.call("local_api_status"),
            R"(ok {"enabled":false,"running":false,"baseUrl":"http://127.0.0.1:19280","errorCode":"local-api/unavailable"})");
  EXPECT_EQ(h.stored_value(), nullptr);
  EXPECT_EQ(h.call("local_api_token"), "error local-api/unavailable Local API is disabled");

  // Disabling on a new installation stores a fresh token, sealed, and keeps the token closed.
  EXPECT_EQ(h.call("local_api_set_enabled", {{"enabled", false}}),
            R"(ok {"enabled":false,"running":false,"baseUrl":"http://127.0.0.1:19280","errorCode":null})");
  const Json stored = h.stored_value();
  ASSERT_TRUE(stored.is_string());
  const Json config = Json::parse(h.call("secret_get", {{"key", "local-api.connection"}}).substr(3).c_str());
  const auto plain = Json::parse(config.get<std::string>());
  EXPECT_EQ(plain["enabled"], false);
  EXPECT_EQ(plain["token"].get<std::string>().size(), 64u);
  EXPECT_EQ(stored.get<std::string>().find(plain["token"].get<std::string>()), std::string::npos);
  EXPECT_EQ(h.call("local_api_token"), "error local-api/unavailable Local API is disabled");

  // Sessions: the four UUID forms pass and are kept as sent; anything else is refused.
  for (const char* bad : {"", "not-a-uuid", "3F2504E0-4F89-41D3-9A0C-0305E82C330", "(3F2504E0-4F89-41D3-9A0C-0305E82C3301)"})
    EXPECT_EQ(h.call("local_api_attach", {{"session", bad}}), "error local-api/invalid-input Invalid bridge session") << bad;
  for (const char* good : {"3f2504e04f8941d39a0c0305e82c3301", "urn:uuid:3f2504e0-4f89-41d3-9a0c-0305e82c3301", kSession})
    EXPECT_EQ(h.call("local_api_attach", {{"session", good}}),
              R"(ok {"enabled":false,"running":false,"baseUrl":"http://127.0.0.1:19280","errorCode":null})")
        << good;
  EXPECT_EQ(h.api.with([](local_api::LocalApiInner& inner) { return inner.session; }), kSession);
  // A reply while no server runs is dropped.
  EXPECT_EQ(h.call("local_api_complete", {{"session", kSession}, {"id", "x"}, {"reply", {{"status", 200}, {"body", 1}}}}),
            "ok null");
}

TEST(LocalApiCommands, InvalidStoredCredentialsAreReadAgain) {
  LocalApiHarness h;
  EXPECT_EQ(h.call("secret_set", {{"key", "local-api.connection"}, {"value", R"({"enabled":true,"token":""})"}, {"roam", false}}),
            "ok null");
  for (const char* cmd : {"local_api_status", "local_api_token", "local_api_rotate_token"})
    EXPECT_EQ(h.call(cmd), "error secrets/unavailable Invalid local API credentials") << cmd;
  EXPECT_EQ(h.call("local_api_attach", {{"session", kSession}}), "error secrets/unavailable Invalid local API credentials");
  EXPECT_EQ(h.api.with([](local_api::LocalApiInner& inner) { return inner.session; }), "");
  const std::string token(64, 'A');
  EXPECT_EQ(h.call("secret_set", {{"key", "local-api.connection"}, {"value", R"({"token":")" + token + R"(","enabled":false,"x":1})"}, {"roam", false}}),
            "ok null");
  EXPECT_EQ(LocalApiHarness::ordered(h.call("local_api_status")), h.status_text(false, false));
}

TEST(LocalApiCommands, GuardOverHttp) {
  LocalApiHarness h;
  const std::string token = h.enable();
  h.page.answer_with([](const Json& request) { return Json{{"status", 200}, {"body", request}}; });
  const std::string host = "Host: localhost:" + std::to_string(h.port);
  const std::string bearer = "Authorization: Bearer " + token;
  std::string upper = token;
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  const std::string forbidden = error_text("local-api/forbidden", "Only direct local clients are supported.");
  const std::string unauthorized = error_text("local-api/unauthorized", "A valid Quiremark access token is required.");
  const std::string read_only = error_text("local-api/read-only", "This API only accepts GET requests.");
  struct Case {
    const char* rule;
    std::string target;
    std::vector<std::string> headers;
    std::string method;
    long status;
    std::string body;  // empty: the page's reply
  };
  const std::string p = std::to_string(h.port);
  const std::vector<Case> cases = {
      {"127.0.0.1 with the port", "/books?limit=2", {bearer}, "GET", 200, ""},
      {"localhost with the port", "/", {bearer, host}, "GET", 200, ""},
      {"LOCALHOST", "/", {bearer, "Host: LOCALHOST:" + p}, "GET", 403, forbidden},
      {"no port", "/", {bearer, "Host: 127.0.0.1"}, "GET", 403, forbidden},
      {"IPv6 loopback", "/", {bearer, "Host: [::1]:" + p}, "GET", 403, forbidden},
      {"leading zero", "/", {bearer, "Host: 127.0.0.1:0" + p}, "GET", 403, forbidden},
      {"an Origin", "/", {bearer, "Origin: http://127.0.0.1:" + p}, "GET", 403, forbidden},
      {"an empty Origin", "/", {bearer, "Origin;"}, "GET", 403, forbidden},
      {"preflight", "/", {"Origin: https://example.com", "Access-Control-Request-Method: GET"}, "OPTIONS", 403, forbidden},
      {"no token", "/", {}, "GET", 401, unauthorized},
      {"lower-case scheme", "/", {"Authorization: bearer " + token}, "GET", 401, unauthorized},
      {"two spaces", "/", {"Authorization: Bearer  " + token}, "GET", 401, unauthorized},
      {"token in upper case", "/", {"Authorization: Bearer " + upper}, "GET", 401, unauthorized},
      {"POST without a token", "/", {}, "POST", 401, unauthorized},
      {"POST with the token", "/", {bearer}, "POST", 405, read_only},
      {"DELETE with the token", "/x", {bearer}, "DELETE", 405, read_only},
      {"target of 16,384 bytes", "/" + std::string(16383, 'a'), {bearer}, "GET", 200, ""},
      {"target of 16,385 bytes", "/" + std::string(16384, 'a'), {bearer}, "GET", 414,
       error_text("local-api/invalid-input", "Request URL is too long.")},
  };
  for (const auto& c : cases) {
    const HttpAnswer a = curl_request(h.url(c.target), c.headers, c.method);
    EXPECT_EQ(a.status, c.status) << c.rule;
    EXPECT_EQ(header(a, "cache-control"), "no-store") << c.rule;
    EXPECT_EQ(header(a, "x-content-type-options"), "nosniff") << c.rule;
    EXPECT_EQ(header(a, "content-type"), "application/json") << c.rule;
    if (!c.body.empty()) {
      EXPECT_EQ(body_of(a), c.body) << c.rule;
    }
  }
  // What the page was handed: a fresh lower-case request id, the session as attached, path and query.
  const auto seen = h.page.wait_for(3);
  EXPECT_EQ(seen[0]["session"], kSession);
  EXPECT_EQ(seen[0]["path"], "/books");
  EXPECT_EQ(seen[0]["query"], "limit=2");
  EXPECT_EQ(seen[0]["id"].get<std::string>().size(), 36u);
  EXPECT_EQ(seen[0]["id"].get<std::string>()[14], '4');
  EXPECT_NE(seen[0]["id"], seen[1]["id"]);
  EXPECT_EQ(seen[1]["path"], "/");
  EXPECT_EQ(seen[1]["query"], "");
  EXPECT_EQ(seen[2]["path"].get<std::string>().size(), 16384u);

  // Bytes no client library sends.
  const std::string auth = "Authorization: Bearer " + token + "\r\n";
  EXPECT_EQ(raw_request(h.port, "GET / HTTP/1.1\r\n" + auth + "Connection: close\r\n\r\n").status, 403);
  EXPECT_EQ(raw_request(h.port, "GET / HTTP/1.1\r\nHost: localhost:" + p + "\xff\r\n" + auth + "Connection: close\r\n\r\n").status, 403);
  // Heads no client library sends: two Host fields (whichever is the good one), a head over 64 KiB, and
  // one of more than 128 fields.
  const std::string two_hosts = error_text("local-api/invalid-input", "Request has more than one Host field.");
  const std::string too_large = error_text("local-api/invalid-input", "Request header fields too large.");
  const std::string host_line = "Host: 127.0.0.1:" + p + "\r\n";
  std::string fields_128, fields_129;  // with Host, Authorization and Connection
  for (int i = 0; i < 125; ++i) fields_128 += "X-F" + std::to_string(i) + ": v\r\n";
  fields_129 = fields_128 + "X-Last: v\r\n";
  const struct {
    const char* rule;
    std::string head;
    long status;
    std::string body;  // empty: the page's reply
  } heads[] = {
      {"a hostile Host first", "GET / HTTP/1.1\r\nHost: example.com\r\n" + host_line + auth, 400, two_hosts},
      {"a hostile Host second", "GET / HTTP/1.1\r\n" + host_line + "Host: example.com\r\n" + auth, 400, two_hosts},
      {"the same Host twice", "GET / HTTP/1.1\r\n" + host_line + host_line + auth, 400, two_hosts},
      {"a head of 64 KiB and more", "GET / HTTP/1.1\r\n" + host_line + auth + "X-Big: " + std::string(65536, 'b') + "\r\n",
       431, too_large},
      {"128 fields", "GET / HTTP/1.1\r\n" + host_line + auth + fields_128, 200, ""},
      {"129 fields", "GET / HTTP/1.1\r\n" + host_line + auth + fields_129, 431, too_large},
  };
  for (const auto& c : heads) {
    const HttpAnswer a = raw_request(h.port, c.head + "Connection: close\r\n\r\n");
    EXPECT_EQ(a.status, c.status) << c.rule;
    EXPECT_EQ(header(a, "cache-control"), "no-store") << c.rule;
    if (!c.body.empty()) {
      EXPECT_EQ(body_of(a), c.body) << c.rule;
    }
  }
  const HttpAnswer absolute = raw_request(
      h.port, "GET http://127.0.0.1:" + p + "/abs%20x?q=1 HTTP/1.1\r\nHost: 127.0.0.1:" + p + "\r\n" + auth + "Connection: close\r\n\r\n");
  EXPECT_EQ(absolute.status, 200);
  EXPECT_EQ(Json::parse(absolute.body)["path"], "/abs%20x");
  EXPECT_EQ(Json::parse(absolute.body)["query"], "q=1");
  // A body is never read: the answer comes, and the connection ends after it.
  const HttpAnswer posted = raw_request(h.port, "POST / HTTP/1.1\r\nHost: 127.0.0.1:" + p + "\r\n" + auth +
                                                    "Content-Length: 5\r\n\r\nhello");
  EXPECT_EQ(posted.status, 405);
  EXPECT_EQ(body_of(posted), read_only);
  // Several requests on one kept-alive connection, the answer to HEAD without its body among them.
  testing_support::RawConnection connection(h.port);
  for (int i = 0; i < 3; ++i) {
    connection.send("GET /k?i=" + std::to_string(i) + " HTTP/1.1\r\nHost: 127.0.0.1:" + p + "\r\n" + auth + "\r\n");
    const HttpAnswer a = connection.read_response();
    EXPECT_EQ(a.status, 200);
    EXPECT_EQ(Json::parse(a.body)["query"], "i=" + std::to_string(i));
    connection.send("HEAD /k HTTP/1.1\r\nHost: 127.0.0.1:" + p + "\r\n" + auth + "\r\n");
    const HttpAnswer head = connection.read_response(/*head=*/true);
    EXPECT_EQ(head.status, 405);
    EXPECT_EQ(header(head, "content-length"), std::to_string(read_only.size() - 3));
  }
}

// A head whose framing is in doubt (where its body ends, or whether a line belongs to the field before
// it) is answered 400 and ends its connection unread, so that what follows it, here a request with the
// token, is never answered and never reaches the page. A head that frames a body keeps its answer and
// ends its connection after it, the body unread.
TEST(LocalApiCommands, AHeadWhoseFramingIsInDoubtEndsItsConnection) {
  LocalApiHarness h;
  const std::string token = h.enable();
  h.page.answer_with([](const Json& request) { return Json{{"status", 200}, {"body", request}}; });
  const std::string p = std::to_string(h.port);
  const std::string host = "Host: 127.0.0.1:" + p + "\r\n";
  const std::string auth = "Authorization: Bearer " + token + "\r\n";
  const std::string next = "GET /smuggled HTTP/1.1\r\n" + host + auth + "\r\n";
  const std::string length = std::to_string(next.size());
  const std::string both = error_text("local-api/invalid-input", "Request has both Transfer-Encoding and Content-Length.");
  const std::string coding = error_text("local-api/invalid-input", "Request Transfer-Encoding is not supported.");
  const std::string lengths = error_text("local-api/invalid-input", "Request Content-Length is invalid.");
  const std::string folded = error_text("local-api/invalid-input", "Request has a folded header line.");
  const std::string read_only = error_text("local-api/read-only", "This API only accepts GET requests.");
  const struct {
    const char* rule;
    std::string method;
    std::string fields;  // after Host and Authorization
    long status;
    std::string body;  // empty: the page's reply
  } cases[] = {
      {"chunked, then identity", "GET", "Transfer-Encoding: chunked, identity\r\n", 400, coding},
      {"gzip", "GET", "Transfer-Encoding: gzip\r\n", 400, coding},
      {"gzip on a POST", "POST", "Transfer-Encoding: gzip\r\n", 400, coding},
      {"identity", "GET", "Transfer-Encoding: identity\r\n", 400, coding},
      {"no coding", "GET", "Transfer-Encoding: \r\n", 400, coding},
      {"chunked twice in one field", "GET", "Transfer-Encoding: chunked, chunked\r\n", 400, coding},
      {"chunked, then gzip in a second field", "GET", "Transfer-Encoding: chunked\r\nTransfer-Encoding: gzip\r\n",
       400, coding},
      {"gzip with a length", "GET", "Transfer-Encoding: gzip\r\nContent-Length: " + length + "\r\n", 400, both},
      {"chunked with a length", "GET", "Transfer-Encoding: chunked\r\nContent-Length: 0\r\n", 400, both},
      {"a length with chunked", "GET", "Content-Length: 0\r\nTransfer-Encoding: chunked\r\n", 400, both},
      {"two lengths", "GET", "Content-Length: 0\r\nContent-Length: " + length + "\r\n", 400, lengths},
      {"a list of two lengths", "GET", "Content-Length: 0, " + length + "\r\n", 400, lengths},
      {"a folded field", "GET", "X-Note: one\r\n two\r\n", 400, folded},
      {"a folded field on a POST", "POST", "X-Note:\r\n\ttwo\r\n", 400, folded},
      // Framed bodies: the answer stands, and the connection ends after it.
      {"a length", "GET", "Content-Length: " + length + "\r\n", 200, ""},
      {"the same length twice", "GET", "Content-Length: " + length + "\r\nContent-Length: " + length + "\r\n", 200, ""},
      {"chunked", "GET", "Transfer-Encoding: gzip\r\nTransfer-Encoding: Chunked\r\n", 200, ""},
      {"chunked on a POST", "POST", "Transfer-Encoding: chunked\r\n", 405, read_only},
  };
  for (const auto& c : cases) {
    testing_support::RawConnection connection(h.port);
    connection.send(c.method + " / HTTP/1.1\r\n" + host + auth + c.fields + "\r\n" + next);
    const HttpAnswer a = connection.read_response();
    EXPECT_EQ(a.status, c.status) << c.rule;
    if (!c.body.empty()) {
      EXPECT_EQ(body_of(a), c.body) << c.rule;
    }
    EXPECT_EQ(header(a, "cache-control"), "no-store") << c.rule;
    EXPECT_EQ(header(a, "connection"), "close") << c.rule;
    EXPECT_EQ(connection.read_response().status, 0) << c.rule;  // the next request is never answered
  }
  // The token folded onto a line of its own reads, joined, as a valid bearer token: it is refused all
  // the same.
  const HttpAnswer token_folded = testing_support::raw_request(
      h.port, "GET / HTTP/1.1\r\n" + host + "Authorization: Bearer\r\n " + token + "\r\n\r\n" + next);
  EXPECT_EQ(token_folded.status, 400);
  EXPECT_EQ(body_of(token_folded), folded);

  // Nothing of a refused request, nor anything after a head, reached the page: only the admitted heads
  // did, and then the request sent last.
  const HttpAnswer last = testing_support::raw_request(h.port, "GET /last HTTP/1.1\r\n" + host + auth + "Connection: close\r\n\r\n");
  EXPECT_EQ(last.status, 200);
  std::vector<std::string> paths;
  for (const Json& seen : h.page.wait_for(4)) paths.push_back(seen["path"]);
  EXPECT_EQ(paths, (std::vector<std::string>{"/", "/", "/", "/last"}));
}

TEST(LocalApiCommands, RepliesBecomeResponses) {
  LocalApiHarness h;
  const std::string token = h.enable();
  h.page.answer_with([](const Json& request) -> std::optional<Json> {
    const std::string q = request["query"];
    if (q == "status=1000") return Json{{"status", 1000}, {"body", {{"b", 1}}}};
    if (q == "status=99") return Json::array({99, "x"});
    if (q == "status=999") return Json::array({999, "x"});
    if (q == "order") return Json::parse(R"({"status":200,"body":{"zeta":1,"alpha":{"y":2,"b":3},"Mid":[1.5,true]}})");
    if (q == "exact") return Json{{"status", 200}, {"body", std::string(2097150, 'a')}};
    if (q == "over") return Json{{"status", 200}, {"body", std::string(2097151, 'a')}};
    if (q == "null") return Json::array({201, nullptr});
    return std::nullopt;
  });
  struct Case {
    const char* query;
    long status;
    std::string body;
  };
  const Case cases[] = {
      {"status=1000", 500, R"({"b":1})"},
      {"status=99", 500, R"("x")"},
      {"status=999", 999, R"("x")"},
      {"order", 200, R"({"Mid":[1.5,true],"alpha":{"b":3,"y":2},"zeta":1})"},
      {"exact", 200, "\"" + std::string(2097150, 'a') + "\""},
      {"over", 413, R"({"error":{"code":"local-api/too-large","message":"Result too large. Use a smaller page or text range."}})"},
      {"null", 201, "null"},
  };
  for (const auto& c : cases) {
    const HttpAnswer a = h.get(std::string("/r?") + c.query, token);
    EXPECT_EQ(a.status, c.status) << c.query;
    EXPECT_EQ(a.body, c.body) << c.query;
    EXPECT_EQ(header(a, "cache-control"), "no-store") << c.query;
  }
  // A reply for a request nobody waits for, or with another session, changes nothing.
  EXPECT_EQ(h.page.complete(kSession, "00000000-0000-4000-8000-000000000000", Json::array({200, 1})), "ok null");
}

// Eight requests wait; a ninth is refused at once; an answered one frees a permit; a new session answers
// the waiting ones and makes replies under the old one ineffective.
TEST(LocalApiCommands, PermitsAndReload) {
  LocalApiHarness h;
  const std::string token = h.enable();
  std::vector<std::future<HttpAnswer>> waiting;
  for (int i = 0; i < 8; ++i)
    waiting.push_back(std::async(std::launch::async, [&, i] { return h.get("/w?i=" + std::to_string(i), token); }));
  auto seen = h.page.wait_for(8);
  const HttpAnswer ninth = h.get("/ninth", token);
  EXPECT_EQ(ninth.status, 429);
  EXPECT_EQ(body_of(ninth), error_text("local-api/busy", "Too many requests. Retry shortly."));

  // Answering one lets the next one in.
  const Json first = seen[0];
  EXPECT_EQ(h.page.complete(kSession, first["id"], Json{{"status", 200}, {"body", "done"}}), "ok null");
  const int answered = std::stoi(first["query"].get<std::string>().substr(2));
  EXPECT_EQ(waiting[answered].get().body, "\"done\"");
  waiting.push_back(std::async(std::launch::async, [&] { return h.get("/tenth", token); }));
  seen = h.page.wait_for(9);

  // The page reloads.
  const std::string next_session = "9c5b94b1-35ad-49bb-b118-8e8fc24abf80";
  EXPECT_EQ(LocalApiHarness::ordered(h.call("local_api_attach", {{"session", next_session}})), h.status_text(true, true));
  for (std::size_t i = 0; i < waiting.size(); ++i) {
    if (static_cast<int>(i) == answered) continue;
    const HttpAnswer a = waiting[i].get();
    EXPECT_EQ(a.status, 503) << i;
    EXPECT_EQ(body_of(a), error_text("local-api/unavailable", "Quiremark reloaded or stopped. Retry when ready.")) << i;
  }
  // A late reply under the old session has no effect; the server runs on under the new one.
  EXPECT_EQ(h.page.complete(kSession, seen[8]["id"], Json::array({200, 1})), "ok null");
  h.page.answer_with([](const Json& request) { return Json::array({200, request["session"]}); });
  EXPECT_EQ(h.get("/after", token).body, "\"" + next_session + "\"");
}

TEST(LocalApiCommands, TokenRotationAndStop) {
  LocalApiHarness h;
  const std::string token = h.enable();
  h.page.answer_with([](const Json&) { return Json::array({200, "ok"}); });
  EXPECT_EQ(h.get("/", token).status, 200);
  // Enabling again keeps the server and the token.
  EXPECT_EQ(LocalApiHarness::ordered(h.call("local_api_set_enabled", {{"enabled", true}})), h.status_text(true, true));
  EXPECT_EQ(h.token(), token);
  EXPECT_EQ(h.get("/", token).status, 200);

  EXPECT_EQ(LocalApiHarness::ordered(h.call("local_api_rotate_token")), h.status_text(true, true));
  const std::string rotated = h.token();
  EXPECT_NE(rotated, token);
  EXPECT_EQ(h.get("/", token).status, 401);
  EXPECT_EQ(h.get("/", rotated).status, 200);
  const Json plain = Json::parse(Json::parse(h.call("secret_get", {{"key", "local-api.connection"}}).substr(3)).get<std::string>());
  EXPECT_EQ(plain, (Json{{"enabled", true}, {"token", rotated}}));

  // Disabling while a request waits answers it, and closes the port.
  h.page.answer_with(nullptr);
  auto waiting = std::async(std::launch::async, [&] { return h.get("/slow", rotated); });
  h.page.wait_for(4);
  testing_support::RawConnection idle(h.port);
  EXPECT_EQ(LocalApiHarness::ordered(h.call("local_api_set_enabled", {{"enabled", false}})), h.status_text(false, false));
  const HttpAnswer dropped = waiting.get();
  EXPECT_EQ(dropped.status, 503);
  EXPECT_EQ(body_of(dropped), error_text("local-api/unavailable", "Quiremark reloaded or stopped. Retry when ready."));
  EXPECT_EQ(h.get("/", rotated).status, 0);
  EXPECT_EQ(idle.read_response().status, 0);  // an idle connection is closed by the stop
  EXPECT_EQ(h.call("local_api_token"), "error local-api/unavailable Local API is disabled");
  // Rotating while disabled stores a new token and starts nothing.
  EXPECT_EQ(LocalApiHarness::ordered(h.call("local_api_rotate_token")), h.status_text(false, false));
  const Json disabled = Json::parse(Json::parse(h.call("secret_get", {{"key", "local-api.connection"}}).substr(3)).get<std::string>());
  EXPECT_EQ(disabled["enabled"], false);
  EXPECT_NE(disabled["token"], rotated);
}

TEST(LocalApiCommands, NoReplyTimesOut) {
  LocalApiHarness h(testing_support::free_loopback_port(), 2s);
  const std::string token = h.enable();
  const HttpAnswer a = h.get("/late", token);
  EXPECT_EQ(a.status, 504);
  EXPECT_EQ(body_of(a), error_text("local-api/timeout", "Quiremark did not respond in time."));
  const auto seen = h.page.wait_for(1);
  EXPECT_EQ(h.page.complete(kSession, seen[0]["id"], Json::array({200, 1})), "ok null");
  // The permit came back.
  h.page.answer_with([](const Json&) { return Json::array({200, 2}); });
  EXPECT_EQ(h.get("/again", token).body, "2");
}

// The descriptors this process has open now.
std::size_t open_descriptors() {
  std::size_t n = 0;
  for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) ++n;
  return n;
}

// `count` connections to the port that send nothing, held by a child process of their own (so their
// descriptors count against its limit, not this process's) until this goes.
class IdleConnections {
 public:
  IdleConnections(std::uint16_t port, int count) {
    int ready[2], hold[2];
    if (::pipe2(ready, O_CLOEXEC) != 0 || ::pipe2(hold, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
    pid_ = ::fork();
    if (pid_ == 0) {
      // Only system calls from here on: the parent has threads. The pipes' other ends go, so that the
      // parent's close of its end is the end of the input here.
      ::close(ready[0]);
      ::close(hold[1]);
      rlimit limit{};
      if (::getrlimit(RLIMIT_NOFILE, &limit) == 0) {
        limit.rlim_cur = limit.rlim_max;
        (void)::setrlimit(RLIMIT_NOFILE, &limit);
      }
      sockaddr_in addr{};
      addr.sin_family = AF_INET;
      addr.sin_port = htons(port);
      addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      int opened = 0;
      for (int i = 0; i < count; ++i) {
        const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
        if (fd >= 0 && ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) ++opened;
      }
      (void)!::write(ready[1], &opened, sizeof opened);
      char c;
      (void)!::read(hold[0], &c, 1);  // until the parent closes its end
      ::_exit(0);
    }
    ::close(ready[1]);
    ::close(hold[0]);
    hold_ = hold[1];
    if (pid_ < 0 || ::read(ready[0], &opened_, sizeof opened_) != sizeof opened_) opened_ = -1;
    ::close(ready[0]);
  }
  ~IdleConnections() {
    ::close(hold_);
    if (pid_ > 0) ::waitpid(pid_, nullptr, 0);
  }
  IdleConnections(const IdleConnections&) = delete;
  IdleConnections& operator=(const IdleConnections&) = delete;
  int opened() const { return opened_; }

 private:
  pid_t pid_ = -1;
  int hold_ = -1;
  int opened_ = 0;
};

// The soft limit of open descriptors lowered to the usual 1,024 for as long as this lives.
class UsualDescriptorLimit {
 public:
  UsualDescriptorLimit() {
    ::getrlimit(RLIMIT_NOFILE, &saved_);
    rlimit lowered = saved_;
    lowered.rlim_cur = std::min<rlim_t>(saved_.rlim_cur, 1024);
    ::setrlimit(RLIMIT_NOFILE, &lowered);
  }
  ~UsualDescriptorLimit() { ::setrlimit(RLIMIT_NOFILE, &saved_); }

 private:
  rlimit saved_{};
};

// A connection that sends only part of a head is closed once its head is late; so is one that sends
// nothing (between two requests too), long before the reply wait of a request would end.
TEST(LocalApiCommands, ALateHeadEndsTheConnection) {
  LocalApiHarness h;
  const std::string token = h.enable();
  h.page.answer_with([](const Json&) { return Json::array({200, "ok"}); });
  const std::string p = std::to_string(h.port);
  const struct {
    const char* rule;
    std::string sent;
  } cases[] = {
      {"nothing", ""},
      {"half a head", "GET / HTTP/1.1\r\nHost: 127.0.0.1:" + p + "\r\n"},
      {"an answered request, then nothing",
       "GET / HTTP/1.1\r\nHost: 127.0.0.1:" + p + "\r\nAuthorization: Bearer " + token + "\r\n\r\n"},
  };
  for (const auto& c : cases) {
    testing_support::RawConnection connection(h.port);
    const auto start = std::chrono::steady_clock::now();
    if (!c.sent.empty()) connection.send(c.sent);
    if (c.sent.ends_with("\r\n\r\n")) {
      EXPECT_EQ(connection.read_response().status, 200) << c.rule;
    }
    EXPECT_EQ(connection.read_response().status, 0) << c.rule;  // closed without an answer
    const auto waited = std::chrono::steady_clock::now() - start;
    EXPECT_GE(waited, 4s) << c.rule;
    EXPECT_LT(waited, 20s) << c.rule;
  }
}

// 64 connections are served at once; one more is closed as soon as it is accepted, and a request is
// answered again once one of them ends.
TEST(LocalApiCommands, ConnectionsBeyondTheBoundAreClosedAtOnce) {
  LocalApiHarness h;
  const std::string token = h.enable();
  h.page.answer_with([](const Json&) { return Json::array({200, "ok"}); });
  std::vector<std::unique_ptr<testing_support::RawConnection>> idle;
  for (int i = 0; i < 64; ++i) idle.push_back(std::make_unique<testing_support::RawConnection>(h.port));
  // Each of the 64 is accepted once it has been answered; the server then holds them all.
  for (auto& connection : idle) {
    connection->send("GET / HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(h.port) + "\r\nAuthorization: Bearer " +
                     token + "\r\n\r\n");
    EXPECT_EQ(connection->read_response().status, 200);
  }
  EXPECT_EQ(h.get("/65th", token).status, 0);
  idle.pop_back();
  long status = 0;
  for (int attempt = 0; attempt < 100 && status != 200; ++attempt) {
    status = h.get("/after", token).status;
    if (status != 200) std::this_thread::sleep_for(50ms);
  }
  EXPECT_EQ(status, 200);
}

// 1,200 idle connections from another local process, under the usual limit of 1,024 descriptors: the
// server keeps no more than its bound of them, so an import, a blob write and a secret write go on
// working while they are open, and the token holder is answered again once their heads are late.
TEST(LocalApiCommands, IdleConnectionsLeaveTheProgramWorking) {
  LocalApiHarness h;
  h.s.app.manage<resources::ResourceFiles>(resources::ContextProof{}, h.s.dir.path() / "tmp");
  h.s.app.manage<desktop::ExternalOpenQueue>();
  std::filesystem::create_directories(h.s.dir.path() / "tmp");
  const std::filesystem::path book = h.s.dir.path() / "book.txt";
  {
    std::ofstream out(book);
    out << "A short book.\n";
  }
  const std::string token = h.enable();
  h.page.answer_with([](const Json&) { return Json::array({200, "ok"}); });
  UsualDescriptorLimit usual;
  const std::size_t before = open_descriptors();

  IdleConnections idle(h.port, 1200);
  if (idle.opened() < 1200) GTEST_SKIP() << "this machine's descriptor limit holds only " << idle.opened();
  // The server accepts them as fast as they come; what it holds is sampled meanwhile.
  std::size_t most = 0;
  for (int i = 0; i < 50; ++i) {
    most = std::max(most, open_descriptors());
    std::this_thread::sleep_for(10ms);
  }
  EXPECT_LE(most, before + 64 + 8);

  EXPECT_TRUE(h.call("library_stage_import", {{"request", {{"bookId", "b1"}, {"format", "txt"},
                                                           {"source", {{"kind", "path"}, {"path", book.string()}}}}}})
                  .starts_with("ok "));
  shell::InvokeRequest put = shell::testing::call("put_blob");
  put.headers = {{"x-blob-key", "bookfile:idle"}};
  put.body = shell::Bytes{1, 2, 3};
  EXPECT_TRUE(shell::testing::shown(shell::testing::dispatch(h.s.app, std::move(put))).starts_with("ok "));
  EXPECT_EQ(h.call("secret_set", {{"key", "idle.test"}, {"value", "v"}, {"roam", false}}), "ok null");

  long status = 0;
  for (int attempt = 0; attempt < 200 && status != 200; ++attempt) {
    status = h.get("/token-holder", token).status;
    if (status != 200) std::this_thread::sleep_for(100ms);
  }
  EXPECT_EQ(status, 200);
  EXPECT_LE(open_descriptors(), before + 64 + 8);
}

TEST(LocalApiCommands, PortAlreadyBound) {
  LocalApiHarness h;
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(h.port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ASSERT_EQ(::listen(fd, 1), 0);

  // Credentials stored enabled: the attach starts the server, which fails, is logged and kept as the code.
  const std::string token(64, 'b');
  EXPECT_EQ(h.call("secret_set", {{"key", "local-api.connection"}, {"value", Json{{"enabled", true}, {"token", token}}.dump()}, {"roam", false}}),
            "ok null");
  log::Capture capture;
  EXPECT_EQ(LocalApiHarness::ordered(h.call("local_api_attach", {{"session", kSession}})),
            h.status_text(true, false, "local-api/bind"));
  std::vector<std::string> lines;
  for (const auto& r : capture.records())
    if (r.target == "quire_mark_desktop_lib::local_api") lines.push_back(r.message);
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_TRUE(lines[0].starts_with("Local API startup failed: [local-api/bind] Loopback listener: ")) << lines[0];

  const std::string again = h.call("local_api_set_enabled", {{"enabled", true}});
  EXPECT_TRUE(again.starts_with("error local-api/bind Loopback listener: ")) << again;
  EXPECT_EQ(h.token(), token);
  ::close(fd);
  EXPECT_EQ(LocalApiHarness::ordered(h.call("local_api_set_enabled", {{"enabled", true}})), h.status_text(true, true));
}


std::string shown_within(const std::shared_future<shell::Reply>& reply, std::chrono::seconds limit) {
  if (reply.wait_for(limit) != std::future_status::ready) return "(no reply)";
  const std::string shown = shell::testing::shown(reply.get());
  return shown == "ok null" ? shown : LocalApiHarness::ordered(shown);
}

// A client that pipelines requests whose answers are large and never reads them leaves the server's
// connection writing into full buffers. The stop closes that connection as it closes every other one, so
// the stop, the local API calls queued behind it and an unrelated storage call all answer at once, where
// they waited for the connection's write timeout of half a minute before.
TEST(LocalApiCommands, AClientThatNeverReadsHoldsNeitherTheStopNorTheCallsBehindIt) {
  LocalApiHarness h;
  const std::string token = h.enable();
  const Json big = std::string(2'000'000, 'x');
  h.page.answer_with([big](const Json&) { return Json{{"status", 200}, {"body", big}}; });
  testing_support::RawConnection client(h.port, /*receive_buffer=*/4096);
  std::string pipelined;
  for (int i = 0; i < 4; ++i) pipelined += h.request_line("/big?i=" + std::to_string(i), token);
  client.send(pipelined);
  h.page.wait_for(1);
  std::this_thread::sleep_for(300ms);  // its answers now fill the socket's buffers

  const auto start = std::chrono::steady_clock::now();
  const auto stop = h.call_later("local_api_set_enabled", {{"enabled", false}});
  std::vector<std::shared_future<shell::Reply>> statuses;
  for (int i = 0; i < 3; ++i) statuses.push_back(h.call_later("local_api_status"));
  const auto unrelated = h.call_later("set_kv", {{"key", "unrelated"}, {"value", "1"}});
  EXPECT_EQ(shown_within(unrelated, 20s), "ok null");
  EXPECT_EQ(shown_within(stop, 20s), h.status_text(false, false));
  for (const auto& status : statuses) EXPECT_EQ(shown_within(status, 20s), h.status_text(false, false));
  EXPECT_LT(std::chrono::steady_clock::now() - start, 10s);
  EXPECT_TRUE(client.closed_within(5s));
}

// A request whose head is read just before the stop and whose registration comes after the stop emptied
// the waiting requests (held here between the two by its request id, which is made in between) finds the
// record stopped and is answered at once; before, it waited unanswered for the reply time.
TEST(LocalApiCommands, ARequestArrivingDuringTheStopIsAnsweredStoppedAtOnce) {
  const std::string first_id = "00000000-0000-4000-8000-000000000001";
  const std::string second_id = "00000000-0000-4000-8000-000000000002";
  auto record = std::make_shared<std::atomic<local_api::ServerShared*>>(nullptr);
  auto second_waits = std::make_shared<std::atomic<bool>>(false);
  local_api::LocalApiOptions options{testing_support::free_loopback_port(), 10s};
  options.new_request_id = [=, calls = std::make_shared<std::atomic<int>>(0)] {
    if (calls->fetch_add(1) == 0) return first_id;
    // The second request: go on once the stop has emptied `pending` (the first request's entry is gone).
    second_waits->store(true);
    local_api::ServerShared* shared = record->load();
    eventually([&] {
      return shared->bridge.with([&](local_api::BridgeState& b) { return !b.pending.contains(first_id); });
    });
    return second_id;
  };
  LocalApiHarness h(options);
  const std::string token = h.enable();
  const auto shared = h.server();
  record->store(shared.get());
  auto first = std::async(std::launch::async, [&] { return h.get("/first", token); });
  h.page.wait_for(1);
  testing_support::RawConnection second(h.port);
  second.send(h.request_line("/second", token));
  ASSERT_TRUE(eventually([&] { return second_waits->load(); }));

  EXPECT_EQ(LocalApiHarness::ordered(h.call("local_api_set_enabled", {{"enabled", false}})), h.status_text(false, false));
  const HttpAnswer stopped = second.read_response();
  EXPECT_EQ(stopped.status, 503);
  EXPECT_EQ(body_of(stopped), error_text("local-api/unavailable", "Local API is stopped."));
  const HttpAnswer dropped = first.get();
  EXPECT_EQ(dropped.status, 503);
  EXPECT_EQ(body_of(dropped), error_text("local-api/unavailable", "Quiremark reloaded or stopped. Retry when ready."));
  EXPECT_EQ(h.page.wait_for(1).size(), 1u);  // the second one never reached the page
}

// The server's thread held in the emits of requests, by the host the events go to: each emit waits
// until the test lets it go on.
class HeldEmits {
 public:
  explicit HeldEmits(shell::ScriptedHost& host) : host_(host) {
    host.on_deliver([this](const shell::EventMessage&) {
      std::unique_lock lock(mu_);
      ++held_;
      cv_.notify_all();
      cv_.wait(lock, [&] { return released_ >= held_; });
    });
  }
  ~HeldEmits() {
    release_all();
    host_.on_deliver({});
  }
  HeldEmits(const HeldEmits&) = delete;
  HeldEmits& operator=(const HeldEmits&) = delete;
  // Waits until `n` emits have been held in all.
  void wait_for_held(int n) {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return held_ >= n; });
  }
  void release_one() {
    std::lock_guard lock(mu_);
    ++released_;
    cv_.notify_all();
  }
  // From now on nothing is held (for a test that ends early, before its threads are waited for).
  void release_all() {
    std::lock_guard lock(mu_);
    released_ = std::numeric_limits<int>::max();
    cv_.notify_all();
  }

 private:
  shell::ScriptedHost& host_;
  std::mutex mu_;
  std::condition_variable cv_;
  int held_ = 0;
  int released_ = 0;
};

// Connections whose accept completes while the stop is under way are closed with the rest. The order is
// arranged with the server's thread held in two emits: while it is held in the first, a kept-alive
// connection sends its next request and two more connect, so that its next pass finds that request and
// the listener ready at once; that request's emit holds it again while the stop begins, and letting it go
// on accepts the first newcomer, whose handler finds the second waiting and completes its accept after
// the stop's abort. Before, that one got a connection of its own that the stop never closed, and the
// listener failed on its next accept ("Bad file descriptor").
TEST(LocalApiCommands, AConnectionAcceptedAfterTheStopBeganIsClosed) {
  LocalApiHarness h;
  const std::string token = h.enable();
  h.page.answer_with([](const Json&) { return Json::array({200, "ok"}); });
  testing_support::RawConnection kept(h.port);
  kept.send(h.request_line("/warm-up", token));
  ASSERT_EQ(kept.read_response().status, 200);

  HeldEmits held(h.s.t->host);
  auto first = std::async(std::launch::async, [&] { return h.get("/first", token); });
  held.wait_for_held(1);
  kept.send(h.request_line("/second", token));
  std::this_thread::sleep_for(50ms);  // its bytes are in before the newcomers connect
  testing_support::RawConnection newcomer(h.port), late(h.port);
  held.release_one();
  held.wait_for_held(2);

  log::Capture capture;
  const auto shared = h.server();
  auto stop = std::async(std::launch::async, [&] { return h.call("local_api_set_enabled", {{"enabled", false}}); });
  const struct ReleaseOnExit {
    HeldEmits& held;
    ~ReleaseOnExit() { held.release_all(); }
  } release_on_exit{held};
  ASSERT_TRUE(eventually([&] { return !shared->running.load(); }));
  std::this_thread::sleep_for(100ms);  // the stop has handed its abort to the server's thread by now
  held.release_one();

  // Closed by the stop, not by a head that never came (5 seconds, while the stop waited for it).
  EXPECT_TRUE(newcomer.closed_within(2s));
  EXPECT_TRUE(late.closed_within(2s));
  EXPECT_EQ(LocalApiHarness::ordered(stop.get()), h.status_text(false, false));
  for (const auto& r : capture.records()) EXPECT_NE(r.target, "quire_mark_desktop_lib::local_api") << r.message;
  first.get();
}

// The application's last handle can be the one the server's thread holds for a moment to emit a request:
// the application then ends on a thread of its own, which stops the server and waits for its thread.
// Before, it ended on the server's thread, which then joined itself ("Resource deadlock avoided").
TEST(LocalApiCommands, TheApplicationsLastHandleLetGoOnTheServersThreadEndsItElsewhere) {
  shell::testing::StorageTestApp s;
  const std::uint16_t port = testing_support::free_loopback_port();
  s.app.manage<local_api::LocalApi>(local_api::LocalApiOptions{port, 120s});
  EXPECT_TRUE(s.call("local_api_attach", Json{{"session", kSession}}.dump()).starts_with("ok "));
  EXPECT_TRUE(s.call("local_api_set_enabled", R"({"enabled":true})").starts_with("ok "));
  const std::string token = Json::parse(s.call("local_api_token").substr(3)).get<std::string>();
  std::promise<void> in_emit, go_on;
  std::shared_future<void> released = go_on.get_future().share();
  s.t->host.on_deliver([&, once = std::make_shared<std::once_flag>()](const shell::EventMessage&) {
    std::call_once(*once, [&] {
      in_emit.set_value();
      released.wait();
    });
  });
  testing_support::RawConnection client(port);
  client.send("GET / HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) + "\r\nAuthorization: Bearer " + token + "\r\n\r\n");
  in_emit.get_future().wait();
  std::weak_ptr<shell::App> weak = s.t->app;
  s.t->app.reset();  // the emit's handle is the last one now
  EXPECT_FALSE(weak.expired());
  go_on.set_value();
  s.t->end->wait(&s.t->host);
  EXPECT_TRUE(weak.expired());
  EXPECT_TRUE(client.closed_within(5s));
}

}  // namespace
}  // namespace qm::commands
