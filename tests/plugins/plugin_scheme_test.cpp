// The qmplugin responder on real folders: which tree each request path reaches (candidate, shipped,
// installed), what is never served (host entries, paths that are no plugin id, links, directories), the
// refusals that touch no disk, and the response's headers and media types.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "plugins/plugin_scheme.h"
#include "support/temp_dir.h"

namespace qm::plugins {
namespace {

namespace fs = std::filesystem;
using testing_support::TempDir;

// It has the form of a UUID because the candidate route takes no other folder name; "not-a-uuid"
// in the first test is the counter-example.
constexpr std::string_view kSchemeToken = "6f1c2a3b-4d5e-4f60-8a7b-9c0d1e2f3a4b";

// An output stream does not create missing folders, so the parent is made first. The stream is a
// temporary: it closes at the end of its statement, and the text is on disk before a request reads
// it.
void put(const fs::path& path, const std::string& text) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << text;
}

std::string body_of(const PluginFileResponse& r) { return std::string(r.body.begin(), r.body.end()); }

// The order of the members matters: `plugins` and `shipped` are built from `dir`, which must
// therefore be declared before them. The two counters record how often the responder asks for a
// root.
struct Trees {
  TempDir dir;
  fs::path plugins = dir.path() / "plugins";
  fs::path shipped = dir.path() / "bundled-plugins";
  int plugins_asked = 0;
  int shipped_asked = 0;

  Trees() {
    // The dictionary plugin exists in both trees with a different text in each, so the body of a
    // response tells which tree answered.
    put(shipped / "dictionary/main.js", "shipped dictionary");
    put(shipped / "dictionary/assets/font.woff2", "font");
    put(plugins / "dictionary/main.js", "installed dictionary");
    put(plugins / "notes/main.js", "installed notes");
    put(plugins / "notes/a..b.js", "dots");
    put(plugins / "notes/app.JS", "upper");
    put(plugins / "notes/archive.tar.gz", "archive");
    put(plugins / "notes/a.woff2", "woff2");
    put(plugins / "notes/.js", "hidden");
    put(plugins / "notes/style.css", "css");
    put(plugins / "notes/m.mjs", "mjs");
    put(plugins / "notes/mod.wasm", "wasm");
    put(plugins / "notes/data.json", "json");
    put(plugins / "notes/icon.svg", "svg");
    put(plugins / "notes/README", "readme");
    put(plugins / "manifest.json", "top-level manifest");
    put(plugins / ".candidates" / std::string(kSchemeToken) / "main.js", "candidate");
    put(plugins / ".candidates" / (".staging-" + std::string(kSchemeToken)) / "main.js", "staging");
    put(plugins / ".updates/notes/previous/main.js", "previous");
    put(plugins / ".rollback/notes/main.js", "rollback");
    put(plugins / ".installing-x/main.js", "installing");
    put(dir.path() / "outside/secret.js", "outside");
    // Both links lead to files that exist. A 404 for them therefore shows a refused link and not a
    // missing target.
    fs::create_directory_symlink(dir.path() / "outside", plugins / "linked");
    fs::create_symlink(plugins / "notes/main.js", plugins / "notes/link.js");
  }

