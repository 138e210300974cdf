#include "shell/paths.h"

#include <pwd.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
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
  return home() / home_relative;
}

std::filesystem::path PathResolver::home() const {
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
  return std::filesystem::path(*home);
}

// One entry of user-dirs.dirs: KEY="$HOME/relative" or KEY="/absolute"; other forms are not used.
std::optional<std::filesystem::path> PathResolver::user_dir(std::string_view key) const {
  std::ifstream in(root("XDG_CONFIG_HOME", ".config") / "user-dirs.dirs");
  std::string line;
  std::optional<std::filesystem::path> found;
  while (std::getline(in, line)) {
    if (!line.starts_with(key) || line.size() < key.size() + 3 || line[key.size()] != '=') continue;
    std::string_view value = std::string_view(line).substr(key.size() + 1);
    if (value.size() < 2 || value.front() != '"' || value.back() != '"') continue;
    value = value.substr(1, value.size() - 2);
    if (value.starts_with("$HOME/")) {
      found = home() / std::string(value.substr(6));
    } else if (value == "$HOME") {
      found = home();
    } else if (value.starts_with("/")) {
      found = std::filesystem::path(std::string(value));
    }
  }
  return found;
}

std::filesystem::path PathResolver::base_directory(BaseDirectory directory) const {
  auto user = [&](std::string_view key) {
    if (auto p = user_dir(key)) return *p;
    throw PathError("unknown path");
  };
  switch (directory) {
    case BaseDirectory::Audio: return user("XDG_MUSIC_DIR");
    case BaseDirectory::Cache: return root("XDG_CACHE_HOME", ".cache");
    case BaseDirectory::Config: return root("XDG_CONFIG_HOME", ".config");
    case BaseDirectory::Data:
    case BaseDirectory::LocalData: return root("XDG_DATA_HOME", ".local/share");
    case BaseDirectory::Document: return user("XDG_DOCUMENTS_DIR");
    case BaseDirectory::Download: return user("XDG_DOWNLOAD_DIR");
    case BaseDirectory::Picture: return user("XDG_PICTURES_DIR");
    case BaseDirectory::Public: return user("XDG_PUBLICSHARE_DIR");
    case BaseDirectory::Video: return user("XDG_VIDEOS_DIR");
    case BaseDirectory::Resource: {
      std::error_code ec;
      const auto exe = std::filesystem::read_symlink("/proc/self/exe", ec);
      if (ec) throw PathError("unknown path");
      return exe.parent_path();
    }
    case BaseDirectory::Temp: {
      if (auto v = env_("TMPDIR"); v && !v->empty() && std::filesystem::path(*v).is_absolute()) return *v;
      return "/tmp";
    }
    case BaseDirectory::AppConfig: return root("XDG_CONFIG_HOME", ".config") / identifier_;
    case BaseDirectory::AppData: return app_data_dir();
    case BaseDirectory::AppLocalData: return app_local_data_dir();
    case BaseDirectory::AppCache: return app_cache_dir();
    case BaseDirectory::AppLog: return app_log_dir();
    case BaseDirectory::Desktop: return user_dir("XDG_DESKTOP_DIR").value_or(home() / "Desktop");
    case BaseDirectory::Executable: return root("XDG_BIN_HOME", ".local/bin");
    case BaseDirectory::Font: return root("XDG_DATA_HOME", ".local/share") / "fonts";
    case BaseDirectory::Home: return home();
    case BaseDirectory::Runtime: {
      if (auto v = env_("XDG_RUNTIME_DIR"); v && !v->empty() && std::filesystem::path(*v).is_absolute()) return *v;
      throw PathError("unknown path");
    }
    case BaseDirectory::Template: return user("XDG_TEMPLATES_DIR");
  }
  throw PathError("unknown path");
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
