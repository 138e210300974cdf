// The setup step of start-up: run once on the main thread when the event loop is ready and before any
// window exists. In a fixed order it prepares external previews, registers start at login, installs the
// deep-link listener, creates the backup registry and staging root, opens the database, recovers plugin
// work, reads the stored theme and desktop preferences, registers Db, DataDir and ImportSession, starts
// the background recovery, and creates the main window in the stored theme. The work of later parts is
// reached through DesktopSeams. A failure that stops start-up is thrown (CommandError, or FatalError).
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "core/sqlite.h"
#include "shell/app.h"
#include "app/desktop_seams.h"

namespace qm::app {

inline constexpr std::string_view kBackupStagingDirName = "backup-staging-v1";
inline constexpr std::uint32_t kDarkBackground = 0x1C1917FF;
inline constexpr std::uint32_t kLightBackground = 0xF5F1E8FF;

void setup_desktop_app(shell::App& app, const DesktopSeams& seams);

// The script that sets the root element's "data-theme" attribute and colorScheme style to the word, waiting
// for the root element when the document has none yet.
std::string theme_init_script(std::string_view theme);

// The deep-link listener: a payload that is a JSON array with at least one URL of the scheme "quiremark"
// shows, un-minimises and focuses the window "main" (each step's error ignored).
void on_deep_link_urls(shell::App& app, const shell::OkJson& payload);

}  // namespace qm::app