// The shipped plugins on disk: the embedded trees (embedded_plugins.h) written once per program version
// into "bundled-plugins" in the application data directory, with the version marker ".version" written
// after everything else, and the process-wide root that the plugin list, commit, uninstall, the qmplugin
// scheme and the backup code ask for.
//
// The extraction runs at the first use in a run, never at start-up: ShippedPluginsRoot computes its value
// once, concurrent first users wait for it, and later reads take no lock. A failed extraction makes the
// shipped plugins unavailable for the rest of the run (logged once) and leaves no marker of the running
// version, so the next start writes everything again. File writes go through the file-system seam.
#pragma once

#include <atomic>
#include <expected>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "core/file_system.h"
#include "plugins/embedded_plugins.h"

namespace qm::plugins {

inline constexpr std::string_view kBundledPluginsDirName = "bundled-plugins";
inline constexpr std::string_view kBundledVersionMarkerName = ".version";
inline constexpr std::string_view kBundledPluginsTarget = "quire_mark_desktop_lib::plugins::bundled";

// Writes the tree below `dest`: the files of a directory, in stored order (parents created when missing,
// contents created or replaced), then its subdirectories the same way; paths stay relative to `dest`.
// The first I/O error ends the call, as "<path>: <error>".
std::expected<void, std::string> write_embedded_dir(const EmbeddedDir& dir, const std::filesystem::path& dest,
                                                    FileSystem& file_system = posix_file_system());

// The extraction for a data directory (nothing: unavailable, nothing logged). A marker that holds
// `version` byte for byte leaves the tree as it is; anything else removes the whole root, writes every
// plugin in order and then the marker. A write failure is logged ("[plugins] extracting bundled plugins
// failed: <error>") and answers nothing.
std::optional<std::filesystem::path> extract_bundled_plugins(const std::optional<std::filesystem::path>& data_dir,
                                                             std::string_view version,
                                                             std::span<const EmbeddedPlugin> plugins,
                                                             FileSystem& file_system = posix_file_system());

// A value computed once: the shipped plugins root, or unavailable.
class ShippedPluginsRoot {
 public:
  using Extract = std::function<std::optional<std::filesystem::path>()>;

  // The root; the first call runs `extract` (later calls' `extract` is never run) and every call made
  // meanwhile waits for it.
  const std::optional<std::filesystem::path>& get(const Extract& extract);
  // Whether the value has been computed.
  bool computed() const { return computed_.load(std::memory_order_acquire); }

 private:
  std::once_flag once_;
  std::atomic<bool> computed_{false};
  std::optional<std::filesystem::path> root_;
};

// The one value of this process.
ShippedPluginsRoot& process_shipped_plugins_root();

}  // namespace qm::plugins
