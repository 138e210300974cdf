// PathResolver: the application's directories from the XDG base-directory variables, each joined with
// the application identifier: data ($XDG_DATA_HOME, default ~/.local/share) serves as both the roaming
// and the local application data directory, logs live in ($XDG_STATE_HOME, default ~/.local/state)/<id>/logs,
// and the cache in ($XDG_CACHE_HOME, default ~/.cache)/<id>. Relative variable values are ignored, as the
// XDG rules ask. The page's base directories (BaseDirectory) come from the same roots, the user folders
// (music, documents, downloads, …) from $XDG_CONFIG_HOME/user-dirs.dirs. Nothing is created here.
// Immutable after construction; any thread.
#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

namespace qm::shell {

// A directory that cannot be resolved (no usable variable and no home directory). what() is the shell's
// error text.
class PathError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// The base directories the page names by number ("directory" of resolve_directory).
enum class BaseDirectory : int {
  Audio = 1, Cache, Config, Data, LocalData, Document, Download, Picture, Public, Video, Resource, Temp,
  AppConfig, AppData, AppLocalData, AppCache, AppLog, Desktop, Executable, Font, Home, Runtime, Template,
};
inline constexpr int kBaseDirectoryCount = 23;

class PathResolver {
 public:
  // Reads one environment variable; the real one reads the process environment.
  using EnvLookup = std::function<std::optional<std::string>(std::string_view name)>;
  static EnvLookup process_env();

  PathResolver(std::string identifier, EnvLookup env = process_env());

  const std::string& identifier() const { return identifier_; }
  // All throw PathError when the root cannot be resolved.
  std::filesystem::path app_data_dir() const;        // roaming application data
  std::filesystem::path app_local_data_dir() const;  // local application data
  std::filesystem::path app_log_dir() const;
  std::filesystem::path app_cache_dir() const;
  // A base directory; throws PathError ("unknown path") when it cannot be resolved. The resource
  // directory is the executable's own; a user folder missing from user-dirs.dirs is unknown, except the
  // desktop, which defaults to ~/Desktop.
  std::filesystem::path base_directory(BaseDirectory directory) const;

 private:
  std::filesystem::path root(std::string_view variable, std::string_view home_relative) const;
  std::filesystem::path home() const;
  std::optional<std::filesystem::path> user_dir(std::string_view key) const;

  std::string identifier_;
  EnvLookup env_;
};

}  // namespace qm::shell
