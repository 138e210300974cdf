// PathResolver: the application's directories from the XDG base-directory variables, each joined with
// the application identifier: data ($XDG_DATA_HOME, default ~/.local/share) serves as both the roaming
// and the local application data directory, logs live in ($XDG_STATE_HOME, default ~/.local/state)/<id>/logs,
// and the cache in ($XDG_CACHE_HOME, default ~/.cache)/<id>. Relative variable values are ignored, as the
// XDG rules ask. Nothing is created here. Immutable after construction; any thread.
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

 private:
  std::filesystem::path root(std::string_view variable, std::string_view home_relative) const;

  std::string identifier_;
  EnvLookup env_;
};

}  // namespace qm::shell
