// The rule tables of the 22 permission manifests and their expansion. Most plugins follow one rule (a
// pair of permissions per command: "allow-x-y" allows x_y, "deny-x-y" denies it); the tables list the
// commands and write out only the rows and sets that depart from the rule. The file-system plugin's path
// scopes and permission sets are produced from its list of directory words by their own rules.
#include <array>
#include <span>

#include "context/permission_manifest.h"
#include "context/shell_names.h"

namespace qm::context {
namespace {

using Names = std::span<const std::string_view>;

// A row written out whole. An empty `scope_key` means the row carries no scope (absent, not empty).
struct PermissionRow {
  std::string_view identifier;
  // Commands are spelled with underscores, whereas identifiers such as "allow-fetch" use hyphens.
  // Both command lists may be empty, as in a row that only carries a scope.
  Names allowed;
  Names denied;
  std::string_view scope_key;  // "path" or "url": each scope entry is {scope_key: value}
  Names scope_values;
};

// One plugin's manifest in compact form. The spans point at the constant tables of this source, so
// a ManifestRules owns nothing; expand copies their texts into strings.
struct ManifestRules {
  std::string_view key;
  // Needed beside default_members because an empty list has two meanings: "clipboard-manager" has
  // a default set with no members, "decorum" has no default set at all.
  bool has_default_set;
  // Identifiers, not commands. Each must be spelled as the permission or set is stored, for expand
  // copies them without looking them up.
  Names default_members;
  Names pair_commands;           // each gives the allow-/deny- pair of the rule
  std::span<const PermissionRow> rows;  // entered after the pairs; a row replaces a pair of its name
  void (*extend)(PermissionManifest&);  // rows and sets made by a rule of the plugin's own, or null
};

// ---- autostart, clipboard-manager, core and the core plugins ------------------------------------------

constexpr std::string_view kAutostartCommands[] = {"disable", "enable", "is_enabled"};
constexpr std::string_view kAutostartDefault[] = {"allow-enable", "allow-disable", "allow-is-enabled"};

// Six commands give twelve permissions, from "allow-clear" and "deny-clear" to the pair for
// write_text. None is in the default set, which this plugin leaves empty, so a grant has to name
// the ones it wants; the main window's authority has write_image alone.
constexpr std::string_view kClipboardCommands[] = {"clear",      "read_image",  "read_text",
                                                   "write_html", "write_image", "write_text"};

// These members carry a plugin key in front: "core:path:default" names the default set of the
// manifest "core:path". All nine manifests whose keys begin with "core:" are listed, so a new one
// has to be added here to be part of the default set of core.
constexpr std::string_view kCoreDefault[] = {
    "core:path:default",      "core:event:default", "core:window:default",
    "core:webview:default",   "core:app:default",   "core:image:default",
    "core:resources:default", "core:menu:default",  "core:tray:default"};

// One command name comes from shell_names.h instead of being written out, and so does its
// permission in kAppDefault. The two must stay matched: the permission has to be "allow-" and the
// command with hyphens for underscores.
constexpr std::string_view kAppCommands[] = {"app_hide",
                                             "app_show",
                                             "bundle_type",
                                             "default_window_icon",
                                             "fetch_data_store_identifiers",
                                             "identifier",
                                             "name",
                                             "register_listener",
                                             "remove_data_store",
                                             "remove_listener",
                                             "set_app_theme",
                                             "set_dock_visibility",
                                             "supports_multiple_windows",
                                             shell_names::kShellVersionCommand,
                                             "version"};
// Eight of the fifteen commands. Left out are hiding and showing the app, the default window icon,
// the data-store commands, the theme and the dock visibility, which need a permission of their own
// in a grant.
constexpr std::string_view kAppDefault[] = {"allow-version",
                                            "allow-name",
                                            shell_names::kShellVersionAllow,
                                            "allow-identifier",
                                            "allow-bundle-type",
                                            "allow-register-listener",
                                            "allow-remove-listener",
                                            "allow-supports-multiple-windows"};

constexpr std::string_view kEventCommands[] = {"emit", "emit_to", "listen", "unlisten"};
constexpr std::string_view kEventDefault[] = {"allow-listen", "allow-unlisten", "allow-emit", "allow-emit-to"};

constexpr std::string_view kImageCommands[] = {"from_bytes", "from_path", "new", "rgba", "size"};
constexpr std::string_view kImageDefault[] = {"allow-new", "allow-from-bytes", "allow-from-path", "allow-rgba",
                                              "allow-size"};

// The command `new` gives "allow-new", the same identifier as in the tray and image manifests.
// They do not clash, because permissions are kept per plugin key.
constexpr std::string_view kMenuCommands[] = {"append",
                                              "create_default",
                                              "get",
                                              "insert",
                                              "is_checked",
                                              "is_enabled",
                                              "items",
                                              "new",
                                              "popup",
                                              "prepend",
                                              "remove",
                                              "remove_at",
                                              "set_accelerator",
                                              "set_as_app_menu",
                                              "set_as_help_menu_for_nsapp",
                                              "set_as_window_menu",
                                              "set_as_windows_menu_for_nsapp",
                                              "set_checked",
                                              "set_enabled",
                                              "set_icon",
                                              "set_text",
                                              "text"};
// Holds an allow identifier for each of the 22 commands. The names must follow rule_identifier
// exactly: set_as_help_menu_for_nsapp becomes "allow-set-as-help-menu-for-nsapp".
constexpr std::string_view kMenuDefault[] = {"allow-new",
                                             "allow-append",
                                             "allow-prepend",
                                             "allow-insert",
                                             "allow-remove",
                                             "allow-remove-at",
                                             "allow-items",
                                             "allow-get",
                                             "allow-popup",
                                             "allow-create-default",
                                             "allow-set-as-app-menu",
                                             "allow-set-as-window-menu",
                                             "allow-text",
                                             "allow-set-text",
                                             "allow-is-enabled",
                                             "allow-set-enabled",
                                             "allow-set-accelerator",
                                             "allow-set-as-windows-menu-for-nsapp",
                                             "allow-set-as-help-menu-for-nsapp",
                                             "allow-is-checked",
                                             "allow-set-checked",
                                             "allow-set-icon"};

constexpr std::string_view kPathCommands[] = {"basename", "dirname", "extname", "is_absolute",
                                              "join",     "normalize", "resolve", "resolve_directory"};
constexpr std::string_view kPathDefault[] = {"allow-resolve-directory", "allow-resolve", "allow-normalize",
                                             "allow-join",  "allow-dirname", "allow-extname",
                                             "allow-basename", "allow-is-absolute"};

constexpr std::string_view kResourcesCommands[] = {"close"};
constexpr std::string_view kResourcesDefault[] = {"allow-close"};

constexpr std::string_view kTrayCommands[] = {"get_by_id",
                                              "new",
                                              "remove_by_id",
                                              "set_icon",
                                              "set_icon_as_template",
                                              "set_icon_with_as_template",
                                              "set_menu",
                                              "set_show_menu_on_left_click",
                                              "set_temp_dir_path",
                                              "set_title",
                                              "set_tooltip",
                                              "set_visible"};
constexpr std::string_view kTrayDefault[] = {"allow-new",
                                             "allow-get-by-id",
                                             "allow-remove-by-id",
                                             "allow-set-icon",
                                             "allow-set-menu",
                                             "allow-set-tooltip",
                                             "allow-set-title",
                                             "allow-set-visible",
                                             "allow-set-temp-dir-path",
                                             "allow-set-icon-as-template",
                                             "allow-set-icon-with-as-template",
                                             "allow-set-show-menu-on-left-click"};

constexpr std::string_view kWebviewCommands[] = {"clear_all_browsing_data",
                                                 "create_webview",
                                                 "create_webview_window",
                                                 "get_all_webviews",
                                                 "internal_toggle_devtools",
                                                 "print",
                                                 "reparent",
                                                 "set_webview_auto_resize",
                                                 "set_webview_background_color",
                                                 "set_webview_focus",
                                                 "set_webview_position",
                                                 "set_webview_size",
                                                 "set_webview_zoom",
                                                 "webview_close",
                                                 "webview_hide",
                                                 "webview_position",
                                                 "webview_show",
                                                 "webview_size"};
// Four of the eighteen: the three that read the list, position and size of webviews, and the
// devtools toggle. Creating, closing, moving or resizing a webview, or clearing browsing data,
// takes a permission outside this set.
constexpr std::string_view kWebviewDefault[] = {"allow-get-all-webviews", "allow-webview-position",
                                                "allow-webview-size", "allow-internal-toggle-devtools"};

// A command added here gains its allow-/deny- pair without further work, but it reaches the
// default set only through kWindowDefault, and the main window only through a key in
// command_authority.cpp.
constexpr std::string_view kWindowCommands[] = {
    "activity_name",        "available_monitors",   "center",
    "close",                "create",               "current_monitor",
    "cursor_position",      "destroy",              "get_all_windows",
    "hide",                 "inner_position",       "inner_size",
    "internal_toggle_maximize", "is_always_on_top", "is_closable",
    "is_decorated",         "is_enabled",           "is_focused",
    "is_fullscreen",        "is_maximizable",       "is_maximized",
    "is_minimizable",       "is_minimized",         "is_resizable",
    "is_visible",           "maximize",             "minimize",
    "monitor_from_point",   "outer_position",       "outer_size",
    "primary_monitor",      "request_user_attention", "scale_factor",
    "scene_identifier",     "set_always_on_bottom", "set_always_on_top",
    "set_background_color", "set_badge_count",      "set_badge_label",
    "set_closable",         "set_content_protected", "set_cursor_grab",
    "set_cursor_icon",      "set_cursor_position",  "set_cursor_visible",
    "set_decorations",      "set_effects",          "set_enabled",
    "set_focus",            "set_focusable",        "set_fullscreen",
    "set_icon",             "set_ignore_cursor_events", "set_max_size",
    "set_maximizable",      "set_min_size",         "set_minimizable",
    "set_overlay_icon",     "set_position",         "set_progress_bar",
    "set_resizable",        "set_shadow",           "set_simple_fullscreen",
    "set_size",             "set_size_constraints", "set_skip_taskbar",
    "set_theme",            "set_title",            "set_title_bar_style",
    "set_visible_on_all_workspaces", "show",        "start_dragging",
    "start_resize_dragging", "theme",               "title",
    "toggle_maximize",      "unmaximize",           "unminimize"};
// Queries, with one exception: "allow-internal-toggle-maximize" changes the window. No identifier
// beginning with "allow-set-" is listed, nor are close, minimize and start_dragging; the main
// window's authority lists those three beyond this default set.
constexpr std::string_view kWindowDefault[] = {
    "allow-get-all-windows",   "allow-scale-factor",     "allow-inner-position",
    "allow-outer-position",    "allow-inner-size",       "allow-outer-size",
    "allow-is-fullscreen",     "allow-is-minimized",     "allow-is-maximized",
    "allow-is-focused",        "allow-is-decorated",     "allow-is-resizable",
    "allow-is-maximizable",    "allow-is-minimizable",   "allow-is-closable",
    "allow-is-visible",        "allow-is-enabled",       "allow-title",
    "allow-current-monitor",   "allow-primary-monitor",  "allow-monitor-from-point",
    "allow-available-monitors", "allow-cursor-position", "allow-theme",
    "allow-is-always-on-top",  "allow-activity-name",    "allow-scene-identifier",
    "allow-internal-toggle-maximize"};

// ---- decorum, deep-link, dialog ----------------------------------------------------------------------

constexpr std::string_view kDecorumCommands[] = {"show_snap_overlay"};

constexpr std::string_view kDeepLinkCommands[] = {"get_current", "is_registered", "register", "unregister"};
// Of the four commands only get_current is granted by default; asking about, adding or removing a
// registration needs a permission of its own.
constexpr std::string_view kDeepLinkDefault[] = {"allow-get-current"};

constexpr std::string_view kDialogCommands[] = {"message", "open", "save"};
constexpr std::string_view kDialogDefault[] = {"allow-message", "allow-save", "allow-open"};
// Shared by the ask and confirm rows, on the allowed side of two and on the denied side of the
// other two. None of those names follows from a command of this plugin, so the rows add to the
// pairs and replace none.
constexpr std::string_view kMessage[] = {"message"};
// The ask and confirm dialogs are both served by the command `message`.
constexpr PermissionRow kDialogRows[] = {
    {"allow-ask", kMessage, {}, {}, {}},
    {"allow-confirm", kMessage, {}, {}, {}},
    {"deny-ask", {}, kMessage, {}, {}},
    {"deny-confirm", {}, kMessage, {}, {}},
};

// ---- fs ------------------------------------------------------------------------------------------------

constexpr std::string_view kFsCommands[] = {"copy_file",
                                            "create",
                                            "exists",
                                            "fstat",
                                            "ftruncate",
                                            "lstat",
                                            "mkdir",
                                            "open",
                                            "read",
                                            "read_dir",
                                            "read_file",
                                            "read_text_file",
                                            "read_text_file_lines",
                                            "read_text_file_lines_next",
                                            "remove",
                                            "rename",
                                            "seek",
                                            "size",
                                            "start_accessing_security_scoped_resource",
                                            "stat",
                                            "stop_accessing_security_scoped_resource",
                                            "truncate",
                                            "unwatch",
                                            "watch",
                                            "write",
                                            "write_file",
                                            "write_text_file"};
// The first two members are rows of kFsRows; "deny-default" is a permission set made in extend_fs.
// A default set can therefore name both permissions and sets. Without extend_fs the third member
// would name nothing in the manifest.
constexpr std::string_view kFsDefault[] = {"create-app-specific-dirs", "read-app-specific-dirs-recursive",
                                           "deny-default"};

// Replaces the rule's "allow-read-text-file-lines", which would allow the first command alone, so
// that one permission covers both. "deny-read-text-file-lines" keeps its rule form and denies just
// read_text_file_lines.
constexpr std::string_view kFsReadTextFileLines[] = {"read_text_file_lines", "read_text_file_lines_next"};
// Likewise widens "allow-write-file" from write_file alone to `open` and `write` as well. The
// matching "deny-write-file" still denies only write_file.
constexpr std::string_view kFsWriteFile[] = {"write_file", "open", "write"};
// "scope-app-index" and "scope-app-recursive" are identifiers of path-scope permissions standing in a
// command list; they are kept as the texts they are.
constexpr std::string_view kFsCreateAppDirs[] = {"mkdir", "scope-app-index"};
// kFsReadFiles plus read_dir, watch and unwatch. `size` is not in it; among these group lists only
// kFsReadMeta has that.
constexpr std::string_view kFsReadAll[] = {"read_dir", "read_file", "read", "open", "read_text_file",
                                           "read_text_file_lines", "read_text_file_lines_next", "seek",
                                           "stat", "lstat", "fstat", "exists", "watch", "unwatch"};
// Narrower than kFsReadAll: it has no `open`, `read` or `seek`, none of the three stat commands
// and no watching. Its last element is one of the scope identifiers mentioned above, not a
// command.
constexpr std::string_view kFsReadAppDirsRecursive[] = {"read_dir", "read_file", "read_text_file",
                                                        "read_text_file_lines", "read_text_file_lines_next",
                                                        "exists", "scope-app-recursive"};
constexpr std::string_view kFsReadDirs[] = {"read_dir", "stat", "lstat", "fstat", "exists"};
constexpr std::string_view kFsReadFiles[] = {"read_file", "read", "open", "read_text_file",
                                             "read_text_file_lines", "read_text_file_lines_next", "seek",
                                             "stat", "lstat", "fstat", "exists"};
// kFsReadDirs with `size` added. The "-meta" sets of every directory word point at this list
// through the permission name "read-meta".
constexpr std::string_view kFsReadMeta[] = {"read_dir", "stat", "lstat", "fstat", "exists", "size"};
// kFsWriteFiles with mkdir in front, the one difference between "write-all" and "write-files". The
// "-write" sets of the directory words use "write-all".
constexpr std::string_view kFsWriteAll[] = {"mkdir",    "create",   "copy_file", "remove",     "rename",
                                            "truncate", "ftruncate", "write",    "write_file", "write_text_file"};
constexpr std::string_view kFsWriteFiles[] = {"create",   "copy_file", "remove",     "rename",         "truncate",
                                              "ftruncate", "write",    "write_file", "write_text_file"};

// Two of the thirteen rows, "allow-read-text-file-lines" and "allow-write-file", replace
// permissions made from the command list. The other eleven are new names, so the 27 commands and
// these rows leave 54 + 11 = 65 permissions before extend_fs runs. No row carries a scope; the
// path scopes come from extend_fs.
constexpr PermissionRow kFsRows[] = {
    {"allow-read-text-file-lines", kFsReadTextFileLines, {}, {}, {}},
    {"allow-write-file", kFsWriteFile, {}, {}, {}},
    {"create-app-specific-dirs", kFsCreateAppDirs, {}, {}, {}},
    {"deny-webview-data-linux", {}, {}, {}, {}},
    {"deny-webview-data-windows", {}, {}, {}, {}},
    {"read-all", kFsReadAll, {}, {}, {}},
    {"read-app-specific-dirs-recursive", kFsReadAppDirsRecursive, {}, {}, {}},
    {"read-dirs", kFsReadDirs, {}, {}, {}},
    {"read-files", kFsReadFiles, {}, {}, {}},
    {"read-meta", kFsReadMeta, {}, {}, {}},
    {"scope", {}, {}, {}, {}},
    {"write-all", kFsWriteAll, {}, {}, {}},
    {"write-files", kFsWriteFiles, {}, {}, {}},
};

// The directory words with path scopes of their own, each with its path variable.
struct DirectoryWord {
  std::string_view word;
  // Goes into the scope entries as it stands: this code does not resolve "$HOME" to a real
  // directory.
  std::string_view variable;
};
// Each of the 24 words yields three path-scope permissions and six permission sets, so a new entry
// adds nine identifiers. The five application directories stand here one by one, besides being
// grouped under "app".
constexpr DirectoryWord kFsDirectories[] = {
    {"appcache", "$APPCACHE"}, {"appconfig", "$APPCONFIG"}, {"appdata", "$APPDATA"},
    {"applocaldata", "$APPLOCALDATA"}, {"applog", "$APPLOG"}, {"audio", "$AUDIO"},
    {"cache", "$CACHE"},       {"config", "$CONFIG"},       {"data", "$DATA"},
    {"desktop", "$DESKTOP"},   {"document", "$DOCUMENT"},   {"download", "$DOWNLOAD"},
    {"exe", "$EXE"},           {"font", "$FONT"},           {"home", "$HOME"},
    {"localdata", "$LOCALDATA"}, {"log", "$LOG"},           {"picture", "$PICTURE"},
    {"public", "$PUBLIC"},     {"resource", "$RESOURCE"},   {"runtime", "$RUNTIME"},
    {"temp", "$TEMP"},         {"template", "$TEMPLATE"},   {"video", "$VIDEO"},
};
// The word "app" stands for the five application directories, in this order.
constexpr std::string_view kFsAppGroup[] = {"$APPCONFIG", "$APPDATA", "$APPLOCALDATA", "$APPCACHE", "$APPLOG"};

Permission path_scope(std::string identifier, Names variables, std::string_view suffix) {
  Permission p;
  p.identifier = std::move(identifier);
  std::vector<nlohmann::json> entries;
  for (std::string_view v : variables) {
    // The double braces make a JSON object with the key "path"; a single pair of braces would make
    // an array of two strings.
    entries.push_back({{"path", std::string(v)}});
    if (!suffix.empty()) entries.push_back({{"path", std::string(v) + std::string(suffix)}});
  }
  p.scope_allow = std::move(entries);
  return p;
}

void add_path_scopes(PermissionManifest& m, std::string_view word, Names variables) {
  const std::string base = "scope-" + std::string(word);
  // p is a copy, because the elements of a braced list are constant and could not be moved from.
  for (Permission p : {path_scope(base, variables, "/*"), path_scope(base + "-index", variables, ""),
                       path_scope(base + "-recursive", variables, "/**")}) {
    std::string key = p.identifier;
    m.permissions.insert_or_assign(std::move(key), std::move(p));
  }
}

// Enters six sets that each join a group of commands with a path scope. For "home",
// "allow-home-meta" holds "read-meta" and "scope-home-index", and "allow-home-write-recursive"
// holds "write-all" and "scope-home-recursive". The permissions named must exist: the groups come
// from kFsRows, the scopes from add_path_scopes for the same word.
void add_directory_sets(PermissionManifest& m, std::string_view word) {
  const std::string w(word);
  const std::string scope = "scope-" + w;
  const struct {
    const char* suffix;
    const char* group;
    std::string scope;
  } rule[] = {
      {"-meta", "read-meta", scope + "-index"},         {"-meta-recursive", "read-meta", scope + "-recursive"},
      {"-read", "read-all", scope},                     {"-read-recursive", "read-all", scope + "-recursive"},
      {"-write", "write-all", scope},                   {"-write-recursive", "write-all", scope + "-recursive"},
  };
  for (const auto& r : rule) {
    std::string id = "allow-" + w + r.suffix;
    m.permission_sets.insert_or_assign(id, PermissionSet{id, "", {r.group, r.scope}});
  }
}

// Twenty-five words, "app" and the 24 directories, add 75 path-scope permissions and 150 sets.
// With "deny-default" the manifest ends up with 140 permissions and 151 sets, its default set not
// counted.
void extend_fs(PermissionManifest& m) {
  add_path_scopes(m, "app", kFsAppGroup);
  add_directory_sets(m, "app");
  for (const DirectoryWord& d : kFsDirectories) {
    // A span of length one over the table's own field lets a single directory go through the same
    // code as the five of "app".
    add_path_scopes(m, d.word, Names(&d.variable, 1));
    add_directory_sets(m, d.word);
  }
  m.permission_sets.insert_or_assign(
      "deny-default", PermissionSet{"deny-default", "", {"deny-webview-data-linux", "deny-webview-data-windows"}});
}

// ---- http, log, mcp-bridge, opener, process, updater --------------------------------------------------

constexpr std::string_view kHttpCommands[] = {"fetch", "fetch_cancel", "fetch_cancel_body", "fetch_read_body",
                                              "fetch_send"};
// All five fetch commands, but no URL pattern: the main window's scopes for them stand in
// command_authority.cpp, one scope per command.
constexpr std::string_view kHttpDefault[] = {"allow-fetch", "allow-fetch-cancel", "allow-fetch-send",
                                             "allow-fetch-read-body", "allow-fetch-cancel-body"};

constexpr std::string_view kLogCommands[] = {"log"};
constexpr std::string_view kLogDefault[] = {"allow-log"};

constexpr std::string_view kBridgeCommands[] = {
    "capture_native_screenshot", "emit_event",        "execute_command",          "execute_js",
    "get_backend_state",         "get_ipc_events",    "get_window_info",          "list_windows",
    "report_ipc_event",          "request_script_injection", "script_result",     "start_ipc_monitor",
    "stop_ipc_monitor"};
constexpr std::string_view kBridgeDefault[] = {
    "allow-capture-native-screenshot", "allow-emit-event",         "allow-execute-command",
    "allow-execute-js",                "allow-get-backend-state",  "allow-get-ipc-events",
    "allow-get-window-info",           "allow-list-windows",       "allow-report-ipc-event",
    "allow-request-script-injection",  "allow-script-result",      "allow-start-ipc-monitor",
    "allow-stop-ipc-monitor"};

constexpr std::string_view kOpenerCommands[] = {"open_path", "open_url", "reveal_item_in_dir"};
// open_path is left out. The third member is not made from a command: it is the row in kOpenerRows
// that holds only URL patterns.
constexpr std::string_view kOpenerDefault[] = {"allow-open-url", "allow-reveal-item-in-dir", "allow-default-urls"};
constexpr std::string_view kOpenerDefaultUrls[] = {"mailto:*", "tel:*", "http://*", "https://*"};
// The only row in these tables with a scope key, so the only one for which expand fills
// scope_allow.
constexpr PermissionRow kOpenerRows[] = {{"allow-default-urls", {}, {}, "url", kOpenerDefaultUrls}};

constexpr std::string_view kProcessCommands[] = {"exit", "restart"};
// The default set has both commands, whereas the main window's authority lists only `restart`.
// check_invocation goes by that list and does not read these sets, so a change here alone does not
// alter its answer.
constexpr std::string_view kProcessDefault[] = {"allow-exit", "allow-restart"};

constexpr std::string_view kUpdaterCommands[] = {"check", "download", "download_and_install", "install"};
constexpr std::string_view kUpdaterDefault[] = {"allow-check", "allow-download", "allow-install",
                                                "allow-download-and-install"};

// ---- the catalogue, in the byte order of the plugin keys ----------------------------------------------

const ManifestRules kManifests[] = {
    {"autostart", true, kAutostartDefault, kAutostartCommands, {}, nullptr},
    {"clipboard-manager", true, {}, kClipboardCommands, {}, nullptr},
    {"core", true, kCoreDefault, {}, {}, nullptr},
    {"core:app", true, kAppDefault, kAppCommands, {}, nullptr},
    {"core:event", true, kEventDefault, kEventCommands, {}, nullptr},
    {"core:image", true, kImageDefault, kImageCommands, {}, nullptr},
    {"core:menu", true, kMenuDefault, kMenuCommands, {}, nullptr},
    {"core:path", true, kPathDefault, kPathCommands, {}, nullptr},
    {"core:resources", true, kResourcesDefault, kResourcesCommands, {}, nullptr},
    {"core:tray", true, kTrayDefault, kTrayCommands, {}, nullptr},
    {"core:webview", true, kWebviewDefault, kWebviewCommands, {}, nullptr},
    {"core:window", true, kWindowDefault, kWindowCommands, {}, nullptr},
    {"decorum", false, {}, kDecorumCommands, {}, nullptr},
    {"deep-link", true, kDeepLinkDefault, kDeepLinkCommands, {}, nullptr},
    {"dialog", true, kDialogDefault, kDialogCommands, kDialogRows, nullptr},
    {"fs", true, kFsDefault, kFsCommands, kFsRows, extend_fs},
    {"http", true, kHttpDefault, kHttpCommands, {}, nullptr},
    {"log", true, kLogDefault, kLogCommands, {}, nullptr},
    {"mcp-bridge", true, kBridgeDefault, kBridgeCommands, {}, nullptr},
    {"opener", true, kOpenerDefault, kOpenerCommands, kOpenerRows, nullptr},
    {"process", true, kProcessDefault, kProcessCommands, {}, nullptr},
    {"updater", true, kUpdaterDefault, kUpdaterCommands, {}, nullptr},
};

std::vector<std::string> to_strings(Names names) { return {names.begin(), names.end()}; }

// Replaces each underscore by a hyphen and leaves other characters alone: "allow-" and
// fetch_cancel_body give "allow-fetch-cancel-body".
std::string rule_identifier(std::string_view prefix, std::string_view command) {
  std::string id(prefix);
  for (char c : command) id += c == '_' ? '-' : c;
  return id;
}

// Turns one rule entry into a manifest in a fixed order: default set, pairs, rows, then the
// plugin's own rule. Permissions are entered with insert_or_assign, so a later one wins over an
// earlier one of the same name. That is how the fs row "allow-write-file" comes to allow three
// commands instead of one.
PermissionManifest expand(const ManifestRules& rules) {
  PermissionManifest m;
  if (rules.has_default_set) m.default_set = PermissionSet{"default", "", to_strings(rules.default_members)};
  for (std::string_view command : rules.pair_commands) {
    // The two halves are separate permissions with one command list filled in each, so the allow
    // half never carries a denial.
    Permission allow;
    allow.identifier = allow_permission_for(command);
    allow.allowed_commands = {std::string(command)};
    Permission deny;
    deny.identifier = deny_permission_for(command);
    deny.denied_commands = {std::string(command)};
    m.permissions.insert_or_assign(allow.identifier, allow);
    m.permissions.insert_or_assign(deny.identifier, deny);
  }
  for (const PermissionRow& row : rules.rows) {
    Permission p;
    p.identifier = std::string(row.identifier);
    p.allowed_commands = to_strings(row.allowed);
    p.denied_commands = to_strings(row.denied);
    // Keeps the distinction between no scope and an empty one: without a key, scope_allow is not
    // touched.
    if (!row.scope_key.empty()) {
      std::vector<nlohmann::json> entries;
      for (std::string_view v : row.scope_values) entries.push_back({{std::string(row.scope_key), std::string(v)}});
      p.scope_allow = std::move(entries);
    }
    m.permissions.insert_or_assign(p.identifier, std::move(p));
  }
  // Only the fs entry has such a function; for the others the manifest is already finished here.
  if (rules.extend != nullptr) rules.extend(m);
  return m;
}

}  // namespace

// expand names its pairs through these two functions, so a caller that derives an identifier from
// a command gets the stored spelling.
std::string allow_permission_for(std::string_view command) { return rule_identifier("allow-", command); }
std::string deny_permission_for(std::string_view command) { return rule_identifier("deny-", command); }

// Expands the whole catalogue anew on each call and returns it by value, so callers do not share a
// result. Keys must be unique in kManifests, since a repeated one would replace the earlier
// manifest.
PermissionManifests build_permission_manifests() {
  PermissionManifests manifests;
  for (const ManifestRules& rules : kManifests) manifests.insert_or_assign(std::string(rules.key), expand(rules));
  return manifests;
}

}  // namespace qm::context
