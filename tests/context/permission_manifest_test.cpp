/*
 * Builds the permission manifests once and compares them with golden tables: the keys, the counts,
 * the commands of chosen permissions, the scope entries, the sets and the default members. The
 * manifests and their permissions are maps sorted by key, so checks on first, last and
 * neighbouring entries also pin the sort order, while lists inside an entry are compared in their
 * own order. Two loops over the data check that names used in sets lead to existing entries.
 */
#include "context/permission_manifest.h"

#include <gtest/gtest.h>

#include <set>

#include "context/shell_names.h"

namespace qm::context {
namespace {

// Built at the first call and then shared, read only, by the tests. References into it stay valid
// between tests, which permission() relies on.
const PermissionManifests& manifests() {
  static const PermissionManifests m = build_permission_manifests();
  return m;
}

// An unknown plugin or id makes at() throw std::out_of_range, so a missing entry ends the test
// instead of comparing against an empty permission.
const Permission& permission(std::string_view plugin, std::string_view id) {
  return manifests().at(std::string(plugin)).permissions.at(std::string(id));
}

// Turns a braced list of literals into the type of the member and command lists, so that a row can
// be compared with == in one go.
std::vector<std::string> v(std::initializer_list<const char*> names) { return {names.begin(), names.end()}; }

// The whole list is compared, so a missing, extra or misplaced key fails. A key sorts before a
// longer one that it begins, which puts "core" ahead of "core:app".
TEST(PermissionManifests, TwentyTwoManifestsInByteOrder) {
  std::vector<std::string> keys;
  for (const auto& [key, _] : manifests()) keys.push_back(key);
  EXPECT_EQ(keys, v({"autostart", "clipboard-manager", "core", "core:app", "core:event", "core:image",
                     "core:menu", "core:path", "core:resources", "core:tray", "core:webview", "core:window",
                     "decorum", "deep-link", "dialog", "fs", "http", "log", "mcp-bridge", "opener", "process",
                     "updater"}));
}

TEST(PermissionManifests, GoldenCountsPerManifest) {
  // first and last are the smallest and largest permission ids. They are null for "core", which
  // has a default set but no permissions of its own.
  struct Row {
    const char* key;
    std::size_t permissions;
    std::size_t sets;
    int default_members;  // -1: no default set
    const char* first;
    const char* last;
  };
  // A default set that is present but empty differs from an absent one: clipboard-manager has 0
  // members, decorum has -1.
  const Row rows[] = {
      {"autostart", 6, 0, 3, "allow-disable", "deny-is-enabled"},
      {"clipboard-manager", 12, 0, 0, "allow-clear", "deny-write-text"},
      {"core", 0, 0, 9, nullptr, nullptr},
      {"core:app", 30, 0, 8, "allow-app-hide", "deny-version"},
      {"core:event", 8, 0, 4, "allow-emit", "deny-unlisten"},
      {"core:image", 10, 0, 5, "allow-from-bytes", "deny-size"},
      {"core:menu", 44, 0, 22, "allow-append", "deny-text"},
      {"core:path", 16, 0, 8, "allow-basename", "deny-resolve-directory"},
      {"core:resources", 2, 0, 1, "allow-close", "deny-close"},
      {"core:tray", 24, 0, 12, "allow-get-by-id", "deny-set-visible"},
      {"core:webview", 36, 0, 4, "allow-clear-all-browsing-data", "deny-webview-size"},
      {"core:window", 156, 0, 28, "allow-activity-name", "deny-unminimize"},
      {"decorum", 2, 0, -1, "allow-show-snap-overlay", "deny-show-snap-overlay"},
      {"deep-link", 8, 0, 1, "allow-get-current", "deny-unregister"},
      {"dialog", 10, 0, 3, "allow-ask", "deny-save"},
      {"fs", 140, 151, 3, "allow-copy-file", "write-files"},
      {"http", 10, 0, 5, "allow-fetch", "deny-fetch-send"},
      {"log", 2, 0, 1, "allow-log", "deny-log"},
      {"mcp-bridge", 26, 0, 13, "allow-capture-native-screenshot", "deny-stop-ipc-monitor"},
      {"opener", 7, 0, 3, "allow-default-urls", "deny-reveal-item-in-dir"},
      {"process", 4, 0, 2, "allow-exit", "deny-restart"},
      {"updater", 8, 0, 4, "allow-check", "deny-install"},
  };
  std::size_t permissions = 0, sets = 0;
  for (const Row& row : rows) {
    SCOPED_TRACE(row.key);
    const PermissionManifest& m = manifests().at(row.key);
    EXPECT_EQ(m.permissions.size(), row.permissions);
    EXPECT_EQ(m.permission_sets.size(), row.sets);
    EXPECT_FALSE(m.scope_schema.has_value());
    // The sign is tested before the cast below, because -1 as std::size_t would be a huge count.
    if (row.default_members < 0) {
      EXPECT_FALSE(m.default_set.has_value());
    } else {
      // Fatal, since the next lines dereference the optional. A failure here also leaves the
      // remaining rows unchecked.
      ASSERT_TRUE(m.default_set.has_value());
      EXPECT_EQ(m.default_set->identifier, "default");
      EXPECT_EQ(m.default_set->description, "");
      EXPECT_EQ(m.default_set->members.size(), static_cast<std::size_t>(row.default_members));
    }
    // Reading begin() of an empty map is undefined, so the row without permissions must skip this.
    if (row.first != nullptr) {
      EXPECT_EQ(m.permissions.begin()->first, row.first);
      EXPECT_EQ(m.permissions.rbegin()->first, row.last);
    }
    permissions += m.permissions.size();
    sets += m.permission_sets.size();
  }
  // The rows cover all 22 manifests, so these are sums of the table's own columns. Adding an allow
  // and deny pair to one manifest means raising its row by two and this total to 563.
  EXPECT_EQ(permissions, 561u);
  EXPECT_EQ(sets, 151u);
}

// Walks the whole data set, so a permission added with a description, a version, a platform list
// or a deny scope fails even if no table mentions it. An allow scope is permitted and counted
// instead.
TEST(PermissionManifests, EveryPermissionKeyIsItsIdentifierAndCarriesNoExtras) {
  std::size_t with_scope = 0, fs_scoped = 0, fs_path_entries = 0;
  for (const auto& [plugin, m] : manifests()) {
    for (const auto& [id, p] : m.permissions) {
      EXPECT_EQ(p.identifier, id);
      EXPECT_FALSE(p.description || p.version || p.platforms || p.scope_deny) << plugin << " " << id;
      if (p.scope_allow) {
        ++with_scope;
        // Entries are summed for fs alone, because the scope of another plugin may hold something
        // other than paths, such as the URLs of opener.
        if (plugin == "fs") {
          ++fs_scoped;
          fs_path_entries += p.scope_allow->size();
        }
      }
    }
    for (const auto& [id, s] : m.permission_sets) {
      EXPECT_EQ(s.identifier, id);
      EXPECT_EQ(s.description, "");
    }
  }
  // The difference of one between 76 and 75 is allow-default-urls of opener, whose four entries
  // ScopeEntries checks.
  EXPECT_EQ(with_scope, 76u);
  EXPECT_EQ(fs_scoped, 75u);
  EXPECT_EQ(fs_path_entries, 145u);
}

// Under the pair rule, allow-remove-at allows the command remove_at, with hyphens turned into
// underscores, and denies nothing, while deny-remove-at does the reverse. The first rows follow
// the rule, and the later ones cover groups, widened permissions and entries without commands.
TEST(PermissionManifests, RowsThatDepartFromThePairRule) {
  struct Row {
    std::string plugin;
    std::string id;
    std::vector<std::string> allowed;
    std::vector<std::string> denied;
  };
  // Names are compared as plain strings, so scope-app-index is expected inside a command list
  // although it is also the id of a permission. Rows with two empty lists name entries that
  // neither allow nor deny a command.
  const Row rows[] = {
      // The rule itself, read both ways.
      {"core:menu", "allow-remove", v({"remove"}), {}},
      {"core:menu", "allow-remove-at", v({"remove_at"}), {}},
      {"core:menu", "allow-set-as-window-menu", v({"set_as_window_menu"}), {}},
      {"core:window", "allow-set-size", v({"set_size"}), {}},
      {"core:resources", "deny-close", {}, v({"close"})},
      {"core:app", std::string(shell_names::kShellVersionAllow), {std::string(shell_names::kShellVersionCommand)}, {}},
      // Dialog: ask and confirm are served by `message`.
      {"dialog", "allow-ask", v({"message"}), {}},
      {"dialog", "allow-confirm", v({"message"}), {}},
      {"dialog", "deny-confirm", {}, v({"message"})},
      // File system: groups and widened allow-permissions; their deny twins stay narrow.
      {"fs", "allow-read-text-file-lines", v({"read_text_file_lines", "read_text_file_lines_next"}), {}},
      {"fs", "deny-read-text-file-lines", {}, v({"read_text_file_lines"})},
      {"fs", "allow-write-file", v({"write_file", "open", "write"}), {}},
      {"fs", "deny-write-file", {}, v({"write_file"})},
      {"fs", "create-app-specific-dirs", v({"mkdir", "scope-app-index"}), {}},
      {"fs", "deny-webview-data-linux", {}, {}},
      {"fs", "scope", {}, {}},
      {"fs", "read-meta", v({"read_dir", "stat", "lstat", "fstat", "exists", "size"}), {}},
      {"fs", "read-app-specific-dirs-recursive",
       v({"read_dir", "read_file", "read_text_file", "read_text_file_lines", "read_text_file_lines_next", "exists",
          "scope-app-recursive"}),
       {}},
      {"fs", "write-files",
       v({"create", "copy_file", "remove", "rename", "truncate", "ftruncate", "write", "write_file",
          "write_text_file"}),
       {}},
      {"opener", "allow-default-urls", {}, {}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.plugin + " " + row.id);
    const Permission& p = permission(row.plugin, row.id);
    // Vector equality also fixes the order: write_file, open, write passes, and the same three in
    // another order fails.
    EXPECT_EQ(p.allowed_commands, row.allowed);
    EXPECT_EQ(p.denied_commands, row.denied);
  }
  EXPECT_EQ(permission("fs", "read-all").allowed_commands.size(), 14u);
  EXPECT_EQ(permission("fs", "write-all").allowed_commands.front(), "mkdir");
  // The optional must be absent here. An empty list of entries would fail this check.
  EXPECT_FALSE(permission("fs", "scope").scope_allow.has_value());
}

// Scope entries are JSON objects with one key, "url" for opener and "path" for fs, and their order
// counts.
TEST(PermissionManifests, ScopeEntries) {
  using nlohmann::json;
  // nlohmann::json reads a braced list of pairs that start with a string as an object, so each
  // inner group becomes one entry. The parentheses around the vector keep its commas from
  // splitting the macro's arguments.
  EXPECT_EQ(*permission("opener", "allow-default-urls").scope_allow,
            (std::vector<json>{{{"url", "mailto:*"}}, {{"url", "tel:*"}}, {{"url", "http://*"}}, {{"url", "https://*"}}}));
  EXPECT_EQ(*permission("fs", "scope-app-index").scope_allow,
            (std::vector<json>{{{"path", "$APPCONFIG"}}, {{"path", "$APPDATA"}}, {{"path", "$APPLOCALDATA"}},
                               {{"path", "$APPCACHE"}}, {{"path", "$APPLOG"}}}));
  EXPECT_EQ(permission("fs", "scope-app").scope_allow->size(), 10u);
  EXPECT_EQ(permission("fs", "scope-app-recursive").scope_allow->at(1), (json{{"path", "$APPCONFIG/**"}}));
  EXPECT_EQ(*permission("fs", "scope-audio").scope_allow,
            (std::vector<json>{{{"path", "$AUDIO"}}, {{"path", "$AUDIO/*"}}}));
  EXPECT_EQ(*permission("fs", "scope-exe-recursive").scope_allow,
            (std::vector<json>{{{"path", "$EXE"}}, {{"path", "$EXE/**"}}}));
  EXPECT_EQ(*permission("fs", "scope-template-index").scope_allow, (std::vector<json>{{{"path", "$TEMPLATE"}}}));
  // A hyphen sorts before every letter.
  const auto& fs = manifests().at("fs").permissions;
  // Both names share "scope-app", then '-' (0x2D) meets 'c' (0x63), so the app group ends before
  // appcache starts. Sorting by directory name first would give another order.
  EXPECT_EQ(std::next(fs.find("scope-app-recursive"))->first, "scope-appcache");
  EXPECT_EQ(std::next(fs.find("scope-temp-recursive"))->first, "scope-template");
  EXPECT_EQ(std::next(fs.find("deny-watch"))->first, "deny-webview-data-linux");
}

// An allow set pairs one permission for the operation with one for the place.
// allow-desktop-read-recursive is read-all plus scope-desktop-recursive, and the non-recursive
// meta sets take the -index scope where read and write take the plain one.
TEST(PermissionManifests, FsPermissionSets) {
  const PermissionManifest& fs = manifests().at("fs");
  EXPECT_EQ(fs.permission_sets.begin()->first, "allow-app-meta");
  EXPECT_EQ(fs.permission_sets.rbegin()->first, "deny-default");
  EXPECT_EQ(fs.default_set->members, v({"create-app-specific-dirs", "read-app-specific-dirs-recursive", "deny-default"}));
  const struct {
    const char* id;
    std::vector<std::string> members;
  } rows[] = {
      {"allow-app-meta", v({"read-meta", "scope-app-index"})},
      {"allow-desktop-meta", v({"read-meta", "scope-desktop-index"})},
      {"allow-desktop-meta-recursive", v({"read-meta", "scope-desktop-recursive"})},
      {"allow-desktop-read", v({"read-all", "scope-desktop"})},
      {"allow-desktop-read-recursive", v({"read-all", "scope-desktop-recursive"})},
      {"allow-desktop-write", v({"write-all", "scope-desktop"})},
      {"allow-desktop-write-recursive", v({"write-all", "scope-desktop-recursive"})},
      {"allow-applog-read", v({"read-all", "scope-applog"})},
      {"allow-template-read", v({"read-all", "scope-template"})},
      {"deny-default", v({"deny-webview-data-linux", "deny-webview-data-windows"})},
  };
  for (const auto& row : rows) EXPECT_EQ(fs.permission_sets.at(row.id).members, row.members) << row.id;
  // Sets and permissions are separate name spaces; every set member is a permission of the manifest.
  std::size_t entries = 0;
  // Covers the sets that the table above leaves out: each must have two members, and both must
  // exist as permissions, so a set cannot contain another set.
  for (const auto& [id, set] : fs.permission_sets) {
    EXPECT_EQ(set.members.size(), 2u);
    EXPECT_FALSE(fs.permissions.contains(id)) << id;
    for (const auto& member : set.members) EXPECT_TRUE(fs.permissions.contains(member)) << id << " " << member;
    entries += set.members.size();
  }
  // 151 sets with two members each give 302.
  EXPECT_EQ(entries, 302u);
  // deny-default exists only as a set and read-all only as a permission. The default set of fs
  // names deny-default, so looking up a default member must try both maps.
  EXPECT_FALSE(fs.permissions.contains("deny-default"));
  EXPECT_FALSE(fs.permission_sets.contains("read-all"));
  EXPECT_EQ(std::next(fs.permission_sets.find("allow-app-write-recursive"))->first, "allow-appcache-meta");
}

// Default members are not sorted: autostart lists allow-enable before allow-disable, whereas its
// permission map starts with allow-disable.
TEST(PermissionManifests, DefaultSetsKeepTheirOwnOrder) {
  // The deduced return type drops the reference, so each call yields a copy. front(), back() and
  // [2] below read from that temporary, which lives until the macro has compared it.
  const auto members = [](const char* plugin) { return manifests().at(plugin).default_set->members; };
  EXPECT_EQ(members("autostart"), v({"allow-enable", "allow-disable", "allow-is-enabled"}));
  EXPECT_TRUE(members("clipboard-manager").empty());
  EXPECT_EQ(members("core").front(), "core:path:default");
  EXPECT_EQ(members("core").back(), "core:tray:default");
  EXPECT_EQ(members("core:app")[2], shell_names::kShellVersionAllow);
  EXPECT_EQ(members("dialog"), v({"allow-message", "allow-save", "allow-open"}));
  EXPECT_EQ(members("opener"), v({"allow-open-url", "allow-reveal-item-in-dir", "allow-default-urls"}));
  EXPECT_EQ(members("http")[2], "allow-fetch-send");
  EXPECT_EQ(members("updater"), v({"allow-check", "allow-download", "allow-install", "allow-download-and-install"}));
  EXPECT_EQ(members("core:window").back(), "allow-internal-toggle-maximize");
  // Every unqualified default member names a permission or set of its own manifest; every qualified one
  // names another manifest's default set.
  for (const auto& [plugin, m] : manifests()) {
    // Skips decorum, the one manifest without a default set.
    if (!m.default_set) continue;
    for (const std::string& member : m.default_set->members) {
      if (member.starts_with("core:")) {
        // The cut is at the last colon: "core:path:default" becomes "core:path". Cutting at the
        // first would leave "core" for every member.
        const std::string target = member.substr(0, member.rfind(':'));
        EXPECT_TRUE(manifests().at(target).default_set.has_value()) << member;
      } else {
        // Both maps count, since deny-default in fs is found only among the sets.
        EXPECT_TRUE(m.permissions.contains(member) || m.permission_sets.contains(member)) << plugin << " " << member;
      }
    }
  }
}

// Looks at the neighbours in the sorted map, so the entry must be present under its exact id and
// nothing may sort between it and either of them.
TEST(PermissionManifests, ShellVersionCommandSortsBetweenItsNeighbours) {
  const auto& app = manifests().at("core:app").permissions;
  auto it = app.find(std::string(shell_names::kShellVersionAllow));
  // Stepping on from end() is undefined, so a missing entry has to stop the test here.
  ASSERT_NE(it, app.end());
  EXPECT_EQ(std::prev(it)->first, "allow-supports-multiple-windows");
  EXPECT_EQ(std::next(it)->first, "allow-version");
}

}  // namespace
}  // namespace qm::context
