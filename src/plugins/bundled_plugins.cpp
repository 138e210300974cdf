/*
 * Unpacks the plugin trees carried in the program into a directory under the data directory, and
 * reuses that directory while its marker matches the running version. Errors travel up from the
 * single file write as text and are logged once, in extract_bundled_plugins. ShippedPluginsRoot
 * then keeps the outcome of one extraction for all threads.
 */
#include "plugins/bundled_plugins.h"

#include <fcntl.h>

#include <fstream>
#include <iterator>
#include <system_error>

#include "core/command_error.h"
#include "core/log.h"
#include "core/files.h"

namespace qm::plugins {
namespace fs = std::filesystem;

namespace {

std::expected<void, std::string> write_file(const fs::path& path, std::span<const std::uint8_t> bytes,
                                            FileSystem& file_system) {
  const auto failed = [&](const std::error_code& ec) {
    return std::unexpected(path.string() + ": " + io_error_text(ec));
  };
  if (const std::error_code ec = make_private_directories(path.parent_path())) return failed(ec);
  UniqueFd fd;
  // O_TRUNC drops the old contents, so a shorter new file keeps no tail of a longer old one.
  if (auto e = file_system.open(AT_FDCWD, path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644, fd)) return failed(e);
  if (auto e = file_system.write(fd.get(), bytes)) return failed(e);
  return {};
}

// The marker's bytes, or nothing when it cannot be read.
std::optional<std::string> read_marker(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::string text{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  if (in.bad()) return std::nullopt;
  return text;
}

}  // namespace

std::expected<void, std::string> write_embedded_dir(const EmbeddedDir& dir, const fs::path& dest,
                                                    FileSystem& file_system) {
  for (const EmbeddedEntry& entry : dir.entries) {
    if (entry.dir != nullptr) continue;
    if (auto written = write_file(dest / entry.path, entry.contents, file_system); !written) return written;
  }
  // Directories come into being only as parents of files, so an entry without files below it
  // leaves nothing on disk.
  for (const EmbeddedEntry& entry : dir.entries) {
    if (entry.dir == nullptr) continue;
    // `dest` is passed on unchanged because entry paths already start at the plugin's root:
    // "assets/x" joined to dest/assets would land in assets/assets.
    if (auto written = write_embedded_dir(*entry.dir, dest, file_system); !written) return written;
  }
  return {};
}

std::optional<fs::path> extract_bundled_plugins(const std::optional<fs::path>& data_dir, std::string_view version,
                                                std::span<const EmbeddedPlugin> plugins, FileSystem& file_system) {
  if (!data_dir) return std::nullopt;
  const fs::path root = *data_dir / kBundledPluginsDirName;
  // A missing marker reads as nullopt, which equals no version, not even an empty one, so a first
  // run goes on to the full write.
  const fs::path marker = root / kBundledVersionMarkerName;
  // Byte for byte: a trailing line end is another version.
  if (read_marker(marker) == version) return root;

  std::error_code ignored;
  // Clears files that an earlier version had and this one lacks. The error-code overload keeps a
  // failed removal from throwing.
  fs::remove_all(root, ignored);
  // Starts out as success, so an empty plugin list still gets its marker.
  std::expected<void, std::string> written;
  for (const EmbeddedPlugin& plugin : plugins) {
    written = write_embedded_dir(*plugin.tree, root / plugin.id, file_system);
    if (!written) break;
  }
  // The marker last, so that a partial tree never looks complete.
  if (written) {
    written = write_file(marker,
                         std::span(reinterpret_cast<const std::uint8_t*>(version.data()), version.size()),
                         file_system);
  }
  if (!written) {
    log::error(kBundledPluginsTarget, "[plugins] extracting bundled plugins failed: {}", written.error());
    return std::nullopt;
  }
  return root;
}

const std::optional<fs::path>& ShippedPluginsRoot::get(const Extract& extract) {
  // The acquire pairs with the release store below: a thread that reads true also sees the
  // finished root_. An empty root_ counts as computed too, so a failed extraction is not tried
  // again.
  if (computed_.load(std::memory_order_acquire)) return root_;
  // If `extract` throws, call_once stays open and computed_ stays false, so the next caller runs
  // its own `extract`.
  std::call_once(once_, [&] {
    root_ = extract();
    computed_.store(true, std::memory_order_release);
  });
  return root_;
}

ShippedPluginsRoot& process_shipped_plugins_root() {
  // Never destroyed: pool threads use it until the process ends.
  static ShippedPluginsRoot* root = new ShippedPluginsRoot;
  return *root;
}

bool is_shipped_plugin_id(std::string_view id) {
  // Searches the embedded table rather than the disk, so the answer does not depend on whether the
  // extraction ran or succeeded.
  for (const EmbeddedPlugin& plugin : embedded_bundled_plugins()) {
    if (plugin.id == id) return true;
  }
  return false;
}

}  // namespace qm::plugins
