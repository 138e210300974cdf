// The updater's page commands against a loopback HTTP server, through the shell's invoke path: the page's
// headers reach the manifest and package requests, headers that could smuggle more into a request are
// refused before anything is sent, "allowDowngrades" offers older releases, "timeout" ends a transfer that
// never gets an answer with the facility's error, and "proxy" sends the requests through the proxy.
#include "desktop/updater_plugin.h"

#include <gtest/gtest.h>

#include <chrono>
#include <future>

#include "core/base64.h"
#include "json/writer.h"
#include "shell/app_builder.h"
#include "support/local_http_server.h"
#include "support/plugin_test_support.h"

namespace qm::desktop {
namespace {

using shell::testing::invoke;
using shell::testing::ok_json;
using shell::testing::rejection_text;

// A limit for a broken run, so that the test fails instead of hanging; not a speed goal.
constexpr auto kSafetyLimit = std::chrono::seconds(30);

// The updater plugin over the embedded settings, its endpoint and protocols replaced for the loopback.
struct UpdaterApp {
  // The lambda keeps its own copy of the endpoint and starts from fresh embedded settings on each
  // call. Version 0.6.1 is the baseline of the tests below: 0.5.0 counts as older, 0.7.0 as newer.
  // The protocols are set to plain http because the local test servers do not speak TLS.
  explicit UpdaterApp(std::string endpoint) {
    shell::AppBuilder builder;
    builder.plugin(shell::FrameworkPlugin{std::string(kUpdaterPluginName), {}, updater_plugin_commands([endpoint] {
                                            UpdaterSettings s = embedded_updater_settings();
                                            s.config.endpoints = {endpoint};
                                            s.options.current_version = "0.6.1";
                                            s.options.protocols = "http";
                                            return s;
                                          })});
    t = shell::testing::make_authorised_app(std::move(builder), dir.path());
  }
  shell::Reply call(const std::string& cmd, nlohmann::json args) { return invoke(*t->app, "plugin:updater|" + cmd, std::move(args)); }

