// The names that the desktop shell forms from its own name, "trellis": the page-global API object, the
// page bridges, the reserved event prefix, the shell-version query and the page origin. The shell, the
// command authority and the page scripts all take them from here, so that both sides of the page bridge
// agree. Constants only; usable from any thread.
#pragma once

#include <string_view>

// The shell's name as a literal, for the few tables that must splice it into longer literals at compile
// time (command keys, permission identifiers).
#define QM_SHELL_NAME "trellis"
#define QM_SHELL_NAME_UPPER "TRELLIS"

namespace qm::context::shell_names {

inline constexpr std::string_view kShellName = QM_SHELL_NAME;

// The page-global API object: window.__TRELLIS__, created by the core page script.
inline constexpr std::string_view kPageGlobalObject = "__" QM_SHELL_NAME_UPPER "__";
// The internal page bridge (invoke, callbacks, file source, labels, path punctuation).
inline constexpr std::string_view kInternalsBridge = "__" QM_SHELL_NAME_UPPER "_INTERNALS__";
// The event plugin's second bridge (drops the page-side handler of a listener).
inline constexpr std::string_view kEventPluginBridge = "__" QM_SHELL_NAME_UPPER "_EVENT_PLUGIN_INTERNALS__";
// The page-side test whether a page runs inside the shell reads this marker on the window object.
inline constexpr std::string_view kInsideShellMarker = "is" "Trellis";
// The member by which a page object says how it is serialised into command arguments.
inline constexpr std::string_view kToIpcKey = "__" QM_SHELL_NAME_UPPER "_TO_IPC_KEY__";

// Built-in event names are this prefix followed by a suffix such as "resize" or "drag-drop".
inline constexpr std::string_view kEventPrefix = QM_SHELL_NAME "://";

// The shell-version query of the app plugin: its command name, its two permissions and the page
// function that sends it. The command name must sort between "supports_multiple_windows" and "version".
inline constexpr std::string_view kShellVersionCommand = QM_SHELL_NAME "_version";
inline constexpr std::string_view kShellVersionAllow = "allow-" QM_SHELL_NAME "-version";
inline constexpr std::string_view kShellVersionDeny = "deny-" QM_SHELL_NAME "-version";
inline constexpr std::string_view kShellVersionPageFunction = "get" "Trellis" "Version";
static_assert(std::string_view("supports_multiple_windows") < kShellVersionCommand &&
              kShellVersionCommand < std::string_view("version"));

// The shell's own command that hands channel data to the page; exempt from the command authority.
inline constexpr std::string_view kChannelFetchCommand = "plugin:__" QM_SHELL_NAME_UPPER "_CHANNEL__|fetch";

// The origin under which the shell serves the web application to its webviews; only this origin (and
// the development URL in a development run) counts as the application's own content.
inline constexpr std::string_view kAppScheme = QM_SHELL_NAME;
inline constexpr std::string_view kAppOrigin = QM_SHELL_NAME "://localhost";

// The title a window gets when its settings name none.
inline constexpr std::string_view kDefaultWindowTitle = "Trellis App";

}  // namespace qm::context::shell_names
