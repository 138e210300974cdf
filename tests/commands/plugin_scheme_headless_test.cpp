// The qmplugin scheme, the shipped plugins and the sandbox policy through `quiremark --headless` on a data
// folder of its own: custom-scheme requests as JSON lines, the shipped extraction at the first request
// that needs it (once per process, decided by the version marker), and the policy header on the main
// window's own responses under the sandbox prefix.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <filesystem>
#include <fstream>

#include "core/base64.h"
#include "plugins/embedded_plugins.h"
#include "plugins/sandbox_policy.h"
#include "support/headless_peer.h"

namespace qm::commands {
namespace {

namespace fs = std::filesystem;
using Json = nlohmann::json;
using shell::testing::HeadlessPeerTest;

// The same token names the folder under .candidates and the segment after __candidate/ in the
// request, so both uses must stay equal for the candidate lookup to find its file.
constexpr std::string_view kSchemeToken = "0f4b8c6e-2a1d-4c3b-9e8f-7a6b5c4d3e2f";

// Binary mode keeps the bytes as given, which the marker tests need because a single line end
// changes their outcome. The temporary stream closes at the end of the statement, so the file is
// complete before the next request is sent.
void put(const fs::path& path, const std::string& text) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
}

// Looks the file up in the plugins compiled into the test, so expected bodies follow the shipped
// content. An unknown id or path gives a marker text, which makes the comparison fail with a
// readable reason.
std::string embedded_file(std::string_view id, std::string_view path) {
  for (const plugins::EmbeddedPlugin& p : plugins::embedded_bundled_plugins()) {
    if (p.id != id) continue;
    for (const plugins::EmbeddedEntry& e : p.tree->entries) {
      if (e.path == path) return std::string(e.contents.begin(), e.contents.end());
    }
  }
  return "<not embedded>";
}

struct PluginSchemeHeadless : HeadlessPeerTest {
  // Where the program unpacks the shipped plugins. A test that wants an earlier extraction writes
  // here before its first plugin request, because that request settles whether the tree is
  // rewritten.
  fs::path shipped() const { return data_dir() / "bundled-plugins"; }
  fs::path plugins() const { return data_dir() / "plugins"; }
  // Asks the running program, so the marker tests need no edit at a version change. This is a
  // command and not a scheme request, and it leaves the shipped tree unextracted.
  std::string version() { return host.call("plugin:app|version")["ok"].get<std::string>(); }

