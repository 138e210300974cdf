// The HTTP plugin's host side against a loopback server: the request, the response head, the body in
// marked chunks, the statuses without a body, the URL scope, the refused "danger" settings and the page's
// proxy that is not used, redirects limited to http and https, header checks and cancellation.
#include "shell/plugins/http_plugin.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <future>

#include "support/loopback_http_server.h"
#include "support/plugin_test_support.h"

namespace qm::shell {
namespace {

using Json = nlohmann::json;
using testing::invoke;
using qm::testing_support::LoopbackHttpServer;
using qm::testing_support::LoopbackRequest;
using testing::ok_bytes;
using testing::ok_json;
using testing::rejection_text;
using testing::TempDir;

using Send = std::function<void(std::string)>;

// The length is counted from the body itself, so "AB" yields "Content-Length: 2". That line is
// appended directly after `headers`, so each header passed in must end with its own CR LF, and an
// empty string means no extra headers.
std::string response(const std::string& status_line, const std::string& headers, const std::string& body) {
  return "HTTP/1.1 " + status_line + "\r\n" + headers + "Content-Length: " + std::to_string(body.size()) +
         "\r\nConnection: close\r\n\r\n" + body;
}

struct HttpFixture : ::testing::Test {
  TempDir dir;
  // Declaration order matters here: the initialiser reads `dir`, and `app` below binds to what `t`
  // holds. Members are destroyed in reverse, so the application goes before its directory.
  std::unique_ptr<testing::TestApp> t = [this] {
    AppBuilder b;
    b.plugin(FrameworkPlugin{"http", {}, http_plugin_commands()});
    return testing::make_authorised_app(std::move(b), dir.path());
  }();
  App& app = *t->app;

