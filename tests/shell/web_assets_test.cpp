// The embedded web asset table: the perfect-hash lookup, the serving fallback chain, decompression, and
// the content-security-policy hashes generated with the table.
#include "shell/web_assets.h"

#include <brotli/encode.h>
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "core/base64.h"
#include "core/command_error.h"
#include "core/sha256.h"
#include "shell/web_asset_hash.h"
#include "shell/web_asset_scripts.h"

namespace qm::shell {
namespace {

namespace fs = std::filesystem;

// These tests use two kinds of table: the embedded one from web_asset_table(), compared with the
// dist folder as it is on disk when the test runs, and small ones that OwnTable builds from
// strings to check a lookup rule apart from the real files. A lookup gives a compressed asset,
// decompress_web_asset turns it back into bytes, and serve_web_asset joins lookup, decompression
// and headers. The folder has to hold the same web build the table was generated from, or the
// comparisons fail.
const fs::path kDist = fs::path(QM_TEST_SOURCE_DIR) / ".." / "web" / "dist";

std::string read_file(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

std::string text(const Bytes& b) { return std::string(b.begin(), b.end()); }

// Gives the quoted form that a policy lists. The hash is taken over the script's uncompressed
// bytes, since that is what a browser hashes.
std::string csp_hash_of(std::string_view content) {
  const auto digest = sha256(std::span(reinterpret_cast<const std::uint8_t*>(content.data()), content.size()));
  return "'sha256-" + base64_encode(digest) + "'";
}

std::vector<std::uint8_t> compress(std::string_view raw) {
  std::size_t size = BrotliEncoderMaxCompressedSize(raw.size()) + 16;
  std::vector<std::uint8_t> out(size);
  // The size is the room in the buffer on the way in and the number of bytes written on the way
  // out, so the buffer is cut to it afterwards.
  EXPECT_TRUE(BrotliEncoderCompress(5, BROTLI_DEFAULT_WINDOW, BROTLI_MODE_GENERIC, raw.size(),
                                    reinterpret_cast<const std::uint8_t*>(raw.data()), &size, out.data()));
  out.resize(size);
  return out;
}

// A table made at test time, the way the generator makes one.
struct OwnTable {
  using Files = std::vector<std::pair<std::string, std::string>>;
  explicit OwnTable(Files files) {
    for (auto& [path, content] : files) {
      paths.push_back(std::move(path));
      contents.push_back(compress(content));
    }
    // A second loop, run once paths and contents are complete: the assets and the keys refer into
    // those vectors, and a push_back that moves their elements could leave such views dangling.
    for (std::size_t i = 0; i < paths.size(); ++i) assets.push_back({paths[i], contents[i]});
    std::vector<std::string_view> keys(paths.begin(), paths.end());
    layout = web_asset_hash::build_layout(keys);
  }
  // The last two lists, of script and page hashes, stay empty. The assets' contents belong to this
  // object, which therefore has to outlive the table.
  WebAssetTable table() const { return WebAssetTable({assets, layout.displacements, layout.slots, {}, {}}); }

  std::vector<std::string> paths;
  std::vector<std::vector<std::uint8_t>> contents;
  std::vector<WebAsset> assets;
  web_asset_hash::Layout layout;
};

TEST(WebAssetTable, EmbedsEveryFileOfTheDistFolder) {
  const WebAssetTable& table = web_asset_table();
  std::size_t files = 0;
  for (const auto& entry : fs::recursive_directory_iterator(kDist)) {
    if (!entry.is_regular_file()) continue;
    ++files;
    const std::string path = "/" + fs::relative(entry.path(), kDist).generic_string();
    const WebAsset* asset = table.get(path);
    ASSERT_NE(asset, nullptr) << path;
    EXPECT_EQ(asset->path, path);
    EXPECT_EQ(text(decompress_web_asset(*asset)), read_file(entry.path())) << path;
  }
  // The loop shows that each file is in the table; equal counts show that the table has nothing
  // more.
  EXPECT_EQ(table.assets().size(), files);
  EXPECT_NE(table.get("/index.html"), nullptr);
}

TEST(WebAssetTable, PerfectHashFindsEveryPathAndNothingElse) {
  std::vector<std::pair<std::string, std::string>> files;
  // Each file's content carries its own number, so a lookup that lands on another file's slot
  // shows up as wrong content.
  for (int i = 0; i < 447; ++i) files.emplace_back(fmt::format("/assets/chunk-{}.js", i), fmt::format("c{}", i));
  const OwnTable own(std::move(files));
  const WebAssetTable table = own.table();
  for (int i = 0; i < 447; ++i) {
    const std::string path = fmt::format("/assets/chunk-{}.js", i);
    const WebAsset* a = table.get(path);
    ASSERT_NE(a, nullptr) << path;
    EXPECT_EQ(text(decompress_web_asset(*a)), fmt::format("c{}", i));
  }
  // A perfect hash sends an unknown key to some slot as well, so get has to compare the stored
  // path. The near misses are one number too high, another case, and a missing leading slash.
  for (const char* absent : {"/assets/chunk-447.js", "/assets/chunk-1.JS", "", "/", "assets/chunk-1.js"}) {
    EXPECT_EQ(table.get(absent), nullptr) << absent;
  }
}

TEST(WebAssetTable, FallbackChain) {
  const OwnTable own(OwnTable::Files{{"/index.html", "page"},
                                     {"/about.html", "about"},
                                     {"/docs/index.html", "docs"},
                                     {"/assets/index-DGfd6BTi.css", "css"}});
  const WebAssetTable table = own.table();
  struct Case {
    const char* rule;
    const char* request;
    const char* served;
  };
  // "/docs" is no path of the table and neither is "/docs.html", so "/docs/index.html" is served.
  // "/ABOUT" matches nothing because of its case and ends at the single page.
  const Case cases[] = {
      {"path as it is", "/assets/index-DGfd6BTi.css", "/assets/index-DGfd6BTi.css"},
      {"with .html", "/about", "/about.html"},
      {"with /index.html", "/docs", "/docs/index.html"},
      {"the single page for anything else", "/reader/settings", "/index.html"},
      {"root", "/", "/index.html"},
      {"no case folding", "/ABOUT", "/index.html"},
  };
  for (const auto& c : cases) {
    const WebAsset* a = table.resolve(c.request);
    ASSERT_NE(a, nullptr) << c.rule;
    EXPECT_EQ(a->path, c.served) << c.rule;
  }
  // Without an /index.html the chain has no last resort, and resolve answers null.
  const OwnTable no_page(OwnTable::Files{{"/a.js", "x"}});
  EXPECT_EQ(no_page.table().resolve("/b"), nullptr);
}

TEST(WebAssetTable, ScriptHashesComeFromTheSameBuild) {
  const WebAssetTable& table = web_asset_table();
  std::vector<std::string> expected;
  // Hashes are collected in the order of the assets, and the comparison below expects the table to
  // list them in that order too.
  for (const auto& asset : table.assets()) {
    if (web_asset_scripts::is_script_path(asset.path)) {
      expected.push_back(csp_hash_of(text(decompress_web_asset(asset))));
    }
  }
  // With no script in the table, two empty lists would compare equal and prove nothing.
  ASSERT_FALSE(expected.empty());
  std::vector<std::string> actual(table.script_hashes().begin(), table.script_hashes().end());
  EXPECT_EQ(actual, expected);
  for (const auto& h : actual) {
    EXPECT_TRUE(h.starts_with("'sha256-") && h.ends_with("'")) << h;
    // Eight characters of 'sha256- with its opening quote, 44 of base64 for the 32 bytes of the
    // digest, and the closing quote.
    EXPECT_EQ(h.size(), 8u + 44u + 1u) << h;
  }
  // One page, with no inline scripts of its own.
  ASSERT_EQ(table.page_hashes().size(), 1u);
  EXPECT_EQ(table.page_hashes()[0].path, "/index.html");
  EXPECT_TRUE(table.page_hashes_of("/index.html").empty());
}

TEST(ContentSecurityPolicy, InlineScriptsOfAPage) {
  struct Case {
    const char* rule;
    std::string_view html;
    std::vector<std::string> scripts;
  };
  // The contents have to come out byte for byte, line breaks included, or their hash would not
  // match the browser's. Tag names match in any case but as whole names, so <scripts> is no
  // script, and an element that never closes gives nothing.
  const Case cases[] = {
      {"external scripts are not inline", "<script type=\"module\" src=\"/a.js\"></script>", {}},
      {"contents kept exactly", "<SCRIPT>\n let a = 1;\n</SCRIPT><p>x</p><script type=module>b()</script >",
       {"\n let a = 1;\n", "b()"}},
      {"an attribute that only contains src", "<script data-srcset=\"x\">c()</script>", {"c()"}},
      {"other elements", "<scripts>no</scripts><noscript>n</noscript>", {}},
      {"unclosed element", "<script>d()", {}},
  };
  for (const auto& c : cases) EXPECT_EQ(web_asset_scripts::inline_scripts(c.html), c.scripts) << c.rule;
}

TEST(ContentSecurityPolicy, ScriptSourcesAreExtended) {
  const std::string_view production =
      "default-src 'self'; style-src 'self' 'unsafe-inline' blob:; script-src 'self' 'wasm-unsafe-eval' qmplugin: "
      "http://qmplugin.localhost; worker-src 'self' blob:";
  const std::string_view a[] = {"'sha256-AAA='", "'sha256-BBB='"};
  const std::string_view page[] = {"'sha256-PPP='"};
  struct Case {
    const char* rule;
    std::string_view csp;
    std::span<const std::string_view> table, page;
    std::string expected;
  };
  // A browser ignores default-src for scripts once a script-src exists. The added directive
  // therefore repeats the sources 'self' and blob: before the hashes, or scripts allowed until
  // then would be blocked. With neither directive scripts are unrestricted, and adding one would
  // restrict them.
  const Case cases[] = {
      {"script-src gets the table's and the page's hashes", production, a, page,
       "default-src 'self'; style-src 'self' 'unsafe-inline' blob:; script-src 'self' 'wasm-unsafe-eval' qmplugin: "
       "http://qmplugin.localhost 'sha256-AAA=' 'sha256-BBB=' 'sha256-PPP='; worker-src 'self' blob:"},
      {"no hashes: unchanged", production, {}, {}, std::string(production)},
      {"default-src stands in for a missing script-src", "default-src 'self' blob:; img-src data:", a, {},
       "default-src 'self' blob:; img-src data:; script-src 'self' blob: 'sha256-AAA=' 'sha256-BBB='"},
      {"neither directive: unchanged", "img-src data:", a, {}, "img-src data:"},
  };
  for (const auto& c : cases) EXPECT_EQ(csp_with_script_hashes(c.csp, c.table, c.page), c.expected) << c.rule;
}

TEST(ServeWebAsset, PagesCarryThePolicyAndEverythingIsDecompressed) {
  const WebAssetTable& table = web_asset_table();
  const std::string csp = "default-src 'self'; script-src 'self'";

  // This route is no file, so the single page is served, and the type and the policy header follow
  // the asset found, not the path requested.
  const SchemeResponse page = serve_web_asset(table, "/reader/settings", csp);
  EXPECT_EQ(page.status, 200);
  EXPECT_EQ(text(page.body), read_file(kDist / "index.html"));
  std::string expected_csp = csp;
  // Appending at the end works because script-src is the last directive of this policy; the page
  // has no hashes of its own to add.
  for (auto h : table.script_hashes()) (expected_csp += ' ') += h;
  EXPECT_EQ(page.headers, (Headers{{"Content-Type", "text/html"}, {"Content-Security-Policy", expected_csp}}));

  const SchemeResponse style = serve_web_asset(table, "/assets/app.css", csp);
  EXPECT_EQ(text(style.body), read_file(kDist / "assets" / "app.css"));
  // A stylesheet gets its type and no policy header.
  EXPECT_EQ(style.headers, (Headers{{"Content-Type", "text/css"}}));
}

TEST(ServeWebAsset, DamagedContentIsAnInternalError) {
  const std::uint8_t garbage[] = {0xff, 0xff, 0xff, 0xff};
  const WebAsset bad{"/bad.js", garbage};
  // Caught by hand instead of with EXPECT_THROW, because the code and the message, which names the
  // asset, are checked too.
  try {
    decompress_web_asset(bad);
    FAIL() << "expected an error";
  } catch (const CommandError& e) {
    EXPECT_EQ(e.code, "internal");
    EXPECT_TRUE(e.message.starts_with("web asset /bad.js is not valid brotli")) << e.message;
  }
  const auto whole = compress("some text that is long enough");
  // Two bytes short, the stream ends before the decoder is done. That has to be an error as well,
  // not a shortened text.
  const WebAsset cut{"/cut.js", std::span(whole).first(whole.size() - 2)};
  EXPECT_THROW(decompress_web_asset(cut), CommandError);
}

}  // namespace
}  // namespace qm::shell