  // The response of one scheme request.
  Json get(std::string_view uri) {
    // EXPECT is used because a fatal gtest assertion cannot stand in a function that returns a
    // value. Without a response the result is null and the caller's own checks fail too.
    Json reply = host.request({{"uri", std::string(uri)}});
    EXPECT_TRUE(reply.contains("response")) << reply.dump();
    return reply["response"];
  }
  static std::string body(const Json& response) {
    const auto bytes = base64_decode(response["bodyBase64"].get<std::string>()).value();
    return std::string(bytes.begin(), bytes.end());
  }
  // Headers arrive as a list of [name, value] pairs, so a name may occur twice. Returning all its
  // values lets a test tell no header, one header and a duplicate apart. The name is compared
  // exactly, in lower case.
  static Json headers_named(const Json& response, std::string_view name) {
    Json out = Json::array();
    for (const auto& h : response["headers"]) {
      if (h[0] == name) out.push_back(h[1]);
    }
    return out;
  }
};

const Json kNotFoundHeaders = Json::parse(R"([["access-control-allow-origin","*"]])");

TEST_F(PluginSchemeHeadless, RefusedPathsAnswer404WithoutExtracting) {
  // Two consecutive dots are refused even inside a name, as in a..b.js, and so are a percent
  // escape and a backslash. The first two paths name no plugin at all.
  for (std::string_view path : {"/", "///", "/dictionary/../tts/main.js", "/a..b.js", "/dictionary/main%2Ejs",
                                "/dictionary\\main.js"}) {
    const Json r = get("qmplugin://localhost" + std::string(path));
    EXPECT_EQ(r["status"], 404) << path;
    EXPECT_EQ(r["headers"], kNotFoundHeaders) << path;
    EXPECT_EQ(r["bodyBase64"], "") << path;
  }
  // The 404 answers alone would look the same after an extraction. The absent folder shows that
  // the path is refused before the shipped tree is touched.
  EXPECT_FALSE(fs::exists(shipped())) << "no request above needed the shipped plugins";
}

TEST_F(PluginSchemeHeadless, ShippedCandidateAndInstalledTrees) {
  // Same plugin id and path as a shipped file but different content, so the body tells which tree
  // answered.
  put(plugins() / "dictionary/main.js", "installed dictionary");
  put(plugins() / ".candidates" / std::string(kSchemeToken) / "main.js", "candidate");
  put(plugins() / ".updates/notes/previous/main.js", "previous");
  put(plugins() / "notes/app.JS", "upper");
  put(plugins() / "notes/archive.tar.gz", "archive");
  put(plugins() / "notes/a.woff2", "woff2");

  const Json shipped_main = get("qmplugin://localhost/dictionary/main.js");
  EXPECT_EQ(shipped_main["status"], 200);
  EXPECT_EQ(shipped_main["headers"], Json::parse(R"([["content-type","text/javascript"],["access-control-allow-origin","*"]])"));
  EXPECT_EQ(body(shipped_main), embedded_file("dictionary", "main.js")) << "the shipped copy wins";
  EXPECT_EQ(get("qmplugin://localhost//dictionary/main.js"), shipped_main);
  EXPECT_EQ(get("qmplugin://localhost/dictionary/main.js?v=2"), shipped_main) << "the query is not read";
  EXPECT_EQ(body(get("qmplugin://localhost/__candidate/" + std::string(kSchemeToken) + "/main.js")), "candidate");
  // The file was written above, so this 404 means the folder is not served, not that the file is
  // absent.
  EXPECT_EQ(get("qmplugin://localhost/.updates/notes/previous/main.js")["status"], 404);
  // A folder inside a shipped plugin: the font requested below lies in it, yet the folder itself
  // has no answer but 404.
  EXPECT_EQ(get("qmplugin://localhost/editorial-themes/assets")["status"], 404);

  // Only the last extension counts, so archive.tar.gz is looked up as gz. The lookup is
  // case-sensitive: main.js is text/javascript, while app.JS falls back to
  // application/octet-stream.
  const std::pair<std::string_view, std::string_view> types[] = {
      {"notes/app.JS", "application/octet-stream"},
      {"notes/archive.tar.gz", "application/octet-stream"},
      {"notes/a.woff2", "font/woff2"},
      {"editorial-themes/assets/eb-garamond-latin-700.woff2", "font/woff2"},
      {"editorial-themes/manifest.json", "application/json"},
  };
  for (const auto& [path, type] : types) {
    const Json r = get("qmplugin://localhost/" + std::string(path));
    EXPECT_EQ(r["status"], 200) << path;
    // Json::array is spelled out because nlohmann reads a braced list of string-led pairs as an
    // object, which would never equal the list of pairs in the response.
    EXPECT_EQ(r["headers"], (Json::array({Json::array({"content-type", type}), Json::array({"access-control-allow-origin", "*"})})))
        << path;
  }
  const Json missing = get("qmplugin://localhost/notes/missing.js");
  EXPECT_EQ(missing["status"], 404);
  EXPECT_EQ(missing["headers"], kNotFoundHeaders);
}

TEST_F(PluginSchemeHeadless, TheMainWindowsSandboxResponsesCarryThePolicy) {
  const std::string policy =
      plugins::decode_sandbox_policy_json(plugins::kBundledSandboxPolicyJson).contentSecurityPolicy;
  const Json worker = get("trellis://localhost/assets/plugin-sandbox/worker.js");
  EXPECT_EQ(worker["status"], 200);
  // Comparing with a one-element array also rejects a second policy header, since browsers enforce
  // every policy they receive together.
  EXPECT_EQ(headers_named(worker, "content-security-policy"), Json::array({policy}));
  EXPECT_NE(body(worker).find("self.onmessage"), std::string::npos);
  // A path the bundle lacks gets the page, whose own policy the sandbox policy replaces.
  const Json fallback = get("trellis://localhost/assets/plugin-sandbox/missing.js");
  EXPECT_EQ(headers_named(fallback, "content-security-policy"), Json::array({policy}));
  // The edges of the prefix: no trailing slash, another letter case, and an ordinary page. Each is
  // still served, but without the sandbox policy.
  for (std::string_view uri : {"trellis://localhost/assets/plugin-sandbox", "trellis://localhost/Assets/plugin-sandbox/x.js",
                               "trellis://localhost/index.html"}) {
    const Json r = get(uri);
    EXPECT_EQ(r["status"], 200) << uri;
    for (const auto& value : headers_named(r, "content-security-policy")) EXPECT_NE(value, policy) << uri;
  }
  // A plugin file under the same path is not of the application's own origin.
  put(plugins() / "assets/plugin-sandbox/worker.js", "plugin worker");
  const Json plugin_file = get("qmplugin://localhost/assets/plugin-sandbox/worker.js");
  EXPECT_EQ(body(plugin_file), "plugin worker");
  EXPECT_EQ(headers_named(plugin_file, "content-security-policy"), Json::array());
}

TEST_F(PluginSchemeHeadless, AMatchingMarkerLeavesTheTreeAlone) {
  // The marker has to equal the version byte for byte. With it in place the nearly empty tree
  // counts as extracted, so dictionary is missing and the edited tts file survives.
  put(shipped() / ".version", version());
  put(shipped() / "tts/main.js", "kept by hand");
  EXPECT_EQ(get("qmplugin://localhost/dictionary/main.js")["status"], 404) << "the deleted file is not written back";
  EXPECT_EQ(body(get("qmplugin://localhost/tts/main.js")), "kept by hand");
}

TEST_F(PluginSchemeHeadless, AMarkerWithALineEndRewritesTheTreeOncePerProcess) {
  put(shipped() / ".version", version() + "\n");
  // A file no shipped plugin has. Its removal shows that the tree is replaced and not merely
  // written over.
  put(shipped() / "dictionary/extra.txt", "stray");
  EXPECT_EQ(body(get("qmplugin://localhost/dictionary/main.js")), embedded_file("dictionary", "main.js"));
  EXPECT_FALSE(fs::exists(shipped() / "dictionary/extra.txt"));
  std::ifstream marker(shipped() / ".version", std::ios::binary);
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(marker), {}), version());
  // Later requests never extract again, whatever the marker says now.
  fs::remove(shipped() / "jumper/main.js");
  // This marker would call for a rewrite in a new process. Here the decision was already taken, so
  // the removed main.js stays missing while the manifest beside it is still served.
  put(shipped() / ".version", "another version");
  EXPECT_EQ(get("qmplugin://localhost/jumper/main.js")["status"], 404);
  EXPECT_EQ(body(get("qmplugin://localhost/jumper/manifest.json")), embedded_file("jumper", "manifest.json"));
}

}  // namespace
}  // namespace qm::commands
