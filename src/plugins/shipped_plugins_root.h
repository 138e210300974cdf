// The seam through which the plugin list, the candidate commit and the uninstall reach the shipped
// plugins: `ShippedPluginsLookup` answers the folder "bundled-plugins" once the shipped plugins are written
// there for this program version (the first call of a run writes them; a caller that arrives meanwhile
// waits), or nothing when they are unavailable. The extraction itself belongs to the shipped-plugins
// part of the host; until it manages a `ShippedPlugins` value the plugin manager has no shipped plugins,
// exactly as when the extraction failed.
//
// `ShippedPlugins` is managed state read by the plugin-manager commands on the main thread; the function
// it holds must be safe to call from any thread.
#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <string_view>

namespace qm::plugins {

using ShippedPluginsLookup = std::function<std::optional<std::filesystem::path>()>;

struct ShippedPlugins {
  ShippedPluginsLookup root;
};

// Whether `root` holds a file "manifest.json" in the folder named `id`: a shipped plugin of that id.
bool is_shipped_plugin(const std::filesystem::path& root, std::string_view id);

}  // namespace qm::plugins