  PluginFileResponse get(std::string_view path) {
    PluginTreeRoots roots;
    // The roots are handed over as callbacks and not as paths, so a test can tell a request that
    // looked at a tree from one refused by its text alone.
    roots.plugins_dir = [this]() -> std::optional<fs::path> {
      ++plugins_asked;
      return plugins;
    };
    roots.shipped_root = [this]() -> std::optional<fs::path> {
      ++shipped_asked;
      return shipped;
    };
    return respond_plugin_path(path, roots);
  }
};

TEST(PluginScheme, EachPathReachesItsTreeOrNothing) {
  Trees trees;
  struct Case {
    std::string path;  // owned: some are built from the token below
    std::string_view body;  // empty: 404
    std::string_view rule;
  };
  const std::string candidate = "/__candidate/" + std::string(kSchemeToken) + "/main.js";
  const Case cases[] = {
      {"/dictionary/main.js", "shipped dictionary", "the shipped copy wins over an installed one"},
      {"//dictionary/main.js", "shipped dictionary", "leading slashes are removed"},
      {"/dictionary/main.js?v=2", "", "the responder gets the path only: a query is not part of it"},
      {"/notes/main.js", "installed notes", "an installed plugin is served from plugins/<id>/"},
      {"/notes//main.js", "installed notes", "empty steps are dropped like a canonical path drops them"},
      {"/notes/./main.js", "installed notes", "a '.' step is dropped"},
      {"/dictionary/assets", "", "a directory is not served"},
      {"/dictionary/main.js/", "", "a file named as a directory is not served"},
      {candidate, "candidate", "a staged candidate is served through __candidate/<token>/"},
      {"/__candidate/" + std::string(kSchemeToken) + "/", "", "an empty file part forms no pair"},
      {"/__candidate/not-a-uuid/main.js", "", "a token that is no UUID forms no pair"},
      {"/__candidate/.staging-" + std::string(kSchemeToken) + "/main.js", "", "a staging folder is never served"},
      {"/.candidates/" + std::string(kSchemeToken) + "/main.js", "", "host entries are not reachable by their own names"},
      {"/.updates/notes/previous/main.js", "", ".updates is never served"},
      {"/.rollback/notes/main.js", "", ".rollback is never served"},
      {"/.installing-x/main.js", "", ".installing- folders are never served"},
      {"/manifest.json", "", "a path without an id segment is not plugins/<path>"},
      {"/C:/notes.txt", "", "a first segment that is no plugin id forms no pair"},
      {"/linked/secret.js", "", "a link out of the tree is not followed"},
      {"/notes/link.js", "", "a link inside the tree is not followed either"},
      {"/missing/main.js", "", "a missing plugin is 404"},
  };
  for (const Case& c : cases) {
    const PluginFileResponse r = trees.get(c.path);
    // An empty body stands for "expect 404", so this table cannot describe a file that is served
    // with no content.
    if (c.body.empty()) {
      EXPECT_EQ(r.status, 404) << c.rule;
    } else {
      EXPECT_EQ(r.status, 200) << c.rule;
      EXPECT_EQ(body_of(r), c.body) << c.rule;
    }
  }
}

TEST(PluginScheme, RefusedPathsTouchNoTree) {
  Trees trees;
  // The file notes/a..b.js is really on disk, so its refusal comes from the ".." in the text, even
  // inside a longer name. The form with %2E is refused as it stands and not decoded into main.js.
  for (std::string_view path : {"/", "///", "", "dictionary/../tts/main.js", "a..b.js", "notes/a..b.js",
                                "dictionary/main%2Ejs", "dictionary\\main.js"}) {
    const PluginFileResponse r = trees.get(path);
    EXPECT_EQ(r.status, 404) << path;
    // A refusal still carries the origin header, and it has no content type. The whole header list
    // is compared, so an additional header would fail too.
    EXPECT_EQ(r.headers, (decltype(r.headers){{"access-control-allow-origin", "*"}})) << path;
    EXPECT_TRUE(r.body.empty()) << path;
  }
  // These counts must be read before the two requests below, which may ask for the plugins folder.
  EXPECT_EQ(trees.plugins_asked, 0);
  EXPECT_EQ(trees.shipped_asked, 0);
  // A path that forms no shipped pair never asks for the shipped root (and so never extracts).
  trees.get("/__candidate/" + std::string(kSchemeToken) + "/main.js");
  trees.get("/manifest.json");
  EXPECT_EQ(trees.shipped_asked, 0);
}

TEST(PluginScheme, FoundFilesCarryTheirTypeThenTheOrigin) {
  Trees trees;
  // The extension is matched by its exact letter case, so app.JS gets the general binary type.
  // Only the last extension counts for archive.tar.gz, and a name that is nothing but ".js" counts
  // as having none.
  const std::pair<std::string_view, std::string_view> cases[] = {
      {"/notes/main.js", "text/javascript"},  {"/notes/m.mjs", "text/javascript"},
      {"/notes/style.css", "text/css"},        {"/notes/data.json", "application/json"},
      {"/notes/mod.wasm", "application/wasm"}, {"/notes/icon.svg", "image/svg+xml"},
      {"/notes/a.woff2", "font/woff2"},        {"/notes/app.JS", "application/octet-stream"},
      {"/notes/archive.tar.gz", "application/octet-stream"}, {"/notes/README", "application/octet-stream"},
      {"/notes/.js", "application/octet-stream"},
  };
  for (const auto& [path, type] : cases) {
    const PluginFileResponse r = trees.get(path);
    // A 404 has other headers, so the comparison below would only repeat the failure; the
    // assertion ends the test here.
    ASSERT_EQ(r.status, 200) << path;
    EXPECT_EQ(r.headers, (decltype(r.headers){{"content-type", std::string(type)}, {"access-control-allow-origin", "*"}}))
        << path;
  }
  // No files with these names exist in the trees, so the function that picks the type is called
  // directly. "x." shows that a dot with nothing after it is no known extension.
  for (const auto& [name, type] : std::initializer_list<std::pair<std::string_view, std::string_view>>{
           {"x.png", "image/png"}, {"x.otf", "font/otf"}, {"x.ttf", "font/ttf"}, {"x.woff", "font/woff"},
           {"x.Png", "application/octet-stream"}, {"x.", "application/octet-stream"}}) {
    EXPECT_EQ(plugin_file_content_type(name), type) << name;
  }
}

TEST(PluginScheme, UnresolvedRootsRemoveOnlyTheirPairs) {
  Trees trees;
  // An empty optional means that the root could not be resolved. It takes away only the places
  // below that root, and the search goes on with the others.
  PluginTreeRoots no_shipped;
  no_shipped.plugins_dir = [&]() -> std::optional<fs::path> { return trees.plugins; };
  no_shipped.shipped_root = [] { return std::optional<fs::path>(); };
  // With both roots present the shipped copy wins for this path. Without the shipped root the same
  // request falls through to the installed copy.
  EXPECT_EQ(body_of(respond_plugin_path("/dictionary/main.js", no_shipped)), "installed dictionary");
  PluginTreeRoots no_plugins;
  no_plugins.plugins_dir = [] { return std::optional<fs::path>(); };
  no_plugins.shipped_root = [&]() -> std::optional<fs::path> { return trees.shipped; };
  EXPECT_EQ(body_of(respond_plugin_path("/dictionary/main.js", no_plugins)), "shipped dictionary");
  // Installed plugins and candidates both lie below the plugins folder, so losing that one root
  // turns both requests into a 404.
  EXPECT_EQ(respond_plugin_path("/notes/main.js", no_plugins).status, 404);
  EXPECT_EQ(respond_plugin_path("/__candidate/" + std::string(kSchemeToken) + "/main.js", no_plugins).status, 404);
}

}  // namespace
}  // namespace qm::plugins
