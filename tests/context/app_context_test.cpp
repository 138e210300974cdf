/*
 * Checks the context that the program starts with, and the reader of the configuration document it
 * is built from. The AppContext tests share one context, built over a one-page asset table, and
 * compare its fields with literals, so a change to the embedded configuration has to be repeated
 * here. The AppConfigReader tests hand small documents to the parser instead, to show its defaults
 * and the wording of its errors. The startup tests make builds of their own, because there the
 * build itself is under test, once succeeding and once ending the process.
 */
#include "context/app_context.h"

#include <gtest/gtest.h>

#include "core/base64.h"
#include "core/command_error.h"

namespace qm::context {
namespace {

// A table of one page. get wants the key with its leading slash and answers nullopt otherwise;
// iterate must visit the same pair, or the two views of the table would disagree.
class FakeAssets : public AssetTable {
 public:
  std::optional<std::string> get(std::string_view key) const override {
    if (key == "/index.html") return "<html></html>";
    return std::nullopt;
  }
  void iterate(const std::function<void(std::string_view, std::string_view)>& visit) const override {
    visit("/index.html", "<html></html>");
  }
  std::vector<std::string_view> csp_hashes(std::string_view) const override { return {}; }
};

// Built on the first call and shared by reference after that, so the tests must leave it as it is.
// Being a local static, it is not built before main: a build that throws fails the test that asked
// for it, and the next call tries again.
const AppContext& context() {
  static const AppContext c = build_app_context(std::make_unique<FakeAssets>());
  return c;
}

// Adjacent literals join with nothing between them, so the space that ends a row is part of the
// policy: without the one after "font-src" the text would read "font-src'self'".
constexpr std::string_view kProductionPolicy =
    "default-src 'self'; img-src 'self' blob: data: qmplugin: http://qmplugin.localhost qmblob: "
    "http://qmblob.localhost; media-src 'self' blob: data:; style-src 'self' 'unsafe-inline' blob:; font-src "
    "'self' data: blob: qmplugin: http://qmplugin.localhost; script-src 'self' 'wasm-unsafe-eval' qmplugin: "
    "http://qmplugin.localhost; worker-src 'self' blob:; frame-src 'self' blob:; connect-src 'self' ipc: "
    "http://ipc.localhost blob: https: wss: http://localhost:* http://127.0.0.1:* http://10.0.2.2:* "
    "ws://localhost:* ws://127.0.0.1:* ws://10.0.2.2:*";
// Unlike the production policy this one has no frame-src, so by the CSP fallback rules frames come
// under default-src here.
constexpr std::string_view kDevelopmentPolicy =
    "default-src 'self' 'unsafe-inline' 'unsafe-eval' blob: data:; img-src 'self' blob: data: https: http: "
    "qmplugin: qmblob:; media-src 'self' blob: data: https: http:; style-src 'self' 'unsafe-inline'; font-src "
    "'self' data: blob: https: qmplugin: http://qmplugin.localhost; script-src 'self' 'unsafe-inline' "
    "'unsafe-eval' qmplugin: http://qmplugin.localhost; worker-src 'self' blob:; connect-src 'self' ws: wss: "
    "http: https:";

// Lists the directive names in policy order by cutting at "; " and keeping what precedes the first
// space: "default-src 'self'; img-src blob:" gives default-src and img-src. A policy that ended in
// "; " would add an empty last name, which the comparisons below would show.
std::vector<std::string> directive_names(std::string_view policy) {
  std::vector<std::string> names;
  std::size_t start = 0;
  while (start <= policy.size()) {
    const std::size_t end = policy.find("; ", start);
    // For the last directive end is npos, and end - start would be a meaningless length, so npos
    // itself is passed and substr runs to the end of the text.
    const std::string_view d = policy.substr(start, end == std::string_view::npos ? end : end - start);
    names.emplace_back(d.substr(0, d.find(' ')));
    if (end == std::string_view::npos) break;
    start = end + 2;
  }
  return names;
}

TEST(AppContext, IdentityAndPackage) {
  const AppContext& c = context();
  EXPECT_EQ(c.config.product_name, "Quiremark");
  EXPECT_EQ(c.config.version, "0.6.1");
  EXPECT_EQ(c.config.identifier, "com.quiremark.app");
  EXPECT_EQ(c.package.name, "Quiremark");
  // The package holds the version in parsed form, while the configuration keeps the text "0.6.1";
  // both have to move together at a release.
  EXPECT_EQ(c.package.version, (SemanticVersion{0, 6, 1, "", ""}));
  EXPECT_EQ(c.package.authors, "");
  EXPECT_NE(c.package.authors.data(), nullptr);  // empty, not absent
  EXPECT_EQ(c.package.description, "Quiremark desktop shell");
  EXPECT_EQ(c.package.package_name, "quire-mark-desktop");
  EXPECT_FALSE(c.app_icon.has_value());
  // Four bytes a pixel: 32 * 32 * 4 = 4096, which ties the buffer to the width and height checked
  // next.
  EXPECT_EQ(c.window_icon.rgba.size(), 4096u);
  EXPECT_EQ(c.window_icon.width, 32u);
  EXPECT_EQ(c.window_icon.height, 32u);
  ASSERT_NE(c.assets, nullptr);
  EXPECT_EQ(c.assets->get("/index.html"), "<html></html>");
  EXPECT_EQ(c.authority.manifests.size(), 22u);
  // The same total is pinned in the command authority test, so a granted or withdrawn key changes
  // both.
  EXPECT_EQ(c.authority.commands.allowed.size(), 134u);
  ASSERT_EQ(c.global_scripts.size(), 11u);
  EXPECT_EQ(c.global_scripts.data(), plugin_global_scripts().data());  // referred to, not copied
}

TEST(AppContext, BuildAndBundleSettings) {
  const AppConfig& c = context().config;
  ASSERT_TRUE(c.build.dev_url);
  EXPECT_EQ(c.build.dev_url->to_string(), "http://localhost:5173/");
  EXPECT_EQ(c.build.frontend_dist, std::filesystem::path("../../web/dist"));
  EXPECT_EQ(c.bundle.icons, (std::vector<std::string>{"icons/32x32.png", "icons/128x128.png", "icons/128x128@2x.png",
                                                      "icons/icon.icns", "icons/icon.ico"}));
  EXPECT_TRUE(c.bundle.active);
  EXPECT_EQ(c.bundle.targets, "all");
  EXPECT_TRUE(c.bundle.create_updater_artifacts);
  EXPECT_FALSE(c.app.tray_icon.has_value());
  EXPECT_TRUE(c.app.global_api);
  EXPECT_FALSE(c.app.platform_private_api);
  EXPECT_FALSE(c.app.toolkit_app_id);
}

TEST(AppContext, MainWindow) {
  const auto& windows = context().config.app.windows;
  // Stops the test here on a wrong count, since windows[0] is read next.
  ASSERT_EQ(windows.size(), 1u);
  const WindowSettings& w = windows[0];
  EXPECT_EQ(w.label, "main");
  EXPECT_FALSE(w.create);
  EXPECT_FALSE(w.drag_drop_enabled);
  // std::get throws when the variant holds another type, so the kind is asserted before the path
  // is read.
  ASSERT_TRUE(std::holds_alternative<AppPage>(w.url));
  EXPECT_EQ(std::get<AppPage>(w.url).path, "index.html");
  EXPECT_EQ(w.width, 1200.0);
  EXPECT_EQ(w.height, 800.0);
  EXPECT_EQ(w.min_width, 900.0);
  EXPECT_EQ(w.min_height, 600.0);
  EXPECT_FALSE(w.max_width || w.max_height || w.x || w.y);
  EXPECT_EQ(w.title, "Quiremark");
  EXPECT_EQ(w.title_bar_style, TitleBarStyle::overlay);
  EXPECT_EQ(w.traffic_light_position, (LogicalPosition{16, 26}));
  EXPECT_TRUE(w.hidden_title);
  // An opaque colour: f5, f1, e8 in hex with alpha ff.
  EXPECT_EQ(w.background_color, (Color{245, 241, 232, 255}));
  // Defaults of the fields the document does not set.
  EXPECT_TRUE(w.resizable && w.maximizable && w.minimizable && w.closable && w.focus && w.focusable && w.visible &&
              w.decorations && w.shadow && w.allow_link_preview && w.general_autofill_enabled);
  // A joined condition fails without saying which field was set; split it for a while to find the
  // culprit.
  EXPECT_FALSE(w.fullscreen || w.transparent || w.maximized || w.always_on_top || w.skip_taskbar ||
               w.incognito || w.use_https_scheme || w.javascript_disabled);
  EXPECT_FALSE(w.devtools || w.theme || w.prevent_overflow || w.window_effects || w.background_throttling ||
               w.proxy_url || w.data_directory || w.data_store_identifier || w.user_agent);
  EXPECT_EQ(w.scroll_bar_style, ScrollBarStyle::standard);
}

TEST(AppContext, SecurityPoliciesByteForByte) {
  const SecuritySettings& s = context().config.app.security;
  // Both policies are optional and are dereferenced below, so their presence is asserted first.
  ASSERT_TRUE(s.csp && s.dev_csp);
  EXPECT_EQ(s.csp->text, kProductionPolicy);
  // A second guard beside the text: the same slip made in the document and in the constant above
  // still fails here if it changes the length.
  EXPECT_EQ(s.csp->text.size(), 542u);
  EXPECT_EQ(s.dev_csp->text, kDevelopmentPolicy);
  EXPECT_EQ(s.dev_csp->text.size(), 420u);
  EXPECT_EQ(directive_names(s.csp->text),
            (std::vector<std::string>{"default-src", "img-src", "media-src", "style-src", "font-src", "script-src",
                                      "worker-src", "frame-src", "connect-src"}));
  EXPECT_EQ(directive_names(s.dev_csp->text),
            (std::vector<std::string>{"default-src", "img-src", "media-src", "style-src", "font-src", "script-src",
                                      "worker-src", "connect-src"}));
  EXPECT_EQ(s.csp_exempt_directives, std::vector<std::string>{"style-src"});
  EXPECT_FALSE(s.freeze_prototype);
  EXPECT_FALSE(s.asset_protocol.enabled);
  EXPECT_TRUE(s.asset_protocol.scope.empty());
  EXPECT_EQ(s.pattern, PagePattern::brownfield);
  EXPECT_TRUE(s.capabilities.empty());
  EXPECT_FALSE(s.headers.has_value());
}

TEST(AppContext, PluginSettings) {
  const PluginSettings& p = context().config.plugins;
  EXPECT_EQ(p.size(), 2u);
  // The http plugin has commands in the authority but no settings entry here.
  EXPECT_FALSE(p.contains("http"));
  // dump writes compact JSON with object keys sorted by name, so "appLink" comes before "scheme"
  // whatever order the document uses; array order is kept.
  EXPECT_EQ(p.at("deep-link").dump(), R"({"desktop":{"schemes":["quiremark"]},"mobile":[{"appLink":false,"scheme":["quiremark"]}]})");
  const nlohmann::json& updater = p.at("updater");
  std::vector<std::string> keys;
  for (const auto& [k, _] : updater.items()) keys.push_back(k);
  // The whole key list is compared, so an added updater setting fails here as well as a lost one.
  EXPECT_EQ(keys, (std::vector<std::string>{"endpoints", "pubkey", "windows"}));
  EXPECT_EQ(updater.at("windows").dump(), R"({"installMode":"passive"})");
  ASSERT_EQ(updater.at("endpoints").size(), 1u);
  const std::string endpoint = updater.at("endpoints")[0].get<std::string>();
  EXPECT_TRUE(endpoint.starts_with("https://"));
  EXPECT_TRUE(endpoint.ends_with("/quire-mark/releases/latest/download/latest.json"));
  // The key is a minisign public key file in standard Base64: a comment line and an Ed25519 key line.
  const std::string pubkey = updater.at("pubkey").get<std::string>();
  EXPECT_EQ(pubkey.size(), 152u);
  // Two layers of Base64: this one yields the two-line key file, and the decoding further down
  // yields the bytes of its second line.
  const auto file = base64_decode(pubkey);
  ASSERT_TRUE(file);
  const std::string text(file->begin(), file->end());
  EXPECT_TRUE(text.starts_with("untrusted comment: minisign public key ")) << text;
  const std::size_t nl = text.find('\n');
  ASSERT_NE(nl, std::string::npos);
  // Takes the second line without its final newline, hence the 2: for "c\nKEY\n" the size is 6 and
  // nl is 1, so 3 characters are taken from index 2. This relies on the text ending in a newline,
  // which the next check confirms.
  const std::string key_line = text.substr(nl + 1, text.size() - nl - 2);
  EXPECT_EQ(text.back(), '\n');
  const auto key = base64_decode(key_line);
  ASSERT_TRUE(key);
  // 2 + 8 + 32 bytes. Asserted, because the first two are indexed next.
  ASSERT_EQ(key->size(), 42u);  // "Ed", key id, public key
  EXPECT_EQ((*key)[0], 'E');
  EXPECT_EQ((*key)[1], 'd');
}

TEST(AppContext, FileAssociationsStayInTheDocument) {
  // Parses the raw document rather than going through AppConfig, as the associations are looked up
  // by their JSON keys. A missing key makes at() throw, which fails the test.
  const auto doc = nlohmann::json::parse(app_config_document());
  const auto& rows = doc.at("bundle").at("fileAssociations");
  ASSERT_EQ(rows.size(), 9u);
  std::vector<std::string> names;
  std::size_t extensions = 0;
  for (const auto& row : rows) {
    names.push_back(row.at("name").get<std::string>());
    extensions += row.at("ext").size();
    EXPECT_EQ(row.at("role"), "Viewer");
  }
  EXPECT_EQ(names, (std::vector<std::string>{"EPUB", "MOBI", "AZW", "FB2", "CBZ", "CBR", "PDF", "TXT", "HTML"}));
  EXPECT_EQ(extensions, 16u);
  // Three plain strings in braces build a JSON array, so the order of the extensions is compared
  // too.
  EXPECT_EQ(rows[2].at("ext"), (nlohmann::json{"azw3", "azw", "kf8"}));
}

// The window object is empty, so what is read from it is the reader's own default: 800 by 600 and
// create true, where the program's document ends up with 1200 by 800 and create false. At the top
// level an identifier is enough.
TEST(AppConfigReader, DefaultsOfTheShellsReader) {
  const AppConfig c = parse_app_config(R"({"identifier": "a.b.app", "app": {"windows": [{}]}})");
  const WindowSettings& w = c.app.windows.at(0);
  EXPECT_EQ(w.label, "main");
  EXPECT_TRUE(w.create);
  EXPECT_TRUE(w.drag_drop_enabled);
  EXPECT_EQ(w.width, 800.0);
  EXPECT_EQ(w.height, 600.0);
  EXPECT_FALSE(w.min_width || w.min_height || w.traffic_light_position || w.background_color);
  EXPECT_FALSE(w.hidden_title);
  EXPECT_EQ(w.title, "Trellis App");
  EXPECT_EQ(w.title_bar_style, TitleBarStyle::visible);
  EXPECT_FALSE(c.product_name.has_value());
  EXPECT_FALSE(c.app.global_api);
  // The hyphenated spelling of a key is read too.
  const AppConfig h = parse_app_config(R"({"identifier": "a", "app": {"windows": [{"min-width": 10, "drag-drop-enabled": false}]}})");
  EXPECT_EQ(h.app.windows[0].min_width, 10.0);
  EXPECT_FALSE(h.app.windows[0].drag_drop_enabled);
  // Eight hex digits put alpha last: 01, 02, 03 and 80 become 1, 2, 3 and 128.
  EXPECT_EQ(parse_app_config(R"({"identifier": "a", "app": {"windows": [{"backgroundColor": "#01020380"}]}})")
                .app.windows[0]
                .background_color,
            (Color{1, 2, 3, 128}));
}

// Each expected message is the path of the offending key, with array indexes, then a colon and the
// defect. A null message stands for broken JSON, where the rest of the text is left open and just
// the common prefix is checked. The two colour rows differ in kind: "#f5f1e" has five digits,
// "#f5f1eg" has six characters of which g is no hex digit.
TEST(AppConfigReader, DefectsOfTheDocument) {
  const struct {
    const char* document;
    const char* message;
  } rows[] = {
      {"{", nullptr},
      {R"({})", "identifier: missing"},
      {R"({"identifier": 1})", "identifier: expected a text"},
      {R"({"identifier": "a", "colour": 1})", "colour: unknown key"},
      {R"({"identifier": "a", "build": {"devUrl": "localhost"}})", "build.devUrl: not a URL: localhost"},
      {R"({"identifier": "a", "app": {"windows": [{"width": "wide"}]}})", "app.windows[0].width: expected a number"},
      {R"({"identifier": "a", "app": {"windows": [{"minWidth": 1, "min-width": 2}]}})",
       "app.windows[0].minWidth: set twice"},
      {R"({"identifier": "a", "app": {"windows": [{"titleBarStyle": "Fancy"}]}})",
       "app.windows[0].titleBarStyle: unknown title-bar style: Fancy"},
      {R"({"identifier": "a", "app": {"windows": [{"backgroundColor": "#f5f1e"}]}})",
       "app.windows[0].backgroundColor: not a colour: #f5f1e"},
      {R"({"identifier": "a", "app": {"windows": [{"backgroundColor": "#f5f1eg"}]}})",
       "app.windows[0].backgroundColor: not a colour: #f5f1eg"},
      {R"({"identifier": "a", "app": {"security": {"csp": ["default-src"]}}})", "app.security.csp: expected a text"},
  };
  for (const auto& row : rows) {
    try {
      parse_app_config(row.document);
      // Reached when the parser accepted the document. An exception of another type is not caught
      // below and ends the test without trying the remaining rows.
      ADD_FAILURE() << row.document;
    } catch (const CommandError& e) {
      EXPECT_EQ(e.code, "internal");
      EXPECT_TRUE(e.message.starts_with("called `Result::unwrap()` on an `Err` value: ")) << e.message;
      if (row.message != nullptr) {
        EXPECT_EQ(e.message, std::string("called `Result::unwrap()` on an `Err` value: ") + row.message);
      }
    }
  }
}

TEST(SemanticVersion, Parses) {
  EXPECT_EQ(parse_semantic_version("0.6.1"), (SemanticVersion{0, 6, 1, "", ""}));
  EXPECT_EQ(parse_semantic_version("1.2.3-rc.1+build.5"), (SemanticVersion{1, 2, 3, "rc.1", "build.5"}));
  // Besides a wrong number of parts, these cover leading zeros, in the core ("01.2.3") and in a
  // numeric pre-release part ("1.2.3-01"), and a "-" or "+" with nothing after it.
  for (const char* bad : {"", "1", "1.2", "1.2.3.4", "01.2.3", "1.2.x", "1.2.3-", "1.2.3-01", "1.2.3+"}) {
    EXPECT_FALSE(parse_semantic_version(bad)) << bad;
  }
}

TEST(AppContextStartup, BuildsOnItsOwnThread) {
  // Builds a context of its own instead of using the shared one, so that the exiting variant is
  // also run with a builder that succeeds.
  const AppContext c = build_app_context_or_exit(std::make_unique<FakeAssets>());
  EXPECT_EQ(c.config.identifier, "com.quiremark.app");
  EXPECT_NE(c.assets, nullptr);
}

TEST(AppContextStartupDeathTest, FailedBuildExitsWith101) {
  // In this style the child process runs the test binary afresh instead of continuing from a bare
  // fork, which matters when other threads may be running.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // The empty object has no identifier, so parse_app_config throws and the return after it is not
  // reached; it is there to give the lambda its result. The expected output is a regular
  // expression, hence the escaped parentheses around unwrap's empty argument list.
  EXPECT_EXIT(run_context_builder_or_exit([]() -> AppContext {
                parse_app_config("{}");
                return build_app_context(nullptr);
              }),
              testing::ExitedWithCode(101),
              "the generated application context panicked during creation: called `Result::unwrap\\(\\)` on an "
              "`Err` value: identifier: missing");
}

}  // namespace
}  // namespace qm::context
