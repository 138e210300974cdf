#include "shell/paths.h"

#include <pwd.h>
#include <unistd.h>

#include <cstdlib>
#include <vector>

namespace qm::shell {

PathResolver::EnvLookup PathResolver::process_env() {
  return [](std::string_view name) -> std::optional<std::string> {
    const char* v = std::getenv(std::string(name).c_str());
    if (v == nullptr) return std::nullopt;
    return std::string(v);
  };
}

PathResolver::PathResolver(std::string identifier, EnvLookup env)
    : identifier_(std::move(identifier)), env_(std::move(env)) {}

std::filesystem::path PathResolver::root(std::string_view variable, std::string_view home_relative) const {
  if (auto v = env_(variable); v && !v->empty() && std::filesystem::path(*v).is_absolute()) {
    return std::filesystem::path(*v);
  }
  std::optional<std::string> home = env_("HOME");
  if (!home || home->empty()) {
    // Fall back to the password database only for the real environment's user.
    std::vector<char> buf(16384);
    passwd pw{};
    passwd* found = nullptr;
    if (getpwuid_r(getuid(), &pw, buf.data(), buf.size(), &found) == 0 && found && found->pw_dir) {
      home = std::string(found->pw_dir);
    }
  }
  if (!home || home->empty() || !std::filesystem::path(*home).is_absolute()) throw PathError("unknown path");
  return std::filesystem::path(*home) / home_relative;
}

std::filesystem::path PathResolver::app_data_dir() const {
  return root("XDG_DATA_HOME", ".local/share") / identifier_;
}

std::filesystem::path PathResolver::app_local_data_dir() const { return app_data_dir(); }

std::filesystem::path PathResolver::app_log_dir() const {
  return root("XDG_STATE_HOME", ".local/state") / identifier_ / "logs";
}

std::filesystem::path PathResolver::app_cache_dir() const {
  return root("XDG_CACHE_HOME", ".cache") / identifier_;
}

}  // namespace qm::shell
