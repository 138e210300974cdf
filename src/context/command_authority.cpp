/*
 * Decides whether a page's command may run and whether a URL lies within the scopes that came with
 * the grant. check_invocation settles the cases that need no table and passes the rest to
 * match_command, which finds the key by binary search and filters its entries by origin and label.
 * The entries it returns point into the table, and url_in_scope later follows their scope ids to
 * the URL patterns. The tables are constants, and the searches rely on their order, part of which
 * is checked at compile time. is_local_page is the test by which a page is classed as local.
 */
#include "context/command_authority.h"

#include <algorithm>

#include <fmt/format.h>

#include "context/shell_names.h"
#include "context/url_pattern.h"

namespace qm::context {
namespace {

constexpr std::string_view kMainWindow[] = {"main"};
constexpr CommandOrigin kLocal{CommandOrigin::Kind::local, {}};

// The webview list is empty and so matches nothing; such an entry admits a caller by its window
// label alone. Having no scope id, it opens no URL in url_in_scope.
constexpr AllowedCommand kLocalMain[] = {{kLocal, kMainWindow, {}, std::nullopt}};
// Four window queries are granted twice, by two permissions of the window's grant; both entries stay.
constexpr AllowedCommand kLocalMainTwice[] = {{kLocal, kMainWindow, {}, std::nullopt},
                                              {kLocal, kMainWindow, {}, std::nullopt}};
// Each scope id used here must exist in kCommandScopes below. url_in_scope skips an id without a
// scope, so the entry would then allow no URL.
constexpr AllowedCommand kScope1Entry[] = {{kLocal, kMainWindow, {}, 1}};
constexpr AllowedCommand kScope2Entry[] = {{kLocal, kMainWindow, {}, 2}};
constexpr AllowedCommand kScope3Entry[] = {{kLocal, kMainWindow, {}, 3}};
constexpr AllowedCommand kScope4Entry[] = {{kLocal, kMainWindow, {}, 4}};
constexpr AllowedCommand kScope5Entry[] = {{kLocal, kMainWindow, {}, 5}};
constexpr AllowedCommand kScope6Entry[] = {{kLocal, kMainWindow, {}, 6}};

// Keys in ascending byte order; checked below at compile time.
constexpr AuthorityKey kAllowed[] = {
    {"plugin:app|bundle_type", kLocalMain},
    {"plugin:app|identifier", kLocalMain},
    {"plugin:app|name", kLocalMain},
    {"plugin:app|register_listener", kLocalMain},
    {"plugin:app|remove_listener", kLocalMain},
    {"plugin:app|supports_multiple_windows", kLocalMain},
    {"plugin:app|" QM_SHELL_NAME "_version", kLocalMain},
    {"plugin:app|version", kLocalMain},
    {"plugin:clipboard-manager|write_image", kLocalMain},
    {"plugin:decorum|show_snap_overlay", kLocalMain},
    {"plugin:deep-link|get_current", kLocalMain},
    {"plugin:dialog|message", kLocalMain},
    {"plugin:dialog|open", kLocalMain},
    {"plugin:dialog|save", kLocalMain},
    {"plugin:event|emit", kLocalMain},
    {"plugin:event|emit_to", kLocalMain},
    {"plugin:event|listen", kLocalMain},
    {"plugin:event|unlisten", kLocalMain},
    {"plugin:http|fetch", kScope2Entry},
    {"plugin:http|fetch_cancel", kScope3Entry},
    {"plugin:http|fetch_cancel_body", kScope6Entry},
    {"plugin:http|fetch_read_body", kScope5Entry},
    {"plugin:http|fetch_send", kScope4Entry},
    {"plugin:image|from_bytes", kLocalMain},
    {"plugin:image|from_path", kLocalMain},
    {"plugin:image|new", kLocalMain},
    {"plugin:image|rgba", kLocalMain},
    {"plugin:image|size", kLocalMain},
    {"plugin:log|log", kLocalMain},
    {"plugin:mcp-bridge|capture_native_screenshot", kLocalMain},
    {"plugin:mcp-bridge|emit_event", kLocalMain},
    {"plugin:mcp-bridge|execute_command", kLocalMain},
    {"plugin:mcp-bridge|execute_js", kLocalMain},
    {"plugin:mcp-bridge|get_backend_state", kLocalMain},
    {"plugin:mcp-bridge|get_ipc_events", kLocalMain},
    {"plugin:mcp-bridge|get_window_info", kLocalMain},
    {"plugin:mcp-bridge|list_windows", kLocalMain},
    {"plugin:mcp-bridge|report_ipc_event", kLocalMain},
    {"plugin:mcp-bridge|request_script_injection", kLocalMain},
    {"plugin:mcp-bridge|script_result", kLocalMain},
    {"plugin:mcp-bridge|start_ipc_monitor", kLocalMain},
    {"plugin:mcp-bridge|stop_ipc_monitor", kLocalMain},
    {"plugin:menu|append", kLocalMain},
    {"plugin:menu|create_default", kLocalMain},
    {"plugin:menu|get", kLocalMain},
    {"plugin:menu|insert", kLocalMain},
    {"plugin:menu|is_checked", kLocalMain},
    {"plugin:menu|is_enabled", kLocalMain},
    {"plugin:menu|items", kLocalMain},
    {"plugin:menu|new", kLocalMain},
    {"plugin:menu|popup", kLocalMain},
    {"plugin:menu|prepend", kLocalMain},
    {"plugin:menu|remove", kLocalMain},
    {"plugin:menu|remove_at", kLocalMain},
    {"plugin:menu|set_accelerator", kLocalMain},
    {"plugin:menu|set_as_app_menu", kLocalMain},
    {"plugin:menu|set_as_help_menu_for_nsapp", kLocalMain},
    {"plugin:menu|set_as_window_menu", kLocalMain},
    {"plugin:menu|set_as_windows_menu_for_nsapp", kLocalMain},
    {"plugin:menu|set_checked", kLocalMain},
    {"plugin:menu|set_enabled", kLocalMain},
    {"plugin:menu|set_icon", kLocalMain},
    {"plugin:menu|set_text", kLocalMain},
    {"plugin:menu|text", kLocalMain},
    {"plugin:opener|open_url", kScope1Entry},
    {"plugin:opener|reveal_item_in_dir", kLocalMain},
    {"plugin:path|basename", kLocalMain},
    {"plugin:path|dirname", kLocalMain},
    {"plugin:path|extname", kLocalMain},
    {"plugin:path|is_absolute", kLocalMain},
    {"plugin:path|join", kLocalMain},
    {"plugin:path|normalize", kLocalMain},
    {"plugin:path|resolve", kLocalMain},
    {"plugin:path|resolve_directory", kLocalMain},
    {"plugin:process|restart", kLocalMain},
    {"plugin:resources|close", kLocalMain},
    {"plugin:tray|get_by_id", kLocalMain},
    {"plugin:tray|new", kLocalMain},
    {"plugin:tray|remove_by_id", kLocalMain},
    {"plugin:tray|set_icon", kLocalMain},
    {"plugin:tray|set_icon_as_template", kLocalMain},
    {"plugin:tray|set_icon_with_as_template", kLocalMain},
    {"plugin:tray|set_menu", kLocalMain},
    {"plugin:tray|set_show_menu_on_left_click", kLocalMain},
    {"plugin:tray|set_temp_dir_path", kLocalMain},
    {"plugin:tray|set_title", kLocalMain},
    {"plugin:tray|set_tooltip", kLocalMain},
    {"plugin:tray|set_visible", kLocalMain},
    {"plugin:updater|check", kLocalMain},
    {"plugin:updater|download", kLocalMain},
    {"plugin:updater|download_and_install", kLocalMain},
    {"plugin:updater|install", kLocalMain},
    {"plugin:webview|get_all_webviews", kLocalMain},
    {"plugin:webview|internal_toggle_devtools", kLocalMain},
    {"plugin:webview|webview_position", kLocalMain},
    {"plugin:webview|webview_size", kLocalMain},
    {"plugin:window|activity_name", kLocalMain},
    {"plugin:window|available_monitors", kLocalMain},
    {"plugin:window|close", kLocalMain},
    {"plugin:window|current_monitor", kLocalMain},
    {"plugin:window|cursor_position", kLocalMain},
    {"plugin:window|destroy", kLocalMain},
    {"plugin:window|get_all_windows", kLocalMain},
    {"plugin:window|inner_position", kLocalMain},
    {"plugin:window|inner_size", kLocalMain},
    {"plugin:window|internal_toggle_maximize", kLocalMain},
    {"plugin:window|is_always_on_top", kLocalMain},
    {"plugin:window|is_closable", kLocalMain},
    {"plugin:window|is_decorated", kLocalMain},
    {"plugin:window|is_enabled", kLocalMain},
    {"plugin:window|is_focused", kLocalMainTwice},
    {"plugin:window|is_fullscreen", kLocalMainTwice},
    {"plugin:window|is_maximizable", kLocalMain},
    {"plugin:window|is_maximized", kLocalMainTwice},
    {"plugin:window|is_minimizable", kLocalMain},
    {"plugin:window|is_minimized", kLocalMainTwice},
    {"plugin:window|is_resizable", kLocalMain},
    {"plugin:window|is_visible", kLocalMain},
    {"plugin:window|maximize", kLocalMain},
    {"plugin:window|minimize", kLocalMain},
    {"plugin:window|monitor_from_point", kLocalMain},
    {"plugin:window|outer_position", kLocalMain},
    {"plugin:window|outer_size", kLocalMain},
    {"plugin:window|primary_monitor", kLocalMain},
    {"plugin:window|scale_factor", kLocalMain},
    {"plugin:window|scene_identifier", kLocalMain},
    {"plugin:window|set_fullscreen", kLocalMain},
    {"plugin:window|start_dragging", kLocalMain},
    {"plugin:window|start_resize_dragging", kLocalMain},
    {"plugin:window|theme", kLocalMain},
    {"plugin:window|title", kLocalMain},
    {"plugin:window|toggle_maximize", kLocalMain},
    {"plugin:window|unmaximize", kLocalMain},
    {"plugin:window|unminimize", kLocalMain},
};

// The opener may open web pages and local development servers.
constexpr UrlScopeEntry kOpenUrlScope[] = {{"https://**"}, {"http://localhost:*/**"}};
// The fetch commands may reach any web server; the two local entries are kept as granted.
constexpr UrlScopeEntry kFetchScope[] = {
    {"https://**"}, {"http://**"}, {"http://localhost:*"}, {"http://127.0.0.1:*"}};

// Five separate scopes of equal content, one per fetch command.
constexpr CommandScope kCommandScopes[] = {
    {1, {kOpenUrlScope, {}}}, {2, {kFetchScope, {}}}, {3, {kFetchScope, {}}},
    {4, {kFetchScope, {}}},   {5, {kFetchScope, {}}}, {6, {kFetchScope, {}}},
};

// Compares neighbours, so it rejects both a misplaced and a repeated key; the binary search in
// find_key depends on this. A key that is a prefix of another comes first: "plugin:http|fetch"
// before "plugin:http|fetch_cancel".
constexpr bool keys_strictly_ordered(std::span<const AuthorityKey> keys) {
  for (std::size_t i = 1; i < keys.size(); ++i) {
    if (!(keys[i - 1].key < keys[i].key)) return false;
  }
  return true;
}
constexpr bool entries_within_capacity(std::span<const AuthorityKey> keys) {
  for (const AuthorityKey& k : keys) {
    // Entries beyond kMaxEntriesPerKey would be dropped silently in match_command, whose result
    // array has just that many places.
    if (k.entries.empty() || k.entries.size() > kMaxEntriesPerKey) return false;
  }
  return true;
}
static_assert(keys_strictly_ordered(kAllowed), "authority keys must be unique and in byte order");
static_assert(entries_within_capacity(kAllowed), "every key has 1 to kMaxEntriesPerKey entries");

// `denied` is empty and there are no global scopes, so for this authority a command is decided by
// `allowed` alone and a URL by the command scopes alone. Entries added to either list must be
// sorted, as the static checks above cover only kAllowed.
constexpr CommandAuthority kMainWindowAuthority{
    .allowed = kAllowed,
    .denied = {},
    .command_scopes = kCommandScopes,
    .global_scopes = {},
    .app_commands_checked = false,
};

const AuthorityKey* find_key(std::span<const AuthorityKey> keys, std::string_view key) noexcept {
  const auto it = std::lower_bound(keys.begin(), keys.end(), key,
                                   [](const AuthorityKey& k, std::string_view v) { return k.key < v; });
  // lower_bound gives the first key not less than the one sought, which may be a different key or
  // the end, so both are tested before the dereference.
  return it != keys.end() && it->key == key ? &*it : nullptr;
}

bool origin_matches(const CommandOrigin& origin, const Caller& caller) noexcept {
  // A null page is the mark of a local call. The two kinds exclude each other: a remote page never
  // passes a local entry, and a local call never passes a remote one.
  if (origin.kind == CommandOrigin::Kind::local) return caller.page == nullptr;
  return caller.page != nullptr && url_pattern_matches(origin.remote_url_pattern, *caller.page);
}

bool any_label_matches(std::span<const std::string_view> patterns, std::string_view label) noexcept {
  return std::any_of(patterns.begin(), patterns.end(),
                     [label](std::string_view p) { return label_pattern_matches(p, label); });
}

// Works through one scope: returns false as soon as a deny pattern matches, otherwise raises
// `allowed` if an allow pattern does. It never lowers `allowed`, so a caller can pass the same
// flag through several scopes and collect the result.
bool scope_allows(const GrantedScope& scope, const Url& url, bool& allowed) noexcept {
  for (const UrlScopeEntry& e : scope.deny) {
    if (url_pattern_matches(e.url, url)) return false;
  }
  for (const UrlScopeEntry& e : scope.allow) {
    if (url_pattern_matches(e.url, url)) allowed = true;
  }
  return true;
}

constexpr std::string_view kPluginPrefix = "plugin:";

}  // namespace

const AuthorityKey* CommandAuthority::find_allowed(std::string_view key) const noexcept {
  return find_key(allowed, key);
}

const AuthorityKey* CommandAuthority::find_denied(std::string_view key) const noexcept {
  return find_key(denied, key);
}

const GrantedScope* CommandAuthority::command_scope(std::uint64_t id) const noexcept {
  // Relies on command_scopes being sorted by id; the six scopes of the main window have ids 1 to
  // 6. For id 2 the search stops at the second element, for id 7 at the end, which yields null.
  const auto it = std::lower_bound(command_scopes.begin(), command_scopes.end(), id,
                                   [](const CommandScope& s, std::uint64_t v) { return s.id < v; });
  return it != command_scopes.end() && it->id == id ? &it->scope : nullptr;
}

const GrantedScope* CommandAuthority::global_scope(std::string_view plugin) const noexcept {
  const auto it = std::lower_bound(global_scopes.begin(), global_scopes.end(), plugin,
                                   [](const PluginScope& s, std::string_view v) { return s.plugin < v; });
  return it != global_scopes.end() && it->plugin == plugin ? &it->scope : nullptr;
}

const CommandAuthority& main_window_authority() noexcept { return kMainWindowAuthority; }

MatchedCommands match_command(const CommandAuthority& authority, std::string_view key,
                              const Caller& caller) noexcept {
  MatchedCommands matched;
  // A denied key refuses every caller; the origin and windows of the denied entries are not looked
  // at.
  if (authority.find_denied(key) != nullptr) return matched;
  const AuthorityKey* found = authority.find_allowed(key);
  if (found == nullptr) return matched;
  for (const AllowedCommand& entry : found->entries) {
    if (!origin_matches(entry.origin, caller)) continue;
    // One match of either kind is enough. A webview labelled "side" in window "main" passes a
    // main-window entry through its window.
    if (!any_label_matches(entry.webviews, caller.webview) && !any_label_matches(entry.windows, caller.window)) {
      continue;
    }
    // The table's own static check keeps every key within the capacity.
    if (matched.count < matched.entries.size()) matched.entries[matched.count++] = &entry;
  }
  // Two entries can come back: "plugin:window|is_focused" called locally from window "main" gives
  // a count of 2, though one would already allow it.
  return matched;
}

AclDecision check_invocation(const CommandAuthority& authority, std::string_view key,
                             const Caller& caller) noexcept {
  // Tested before anything else, so neither the origin nor the deny list can stop this command.
  if (key == shell_names::kChannelFetchCommand) return {.allowed = true, .matched = {}};
  const bool plugin_command = key.starts_with(kPluginPrefix);
  // A command without the prefix from the application's own content skips the table here, the deny
  // list included. With a page set, it falls through and needs an entry of its own.
  if (!plugin_command && caller.page == nullptr && !authority.app_commands_checked) {
    return {.allowed = true, .matched = {}};
  }
  // For the main window all entries are local, so a remote page gets an empty match for any key
  // and is refused.
  MatchedCommands matched = match_command(authority, key, caller);
  return {.allowed = !matched.empty(), .matched = matched};
}

std::string acl_refusal_message(std::string_view key) { return fmt::format("Command {} not allowed by ACL", key); }

bool url_in_scope(const CommandAuthority& authority, const MatchedCommands& matched, std::string_view plugin,
                  const Url& url) noexcept {
  // Starts false, so for the main window a command granted without a scope, such as one entered
  // with kLocalMain, has no URL in scope.
  bool allowed = false;
  // Scopes add up over the matched entries, but a deny in any one of them ends the check, even
  // after another has allowed the URL. For "plugin:http|fetch" the one entry leads to scope 2 and
  // its four allow patterns.
  for (const AllowedCommand* entry : matched.view()) {
    if (!entry->scope_id) continue;
    const GrantedScope* scope = authority.command_scope(*entry->scope_id);
    if (scope != nullptr && !scope_allows(*scope, url, allowed)) return false;
  }
  // The plugin's global scope joins in whichever entries matched, and its deny list can still
  // overturn an allow found above.
  if (const GrantedScope* scope = authority.global_scope(plugin); scope != nullptr) {
    if (!scope_allows(*scope, url, allowed)) return false;
  }
  return allowed;
}

bool is_local_page(const Url& page, const Url* development_url) noexcept {
  // A URL with user information never counts as local, whatever its host, nor does one without an
  // authority part.
  if (page.userinfo || !page.has_authority) return false;
  // The host must be exactly "localhost" with no port given; path and query play no part.
  if (page.scheme == shell_names::kAppScheme && page.host == "localhost" && !page.port) return true;
  if (development_url != nullptr) {
    // An origin comparison: scheme, host and port must all agree, while the path is ignored. A
    // development URL that carries user information matches no page.
    return !development_url->userinfo && page.scheme == development_url->scheme &&
           page.host == development_url->host && page.effective_port() == development_url->effective_port();
  }
  return false;
}

}  // namespace qm::context