  // Declared before the app, so it is destroyed after it: the app's directory still exists while
  // the app shuts down.
  shell::testing::TempDir dir;
  std::unique_ptr<shell::testing::TestApp> t;
};

// A "headers" argument as the page script builds it: a list of [name, value] pairs.
nlohmann::json pairs(std::initializer_list<std::pair<std::string, std::string>> headers) {
  // Starting from an explicit array makes an empty list "[]" and not null. As a list, unlike an
  // object, it also keeps the order and any name given twice.
  nlohmann::json out = nlohmann::json::array();
  for (const auto& [name, value] : headers) out.push_back(nlohmann::json::array({name, value}));
  return out;
}

// A manifest offering `version` with its package at `package_url` (the signature is not the package's: the
// downloads here end at the signature check, after the request).
std::string manifest(const std::string& version, const std::string& package_url) {
  // Valid base64 around text that is no signature, so a download gets as far as fetching the
  // package and is then rejected.
  const std::string sig = base64_encode(as_bytes(std::string("untrusted comment: x\nnot a signature\n")));
  return nlohmann::json{{"version", version},
                        {"platforms", {{"linux-x86_64", {{"url", package_url}, {"signature", sig}}}}}}
      .dump();
}

// Follows one update through both commands: "check" answers with a rid, and "download" hands that
// rid back. The headers given to the check are thus expected on the package request too, merged
// with the download's own.
TEST(UpdaterPlugin, ThePagesHeadersReachTheManifestAndThePackageRequests) {
  testing::LocalHttpServer server;
  // The last member of a route says whether the answer carries a Content-Length; the progress test
  // below switches it off.
  server.route("/latest.json", {200, manifest("0.7.0", server.url("/pkg")), true});
  server.route("/pkg", {200, "package bytes", true});
  UpdaterApp u(server.url("/latest.json"));
  const auto update = ok_json(u.call("check", {{"headers", pairs({{"X-Library", "shelf-7"}, {"Authorization", "Bearer abc"}})},
                                              {"timeout", 20000}}));
  ASSERT_TRUE(update.is_object());
  EXPECT_EQ(update["version"], "0.7.0");
  // The channel text names page callback 5. The header is spelled "x-library" here and "X-Library"
  // in the check, so replacing it requires names to be compared without regard to case.
  const auto download = u.call("download", {{"onEvent", "__CHANNEL__:5"}, {"rid", update["rid"]},
                                            {"headers", pairs({{"x-library", "shelf-8"}, {"X-Download", "1"}})}});
  // This rejection is the expected end: the signature can be judged once the package has arrived,
  // so the package request has been recorded by now.
  EXPECT_TRUE(rejection_text(download).starts_with("the update package failed its signature check")) << rejection_text(download);

  const auto requests = server.requests();
  // An ASSERT, because the lines below index both requests and must not run with fewer.
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[0].path, "/latest.json");
  // The server records header names in lower case. A missing one makes at() throw, which also
  // fails the test.
  EXPECT_EQ(requests[0].headers.at("x-library"), "shelf-7");
  EXPECT_EQ(requests[0].headers.at("authorization"), "Bearer abc");
  // The page did not pass this one; the updater adds it to the manifest request itself.
  EXPECT_EQ(requests[0].headers.at("accept"), "application/json");
  EXPECT_EQ(requests[1].path, "/pkg");
  EXPECT_EQ(requests[1].headers.at("x-library"), "shelf-8") << "the download's header replaces the check's";
  EXPECT_EQ(requests[1].headers.at("authorization"), "Bearer abc") << "the check's headers go with its download";
  EXPECT_EQ(requests[1].headers.at("x-download"), "1");
}

TEST(UpdaterPlugin, HeadersThatCouldSmuggleMoreIntoTheRequestAreRefused) {
  testing::LocalHttpServer server;
  server.route("/latest.json", {200, manifest("0.7.0", server.url("/pkg")), true});
  UpdaterApp u(server.url("/latest.json"));
  struct Case {
    std::string name, value, refusal;
  };
  const std::string line_break = "a header name or value may not contain CR, LF or NUL";
  // The refusal quotes a bad name with its control characters escaped, so CR LF shows as the four
  // characters \r\n; for a bad value it names the header but leaves the value out. The NUL case
  // needs the explicit length 3: built from the bare literal, the string would end at the NUL and
  // be the harmless "1".
  const std::vector<Case> cases = {
      {"X-A\r\nInjected", "1", "the header \"X-A\\r\\nInjected\" is refused: " + line_break},
      {"X-A", "1\r\nInjected: 1", "the header \"X-A\" is refused: " + line_break},
      {"X-A", "1\nInjected: 1", "the header \"X-A\" is refused: " + line_break},
      {"X-A", "1\rInjected: 1", "the header \"X-A\" is refused: " + line_break},
      {"X-A", std::string("1\0x", 3), "the header \"X-A\" is refused: " + line_break},
      {"X A", "1", "the header name \"X A\" is refused: it is not an HTTP token"},
      {"X-A:", "1", "the header name \"X-A:\" is refused: it is not an HTTP token"},
      {"", "1", "a header without a name is refused"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(rejection_text(u.call("check", {{"headers", pairs({{c.name, c.value}})}})), c.refusal) << c.refusal;
  }
  // Checked once after the loop, which covers the whole table, since the cases share one server
  // and one app.
  EXPECT_TRUE(server.requests().empty()) << "nothing is sent with a refused header";
  // An object in place of the list is refused as well, with a message that shows the expected pair
  // form.
  EXPECT_NE(rejection_text(u.call("check", {{"headers", {{"headers", "as an object"}}}})).find("[name, value]"),
            std::string::npos);
}

TEST(UpdaterPlugin, AllowingDowngradesOffersAnyOtherVersion) {
  testing::LocalHttpServer server;
  UpdaterApp u(server.url("/latest.json"));
  struct Case {
    const char* offered;
    bool allow;
    std::optional<std::string> found;
  };
  // Measured against 0.6.1: 0.5.0 is found when downgrades are allowed and is otherwise answered
  // with null, not with an error. The running version itself is not offered even with the flag,
  // and 0.7.0 is found either way.
  const std::vector<Case> cases = {
      {"0.5.0", false, std::nullopt}, {"0.5.0", true, "0.5.0"}, {"0.6.1", true, std::nullopt},
      {"0.7.0", false, "0.7.0"},      {"0.7.0", true, "0.7.0"},
  };
  for (const auto& c : cases) {
    // Routing the same path again replaces the previous round's manifest, so a single app can
    // serve the whole table.
    server.route("/latest.json", {200, manifest(c.offered, server.url("/pkg")), true});
    const auto answer = ok_json(u.call("check", {{"allowDowngrades", c.allow}}));
    if (c.found) {
      ASSERT_TRUE(answer.is_object()) << c.offered << " allow " << c.allow;
      EXPECT_EQ(answer["version"], *c.found);
    } else {
      EXPECT_TRUE(answer.is_null()) << c.offered << " allow " << c.allow;
    }
  }
}

TEST(UpdaterPlugin, ATimeoutEndsATransferThatGetsNoAnswer) {
  std::promise<void> release;
  // A shared future can be copied, so the handler holds its own handle on the release signal.
  std::shared_future<void> released = release.get_future().share();
  testing_support::LoopbackHttpServer silent([released](const auto&, const auto&) {
    // Bounded, so a client that ignores its timeout gets an empty answer after 30 seconds; the
    // "Timeout" check below then fails instead of the test hanging.
    released.wait_for(kSafetyLimit);
    return std::string();
  });
  UpdaterApp u(silent.url("/latest.json"));
  const auto reply = u.call("check", {{"timeout", 200}});
  // Released before the reply is examined, so the handler can return and the server can stop
  // whatever the checks find.
  release.set_value();
  const std::string text = rejection_text(reply);
  EXPECT_TRUE(text.starts_with("fetching the release manifest failed: ")) << text;
  EXPECT_NE(text.find("Timeout"), std::string::npos) << text;
  // One request also shows that a timed-out check is not tried again.
  EXPECT_EQ(silent.requests().size(), 1u);
}

// Names under .invalid are reserved and do not resolve, so finding the update proves that the
// request went to the proxy and not to the host in the URL.
TEST(UpdaterPlugin, RequestsGoThroughTheProxy) {
  testing::LocalHttpServer proxy;
  const std::string endpoint = "http://updates.invalid/latest.json";
  // The route is keyed by the full URL because an HTTP proxy receives the absolute address as its
  // request target, not just the path.
  proxy.route(endpoint, {200, manifest("0.7.0", "http://updates.invalid/pkg"), true});
  UpdaterApp u(endpoint);
  const auto update = ok_json(u.call("check", {{"proxy", proxy.url("")}}));
  ASSERT_TRUE(update.is_object());
  EXPECT_EQ(update["version"], "0.7.0");
  ASSERT_EQ(proxy.requests().size(), 1u);
  EXPECT_EQ(proxy.requests()[0].path, endpoint) << "a proxy is asked for the whole URL";
}

// Compares the answer as text, since parsing it would hide the order of its members and the
// difference between a null and an absent date or body.
TEST(UpdaterPlugin, TheFoundUpdateAsItsText) {
  testing::LocalHttpServer server;
  UpdaterApp u(server.url("/latest.json"));
  nlohmann::json dated = nlohmann::json::parse(manifest("0.7.0", server.url("/pkg")));
  dated["pub_date"] = "2026-01-02T03:04:05Z";
  dated["notes"] = "Fixes \"shelves\"\n";
  struct Case {
    nlohmann::json manifest;
    std::string date_and_body;
  };
  const Case cases[] = {
      {nlohmann::json::parse(manifest("0.7.0", server.url("/pkg"))), R"("date":null,"body":null)"},
      {dated, R"("date":"2026-01-02T03:04:05Z","body":"Fixes \"shelves\"\n")"},
  };
  for (const auto& c : cases) {
    // Served indented, while rawJson is expected as write_json renders the parsed value: the
    // served text is not passed through as it came.
    server.route("/latest.json", {200, c.manifest.dump(2), true});
    // std::get throws if the reply is a rejection, which fails the test here.
    const std::string text = std::get<shell::OkJson>(u.call("check", nlohmann::json::object())).json;
    // The rid is not fixed by the test, so it is read from the answer and spliced into the
    // expected text.
    const std::string rid = std::to_string(nlohmann::json::parse(text)["rid"].get<std::uint64_t>());
    EXPECT_EQ(text, R"({"rid":)" + rid + R"(,"currentVersion":"0.6.1","version":"0.7.0",)" + c.date_and_body +
                        R"(,"rawJson":)" + json::write_json(c.manifest) + "}");
  }
}

TEST(UpdaterPlugin, TheDownloadsProgressMessagesAsTheirTexts) {
  struct Case {
    bool content_length;
    std::string started;
  };
  const Case cases[] = {
      {true, R"({"event":"Started","data":{"contentLength":13}})"},
      {false, R"({"event":"Started","data":{"contentLength":null}})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.started);
    // A new server and app for each round, so the message index starts at 0 again.
    testing::LocalHttpServer server;
    server.route("/latest.json", {200, manifest("0.7.0", server.url("/pkg")), true});
    server.route("/pkg", {200, "package bytes", c.content_length});
    UpdaterApp u(server.url("/latest.json"));
    const auto update = ok_json(u.call("check", nlohmann::json::object()));
    ASSERT_TRUE(update.is_object());
    u.call("download", {{"onEvent", "__CHANNEL__:5"}, {"rid", update["rid"]}});  // ends at the signature check
    std::vector<std::string> messages;
    for (const auto& call : u.t->host.page_callbacks()) {
      if (call.callback_id == 5) messages.push_back(call.argument);
    }
    // Started, at least one Progress, Finished and one closing message make four.
    ASSERT_GE(messages.size(), 4u);
    const auto indexed = [](std::size_t i, const std::string& message) {
      return R"({"index":)" + std::to_string(i) + R"(,"message":)" + message + "}";
    };
    EXPECT_EQ(messages[0], indexed(0, c.started));
    std::uint64_t received = 0;
    // The number of chunks is up to the transfer, so the lengths are summed and not listed. The
    // loop stops before the last two messages: Finished, and a closing one whose text is not
    // compared.
    for (std::size_t i = 1; i + 2 < messages.size(); ++i) {
      // indexed() appends a "}" that does not belong after an unfinished message, so the prefix is
      // used without its last character.
      const std::string prefix = indexed(i, R"({"event":"Progress","data":{"chunkLength":)");
      ASSERT_TRUE(messages[i].starts_with(prefix.substr(0, prefix.size() - 1))) << messages[i];
      // With a prefix of P characters, the message is P - 1 characters, the digits and three
      // closing braces. Its size minus P minus 2 therefore leaves the digits, two of them for a
      // chunk of 13.
      const std::string length = messages[i].substr(prefix.size() - 1, messages[i].size() - prefix.size() - 2);
      received += std::stoull(length);
      // stoull stops at the first character that is no digit, so the whole message is rebuilt and
      // compared to catch anything extra.
      EXPECT_EQ(messages[i], indexed(i, R"({"event":"Progress","data":{"chunkLength":)" + length + "}}"));
    }
    // "package bytes" is 13 bytes long, however it was split.
    EXPECT_EQ(received, 13u);
    EXPECT_EQ(messages[messages.size() - 2], indexed(messages.size() - 2, R"({"event":"Finished"})"));
  }
}

}  // namespace
}  // namespace qm::desktop