  // Hands back the raw Reply, so a test can expect either a resource id or a refusal. A successful
  // fetch just registers the request; nothing is connected until fetch_send gets the id.
  Reply fetch(const std::string& url, const Json& extra = Json::object()) {
    return invoke(app, "plugin:http|fetch", testing::fetch_args(url, extra));
  }
  // Runs both steps: the id from fetch goes into fetch_send, whose answer is the response head.
  // The head's own "rid" names the body, or is null for a status without one.
  Json send(const std::string& url, Json extra = Json::object()) {
    const auto rid = ok_json(fetch(url, std::move(extra)));
    return ok_json(invoke(app, "plugin:http|fetch_send", {{"rid", rid}}));
  }
  // Reads the body to its end; every answer but the last carries marker 0.
  std::string read_all(std::uint64_t rid, std::size_t* chunks = nullptr) {
    std::string out;
    // The counter includes the closing marker, so a body that arrives in one piece reports 2.
    for (std::size_t n = 1;; ++n) {
      const Bytes chunk = ok_bytes(invoke(app, "plugin:http|fetch_read_body", {{"rid", rid}}));
      EXPECT_FALSE(chunk.empty());
      // The whole answer is compared, not just its last byte. A body byte of 1 arrives as {1, 0},
      // so it cannot be taken for the end.
      if (chunk == Bytes{1}) {
        if (chunks) *chunks = n;
        return out;
      }
      // The non-fatal check is used because a fatal gtest assertion needs a function that returns
      // void.
      EXPECT_EQ(chunk.back(), 0);
      out.append(chunk.begin(), chunk.end() - 1);
    }
  }
};

TEST_F(HttpFixture, AGetAnswersTheHeadThenTheBodyInMarkedChunks) {
  LoopbackHttpServer server([](const LoopbackRequest&, const Send&) {
    return response("200 OK", "Content-Type: text/plain\r\nX-Two: a\r\nX-Two: b\r\n", "hello");
  });
  const Json head = send(server.url("/hello?x=1"));
  EXPECT_EQ(head["status"], 200);
  EXPECT_EQ(head["statusText"], "OK");
  EXPECT_EQ(head["url"], server.url("/hello?x=1"));
  // Headers come back as a list of pairs, which keeps their order and both X-Two entries; an
  // object would have merged them. The last two pairs are the ones response() adds.
  EXPECT_EQ(head["headers"], Json::parse(R"([["Content-Type","text/plain"],["X-Two","a"],["X-Two","b"],
                                             ["Content-Length","5"],["Connection","close"]])"));
  // The request is used up; only the body is held.
  EXPECT_EQ(app.resources().size(), 1u);
  const auto rid = head["rid"].get<std::uint64_t>();
  EXPECT_EQ(read_all(rid), "hello");
  // The end marker released the body.
  EXPECT_EQ(app.resources().size(), 0u);
  EXPECT_EQ(rejection_text(invoke(app, "plugin:http|fetch_read_body", {{"rid", rid}})),
            "resource id " + std::to_string(rid) + " is invalid");
  ASSERT_EQ(server.requests().size(), 1u);
  EXPECT_EQ(server.requests()[0].method, "GET");
  EXPECT_EQ(server.requests()[0].target, "/hello?x=1");
}

TEST_F(HttpFixture, AChunkIsItsBytesAndMarkerZeroAndTheEndIsMarkerOne) {
  LoopbackHttpServer server([](const LoopbackRequest&, const Send&) { return response("200 OK", "", "AB"); });
  const Json head = send(server.url("/ab"));
  // 65 and 66 are the letters A and B, and the trailing 0 says that more may follow. The end is a
  // separate answer even though the body was already complete.
  EXPECT_EQ(ok_bytes(invoke(app, "plugin:http|fetch_read_body", {{"rid", head["rid"]}})), (Bytes{65, 66, 0}));
  EXPECT_EQ(ok_bytes(invoke(app, "plugin:http|fetch_read_body", {{"rid", head["rid"]}})), (Bytes{1}));
}

TEST_F(HttpFixture, TheBodyAndHeadersOfThePageAreSentAsGiven) {
  LoopbackHttpServer server([](const LoopbackRequest&, const Send&) { return response("201 Created", "", ""); });
  // The data holds a 0 and a 255, so a body treated as a C string or as text would arrive
  // shortened or changed.
  const Json head = send(server.url("/post"), {{"method", "POST"},
                                               {"headers", Json::parse(R"([["X-Test","1"],["Content-Type","application/octet-stream"]])")},
                                               {"data", {65, 66, 0, 255}}});
  EXPECT_EQ(head["status"], 201);
  EXPECT_EQ(head["statusText"], "Created");
  const auto seen = server.requests().at(0);
  EXPECT_EQ(seen.method, "POST");
  // The explicit length of 4 is needed: built from the literal alone, the expected string would
  // stop at the zero byte and hold just "AB".
  EXPECT_EQ(seen.body, std::string("AB\0\xff", 4));
  EXPECT_EQ(seen.headers.at("x-test"), "1");
  EXPECT_EQ(seen.headers.at("content-type"), "application/octet-stream");
  // With an Expect header a client asks the server to agree before it sends the body, so the
  // request must go out without one.
  EXPECT_FALSE(seen.headers.contains("expect"));
  // An empty body still ends with the marker alone.
  EXPECT_EQ(read_all(head["rid"]), "");
}

TEST_F(HttpFixture, StatusesWithoutABodyLeaveNoResourceBehind) {
  // Each status gets its own server and a full send. A resource count of zero after it shows that
  // the request was used up and that no body was registered in its place.
  for (int status : {204, 205, 304}) {
    LoopbackHttpServer server([status](const LoopbackRequest&, const Send&) {
      return response(std::to_string(status) + " Nothing", "", "");
    });
    const Json head = send(server.url("/none"));
    EXPECT_EQ(head["status"], status);
    EXPECT_TRUE(head["rid"].is_null()) << status;
    EXPECT_EQ(app.resources().size(), 0u) << status;
  }
  // 101 and 103 are checked on the function alone, since the loop above sends just the three final
  // statuses. Note that 100 counts as false although 101 and 103 count as true.
  for (long s : {101L, 103L, 204L, 205L, 304L}) EXPECT_TRUE(is_no_body_status(s)) << s;
  for (long s : {100L, 200L, 202L, 206L, 301L, 404L}) EXPECT_FALSE(is_no_body_status(s)) << s;
}

TEST_F(HttpFixture, UrlsOutsideTheScopeAreRefused) {
  // The list mixes other schemes with a string that is no URL at all. Both get the same message
  // with the text as given, and the refusal comes from fetch, before any resource id exists.
  for (std::string url : {"ftp://127.0.0.1/x", "file:///etc/passwd", "not a url", "gopher://localhost/"}) {
    EXPECT_EQ(rejection_text(fetch(url)), "url not allowed on the configured scope: " + url);
  }
  EXPECT_EQ(app.resources().size(), 0u);
  // Another window has no grant at all.
  t->host.add_window("other");
  // The last argument is the calling window. Its refusal is worded by the ACL, not by the URL
  // scope.
  EXPECT_EQ(rejection_text(invoke(app, "plugin:http|fetch", testing::fetch_args("https://example.com/"), "other")),
            "Command plugin:http|fetch not allowed by ACL");
}

TEST_F(HttpFixture, CertificateChecksCannotBeTurnedOffAndThePageProxyIsNotUsed) {
  const std::string refused = "danger settings are not allowed: certificate and host name checks cannot be turned off";
  // Each flag is set on its own, so a check that looked at just one of them would fail one of
  // these two lines.
  EXPECT_EQ(rejection_text(fetch("https://example.com/", {{"danger", {{"acceptInvalidCerts", true}}}})), refused);
  EXPECT_EQ(rejection_text(fetch("https://example.com/", {{"danger", {{"acceptInvalidHostnames", true}}}})), refused);

  LoopbackHttpServer server([](const LoopbackRequest&, const Send&) { return response("200 OK", "", "direct"); });
  // Settings that turn nothing off are harmless; a proxy that would swallow the request is ignored.
  const Json head = send(server.url("/p"), {{"danger", {{"acceptInvalidCerts", false}, {"acceptInvalidHostnames", false}}},
                                            {"proxy", {{"all", {{"url", "http://127.0.0.1:1"}}}}}});
  EXPECT_EQ(head["status"], 200);
  // The text "direct" comes from the loopback server, so reading it proves that the request did
  // not go to the proxy address on port 1.
  EXPECT_EQ(read_all(head["rid"]), "direct");
}

TEST_F(HttpFixture, RedirectsAreFollowedOverHttpOnly) {
  // "/a" leads to "/b", which has no branch of its own and falls through to the final 200.
  LoopbackHttpServer server([](const LoopbackRequest& r, const Send&) {
    if (r.target == "/a") return response("302 Found", "Location: /b\r\n", "moved");
    if (r.target == "/ftp") return response("302 Found", "Location: ftp://127.0.0.1/secret\r\n", "");
    if (r.target == "/file") return response("307 Temporary Redirect", "Location: file:///etc/passwd\r\n", "");
    return response("200 OK", "", "target");
  });
  Json head = send(server.url("/a"));
  EXPECT_EQ(head["status"], 200);
  // The head reports the address that answered, not the one that was asked for.
  EXPECT_EQ(head["url"], server.url("/b"));
  EXPECT_EQ(read_all(head["rid"]), "target");

  for (std::string path : {"/ftp", "/file"}) {
    // The fetch succeeds because the starting URL is plain http; the forbidden scheme appears in
    // the Location header, so it is the send that fails. The message names the starting URL, and
    // just its prefix is compared because the cause follows it.
    const auto rid = ok_json(fetch(server.url(path)));
    const std::string text = rejection_text(invoke(app, "plugin:http|fetch_send", {{"rid", rid}}));
    EXPECT_TRUE(text.starts_with("error sending request for url (" + server.url(path) + "): ")) << text;
  }

  // No redirects: the redirect itself is the answer, body and all.
  head = send(server.url("/a"), {{"maxRedirections", 0}});
  EXPECT_EQ(head["status"], 302);
  EXPECT_EQ(read_all(head["rid"]), "moved");
  // Both bodies were read to their end marker and both refused sends dropped their request, so
  // nothing is held.
  EXPECT_EQ(app.resources().size(), 0u);
}

TEST_F(HttpFixture, MalformedMethodsAndHeadersAreRefusedBeforeAnythingIsSent) {
  // `extra` is merged into the fetch arguments and `text` is the full refusal. In the first case
  // the CR LF would end the header line and start a second one, "X-Evil: 1".
  struct Case {
    Json extra;
    std::string text;
  } cases[] = {
      {{{"headers", Json::parse(R"([["X-Test","a\r\nX-Evil: 1"]])")}}, "invalid HTTP header value of X-Test"},
      {{{"headers", Json::parse(R"([["X Bad","1"]])")}}, "invalid HTTP header name: X Bad"},
      {{{"headers", Json::parse(R"([["","1"]])")}}, "invalid HTTP header name: "},
      {{{"method", "GET /x HTTP/1.1\r\n"}}, "invalid HTTP method: GET /x HTTP/1.1\r\n"},
  };
  for (const auto& c : cases) EXPECT_EQ(rejection_text(fetch("http://127.0.0.1:9/", c.extra)), c.text);
  // 256 does not fit in a byte, so this fails while the arguments are read and carries the
  // argument error's prefix instead of an HTTP message.
  const std::string bad_data = rejection_text(fetch("http://127.0.0.1:9/", {{"data", {1, 256}}}));
  EXPECT_TRUE(bad_data.starts_with("invalid args `clientConfig` for command `plugin:http|fetch`: ")) << bad_data;
  EXPECT_EQ(app.resources().size(), 0u);
}

TEST_F(HttpFixture, AFailedConnectionRejectsTheSend) {
  // A port nobody listens on: bind one, learn its number, close it.
  int port = 0;
  {
    LoopbackHttpServer probe([](const LoopbackRequest&, const Send&) { return std::string(); });
    port = std::stoi(probe.url("").substr(std::string("http://127.0.0.1:").size()));
  }
  const std::string url = "http://127.0.0.1:" + std::to_string(port) + "/";
  // Registering the request works although nobody listens, because the connection is first tried
  // by fetch_send. The failed send still uses the request up.
  const auto rid = ok_json(fetch(url));
  const std::string text = rejection_text(invoke(app, "plugin:http|fetch_send", {{"rid", rid}}));
  EXPECT_TRUE(text.starts_with("error sending request for url (" + url + "): ")) << text;
  EXPECT_EQ(app.resources().size(), 0u);
}

TEST_F(HttpFixture, CancellingReleasesTheRequestOrTheBody) {
  const auto rid = ok_json(fetch("http://127.0.0.1:9/"));
  EXPECT_EQ(ok_json(invoke(app, "plugin:http|fetch_cancel", {{"rid", rid}})), nullptr);
  EXPECT_EQ(app.resources().size(), 0u);
  EXPECT_EQ(rejection_text(invoke(app, "plugin:http|fetch_send", {{"rid", rid}})),
            "resource id " + rid.dump() + " is invalid");

  // A body that stalls after its first part: cancelling it answers the read that waits.
  std::promise<void> release;
  // The handler captures this by value and must be copyable to fit in a std::function; a plain
  // std::future can only be moved.
  auto released = release.get_future().share();
  LoopbackHttpServer server([released](const LoopbackRequest&, const Send& send_part) {
    // Ten bytes are announced and five are sent, so the client has to keep waiting. The "later"
    // returned below would supply the other five.
    send_part("HTTP/1.1 200 OK\r\nContent-Length: 10\r\nConnection: close\r\n\r\nfirst");
    // The wait has a limit, so a test that leaves early on a failed assertion does not hold the
    // handler for ever.
    released.wait_for(std::chrono::seconds(10));
    return std::string("later");
  });
  const Json head = send(server.url("/slow"));
  const auto body = head["rid"].get<std::uint64_t>();
  std::string first;
  // The five bytes may arrive in several chunks. The loop stops by count, as the end marker cannot
  // come while the server stalls.
  while (first.size() < 5) {
    const Bytes chunk = ok_bytes(invoke(app, "plugin:http|fetch_read_body", {{"rid", body}}));
    ASSERT_EQ(chunk.back(), 0);
    first.append(chunk.begin(), chunk.end() - 1);
  }
  EXPECT_EQ(first, "first");

  // This read has no answer yet, so it goes through app.invoke with a responder; the invoke helper
  // returns the reply and would have to wait for it here.
  testing::ReplyCatcher waiting;
  InvokeRequest r = testing::call("plugin:http|fetch_read_body", {{"rid", body}});
  r.responder = waiting.responder();
  app.invoke(std::move(r));
  EXPECT_EQ(ok_json(invoke(app, "plugin:http|fetch_cancel_body", {{"rid", body}})), nullptr);
  EXPECT_EQ(rejection_text(waiting.get()), "Request cancelled");
  EXPECT_EQ(app.resources().size(), 0u);
  // Set after the checks, so the body is still stalled when it is cancelled, and the handler can
  // now finish without sitting out its ten seconds.
  release.set_value();
}

TEST_F(HttpFixture, ALargeBodyStreamsThroughTheBoundedBuffer) {
  std::string big(3 * 1024 * 1024 + 7, '\0');
  // The pattern repeats every 251 bytes, which does not divide a power of two, so a lost, doubled
  // or swapped block of such a size changes the result.
  for (std::size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>(i * 31 % 251);
  LoopbackHttpServer server([&big](const LoopbackRequest&, const Send&) { return response("200 OK", "", big); });
  const Json head = send(server.url("/big"));
  std::size_t chunks = 0;
  EXPECT_EQ(read_all(head["rid"], &chunks), big);
  // The body is 3145735 bytes, and dividing by 262144 gives 12. Chunks of at most 256 KiB need 13
  // answers for the data and one for the marker, so 14 or more pass, while one giant chunk would
  // fail.
  EXPECT_GT(chunks, big.size() / (256 * 1024));
}

}  // namespace
}  // namespace qm::shell
