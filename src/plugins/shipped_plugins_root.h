// How the plugin list, the candidate commit and the uninstall reach the shipped plugins:
// `ShippedPluginsLookup` answers the folder "bundled-plugins" once the shipped plugins are written there
// for this program version (the first call of a run writes them; a caller that arrives meanwhile waits),
// or nothing when they are unavailable. The lookup must be safe to call from any thread.
#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <string_view>

namespace qm::plugins {

using ShippedPluginsLookup = std::function<std::optional<std::filesystem::path>()>;

// Whether `root` holds a file "manifest.json" in the folder named `id`: a shipped plugin of that id.
bool is_shipped_plugin(const std::filesystem::path& root, std::string_view id);

}  // namespace qm::plugins
