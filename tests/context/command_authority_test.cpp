/*
 * Checks the table of commands the main window may call, and the decisions drawn from it. One
 * group of tests pins the table itself: its keys, the entries under them and the URL scopes that
 * entries name by id. Another sends keys and callers through check_invocation, whose matched
 * entries url_in_scope needs to judge a URL. The last test decides which pages count as local, the
 * condition on which the entries rest. Counts and scope ids are literals, so a changed grant
 * usually touches several tests.
 */
#include "context/command_authority.h"

#include <gtest/gtest.h>

#include "context/permission_manifest.h"
#include "context/shell_names.h"

namespace qm::context {
namespace {

const CommandAuthority& authority() { return main_window_authority(); }

// Returns the allow patterns in table order and leaves out the deny list, which the caller has to
// check separately.
std::vector<std::string> urls(const GrantedScope& scope) {
  std::vector<std::string> out;
  for (const UrlScopeEntry& e : scope.allow) out.emplace_back(e.url);
  return out;
}

// Keys and entries are counted apart because a key may be granted more than once: the four window
// queries that CaseTable calls "granted twice" bring 134 keys to 138 entries. The six scoped
// entries are the opener's open_url and the five http commands.
TEST(CommandAuthority, GoldenCountsAndOrder) {
  std::size_t entries = 0, scoped = 0;
  for (const AuthorityKey& k : authority().allowed) {
    entries += k.entries.size();
    for (const AllowedCommand& e : k.entries) {
      EXPECT_EQ(e.origin.kind, CommandOrigin::Kind::local);
      // Asserted so that windows[0] below exists.
      ASSERT_EQ(e.windows.size(), 1u);
      EXPECT_EQ(e.windows[0], "main");
      EXPECT_TRUE(e.webviews.empty());
      if (e.scope_id) ++scoped;
    }
  }
  EXPECT_EQ(authority().allowed.size(), 134u);
  EXPECT_EQ(entries, 138u);
  EXPECT_EQ(scoped, 6u);
  EXPECT_EQ(authority().allowed.front().key, "plugin:app|bundle_type");
  EXPECT_EQ(authority().allowed.back().key, "plugin:window|unminimize");
  EXPECT_TRUE(authority().denied.empty());
  EXPECT_TRUE(authority().global_scopes.empty());
  // In keeping with this, CaseTable expects the program's own commands to be allowed with no
  // matching entry.
  EXPECT_FALSE(authority().app_commands_checked);

  // Keys per plugin.
  std::map<std::string, int> per_plugin;
  for (const AuthorityKey& k : authority().allowed) {
    // "plugin:" is 7 characters long, so the name runs from index 7 to the bar: in
    // "plugin:app|bundle_type" the bar is at 10, and 10 - 7 = 3 characters give "app".
    ++per_plugin[std::string(k.key.substr(7, k.key.find('|') - 7))];
  }
  // These counts add up to the 134 keys above, so a new grant changes the total and one row here.
  const std::map<std::string, int> expected{
      {"app", 8},     {"clipboard-manager", 1}, {"decorum", 1}, {"deep-link", 1}, {"dialog", 3},
      {"event", 4},   {"http", 5},              {"image", 5},   {"log", 1},       {"mcp-bridge", 13},
      {"menu", 22},   {"opener", 2},            {"path", 8},    {"process", 1},   {"resources", 1},
      {"tray", 12},   {"updater", 4},           {"webview", 4}, {"window", 38}};
  EXPECT_EQ(per_plugin, expected);
}

// Ids run from 1 without a gap. Id 1 is the opener's list, and 2 to 6 are five equal lists, one
// for each http command, so a change to the fetch patterns must reach all five.
TEST(CommandAuthority, ScopeTables) {
  ASSERT_EQ(authority().command_scopes.size(), 6u);
  const std::vector<std::string> fetch{"https://**", "http://**", "http://localhost:*", "http://127.0.0.1:*"};
  for (std::uint64_t id = 1; id <= 6; ++id) {
    const GrantedScope* scope = authority().command_scope(id);
    ASSERT_NE(scope, nullptr) << id;
    EXPECT_TRUE(scope->deny.empty());
    const std::vector<std::string> open_url{"https://**", "http://localhost:*/**"};
    EXPECT_EQ(urls(*scope), id == 1 ? open_url : fetch) << id;
  }
  // Ids just outside the range at either end give null instead of a neighbouring scope.
  EXPECT_EQ(authority().command_scope(0), nullptr);
  EXPECT_EQ(authority().command_scope(7), nullptr);
  EXPECT_EQ(authority().command_scopes.front().id, 1u);
  EXPECT_EQ(authority().command_scopes.back().id, 6u);
}

// Every key is allowed by some permission of the manifest its plugin name stands for.
TEST(CommandAuthority, EveryKeyIsAllowedByAPermissionOfItsManifest) {
  const PermissionManifests manifests = build_permission_manifests();
  for (const AuthorityKey& k : authority().allowed) {
    // The fixed offset 7 below holds for keys with this prefix alone, so any other key stops the
    // test.
    ASSERT_TRUE(k.key.starts_with("plugin:")) << k.key;
    const std::size_t bar = k.key.find('|');
    const std::string plugin(k.key.substr(7, bar - 7));
    const std::string command(k.key.substr(bar + 1));
    auto it = manifests.find(plugin);
    // Keys leave out the "core:" prefix, so a name not found as it stands is tried once more with
    // it: "window" becomes "core:window".
    if (it == manifests.end()) it = manifests.find("core:" + plugin);
    ASSERT_NE(it, manifests.end()) << k.key;
    bool allowed = false;
    // One permission that allows the command is enough. This shows that the key exists in its
    // manifest, not which permission granted it.
    for (const auto& [_, p] : it->second.permissions) {
      allowed = allowed || std::find(p.allowed_commands.begin(), p.allowed_commands.end(), command) !=
                               p.allowed_commands.end();
    }
    EXPECT_TRUE(allowed) << k.key;
  }
}

// entries is the number of matched entries, not a measure of permission: a program command is
// allowed with 0. scope is compared when there is at least one entry.
struct Case {
  const char* rule;
  std::string key;
  std::string window;
  bool allowed;
  std::size_t entries;
  std::optional<std::uint64_t> scope;  // of the first entry
};

TEST(CommandAuthority, CaseTable) {
  // Kept in a variable because Caller takes the page by pointer, so the URL has to outlive the
  // calls at the end of the test.
  const Url remote = *parse_url("https://example.com/page");
  const Case cases[] = {
      {"allowed key from main", "plugin:window|close", "main", true, 1, std::nullopt},
      {"label differs in case", "plugin:window|close", "Main", false, 0, std::nullopt},
      {"label only begins with main", "plugin:window|close", "main2", false, 0, std::nullopt},
      {"label is a prefix of main", "plugin:window|close", "mai", false, 0, std::nullopt},
      {"granted twice", "plugin:window|is_maximized", "main", true, 2, std::nullopt},
      {"granted twice", "plugin:window|is_focused", "main", true, 2, std::nullopt},
      {"granted twice", "plugin:window|is_fullscreen", "main", true, 2, std::nullopt},
      {"granted twice", "plugin:window|is_minimized", "main", true, 2, std::nullopt},
      {"window command not granted", "plugin:window|set_title", "main", false, 0, std::nullopt},
      {"fetch scope", "plugin:http|fetch", "main", true, 1, 2},
      {"fetch scope", "plugin:http|fetch_cancel", "main", true, 1, 3},
      {"fetch scope", "plugin:http|fetch_send", "main", true, 1, 4},
      {"fetch scope", "plugin:http|fetch_read_body", "main", true, 1, 5},
      {"fetch scope", "plugin:http|fetch_cancel_body", "main", true, 1, 6},
      {"opener scope", "plugin:opener|open_url", "main", true, 1, 1},
      {"opener without scope", "plugin:opener|reveal_item_in_dir", "main", true, 1, std::nullopt},
      {"opener open_path not granted", "plugin:opener|open_path", "main", false, 0, std::nullopt},
      {"process exit not granted", "plugin:process|exit", "main", false, 0, std::nullopt},
      {"process restart granted", "plugin:process|restart", "main", true, 1, std::nullopt},
      {"no fs command", "plugin:fs|read_file", "main", false, 0, std::nullopt},
      {"no autostart command", "plugin:autostart|enable", "main", false, 0, std::nullopt},
      // Granted, but no plugin of that name is registered: the dispatcher answers "not found" after the ACL.
      {"bridge passes the ACL", "plugin:mcp-bridge|execute_js", "main", true, 1, std::nullopt},
      {"shell version query", "plugin:app|" + std::string(shell_names::kShellVersionCommand), "main", true, 1,
       std::nullopt},
      {"core: prefix is not part of a key", "plugin:core:window|close", "main", false, 0, std::nullopt},
      {"program command, local", "library_list_books", "main", true, 0, std::nullopt},
      {"program command, any window", "library_list_books", "other", true, 0, std::nullopt},
      {"channel fetch is exempt", std::string(shell_names::kChannelFetchCommand), "other", true, 0, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.rule) + ": " + c.key + " from " + c.window);
    // The null page stands for a caller on a local page.
    const AclDecision d = check_invocation(authority(), c.key, Caller{c.window, c.window, nullptr});
    EXPECT_EQ(d.allowed, c.allowed);
    EXPECT_EQ(d.matched.count, c.entries);
    // A refused key or a program command matches nothing, and then there is no first entry to
    // read. For a key granted twice the second entry's scope is not compared.
    if (c.entries > 0) {
      EXPECT_EQ(d.matched.entries[0]->scope_id, c.scope);
    }
  }
  // Every entry is local: from a remote page every key is refused, the program's own commands too.
  for (const char* key : {"plugin:window|close", "plugin:http|fetch", "library_list_books"}) {
    EXPECT_FALSE(check_invocation(authority(), key, Caller{"main", "main", &remote}).allowed) << key;
  }
}

TEST(CommandAuthority, RefusalText) {
  EXPECT_EQ(acl_refusal_message("plugin:process|exit"), "Command plugin:process|exit not allowed by ACL");
}

TEST(CommandAuthority, UrlScopesOfTheFetchAndOpenerCommands) {
  // The access check runs first because url_in_scope works on the entries it matched. False can
  // mean a refused command, a URL that did not parse or one out of scope, so a failing row needs a
  // look at which of the three it was.
  const auto in_scope = [](const char* key, const char* plugin, const char* url) {
    const AclDecision d = check_invocation(authority(), key, Caller{"main", "main", nullptr});
    const auto parsed = parse_url(url);
    return d.allowed && parsed && url_in_scope(authority(), d.matched, plugin, *parsed);
  };
  EXPECT_TRUE(in_scope("plugin:http|fetch", "http", "https://api.example.com/v1/chat"));
  EXPECT_TRUE(in_scope("plugin:http|fetch", "http", "http://127.0.0.1:11434/api/tags"));
  EXPECT_FALSE(in_scope("plugin:http|fetch", "http", "ftp://example.com/"));
  EXPECT_FALSE(in_scope("plugin:http|fetch", "http", "https://user:pw@example.com/"));
  EXPECT_TRUE(in_scope("plugin:opener|open_url", "opener", "https://example.com/help"));
  EXPECT_TRUE(in_scope("plugin:opener|open_url", "opener", "http://localhost:5173/docs/a"));
  EXPECT_FALSE(in_scope("plugin:opener|open_url", "opener", "http://example.com/"));
  // The text begins like the localhost pattern, but "localhost:1" is a user and password here and
  // the host is evil.com; a comparison of leading text would let it through.
  EXPECT_FALSE(in_scope("plugin:opener|open_url", "opener", "http://localhost:1@evil.com/"));
  EXPECT_FALSE(in_scope("plugin:opener|open_url", "opener", "mailto:someone@example.com"));
  // A command without a scope id receives no URL scope at all.
  EXPECT_FALSE(in_scope("plugin:opener|reveal_item_in_dir", "opener", "https://example.com/"));
}

// A page is local on the app's own origin, or on the development server's when that URL is passed
// in. Port 5173 is thus local with it and foreign without it, and 5174 is foreign even with it.
// The path plays no part: /reader counts although the development URL ends at the root. Plugin and
// blob pages stay foreign in both their spellings.
TEST(CommandAuthority, LocalPages) {
  const Url dev = *parse_url("http://localhost:5173/");
  const struct {
    const char* page;
    bool with_dev;
    bool local;
  } rows[] = {
      {"trellis://localhost/index.html", false, true},
      {"trellis://localhost/", true, true},
      {"trellis://evil/", false, false},
      {"trellis://localhost:8080/", false, false},
      {"http://localhost:5173/reader", true, true},
      {"http://localhost:5173/reader", false, false},
      {"http://localhost:5174/", true, false},
      {"qmplugin://localhost/p/index.html", true, false},
      {"http://qmplugin.localhost/p/index.html", true, false},
      {"qmblob://localhost/cover/1", true, false},
      {"https://example.com/", true, false},
  };
  // The rows spell out the app origin by hand; if the constant changes, the build stops here
  // instead of the rows failing one by one.
  static_assert(shell_names::kAppOrigin == "trellis://localhost");
  for (const auto& row : rows) {
    const auto url = parse_url(row.page);
    ASSERT_TRUE(url) << row.page;
    EXPECT_EQ(is_local_page(*url, row.with_dev ? &dev : nullptr), row.local) << row.page;
  }
}

}  // namespace
}  // namespace qm::context
