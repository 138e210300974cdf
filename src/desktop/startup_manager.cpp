#include "desktop/startup_manager.h"

#include <fmt/format.h>

#include <algorithm>
#include <cstdlib>
#include <sstream>
#include <system_error>

#include "core/command_error.h"
#include "core/files.h"

namespace qm::desktop {
namespace {

std::optional<std::filesystem::path> absolute_env(const char* name) {
  const char* v = std::getenv(name);
  if (!v || !*v) return std::nullopt;
  std::filesystem::path p(v);
  if (!p.is_absolute()) return std::nullopt;
  return p;
}

std::string trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r')) s.remove_suffix(1);
  return std::string(s);
}

// Whether a desktop entry file switches the application on: the [Desktop Entry] group must not say
// Hidden=true nor X-GNOME-Autostart-enabled=false.
bool entry_is_active(const std::filesystem::path& file) {
  std::string text;
  try {
    text = read_file(file);
  } catch (const CommandError& e) {
    throw StartupManagerError(e.message);
  }
  std::istringstream in(text);
  std::string line;
  bool in_main_group = false;
  bool active = true;
  while (std::getline(in, line)) {
    const std::string t = trim(line);
    if (t.empty() || t.front() == '#') continue;
    if (t.front() == '[') {
      in_main_group = t == "[Desktop Entry]";
      continue;
    }
    if (!in_main_group) continue;
    const auto eq = t.find('=');
    if (eq == std::string::npos) continue;
    const std::string key = trim(std::string_view(t).substr(0, eq));
    const std::string value = trim(std::string_view(t).substr(eq + 1));
    if (key == "Hidden" && value == "true") active = false;
    if (key == "X-GNOME-Autostart-enabled" && value == "false") active = false;
  }
  return active;
}

bool path_exists(const std::filesystem::path& p) {
  std::error_code ec;
  const bool e = std::filesystem::exists(p, ec);
  if (ec) throw StartupManagerError(io_error_text(ec));
  return e;
}

// Escapes a string value of a desktop entry ("\" → "\\", line breaks and tabs as escapes).
std::string escape_string_value(std::string_view s) {
  std::string out;
  for (char c : s) {
    switch (c) {
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default: out += c;
    }
  }
  return out;
}

}  // namespace

std::string desktop_entry_exec(const std::filesystem::path& executable) {
  // Inside the quotes of an Exec argument, '"', '`', '$' and '\' take a backslash; '%' is written '%%'
  // (field codes). The whole value is then escaped once more as a desktop-entry string.
  std::string arg = "\"";
  for (char c : executable.native()) {
    if (c == '"' || c == '`' || c == '$' || c == '\\') arg += '\\';
    if (c == '%') arg += '%';
    arg += c;
  }
  arg += '"';
  return escape_string_value(arg);
}

XdgAutostartManager::XdgAutostartManager(std::filesystem::path config_home,
                                         std::vector<std::filesystem::path> config_dirs, std::string identifier,
                                         std::string product_name, std::filesystem::path executable,
                                         FileSystem& fs)
    : config_home_(std::move(config_home)),
      config_dirs_(std::move(config_dirs)),
      identifier_(std::move(identifier)),
      product_name_(std::move(product_name)),
      executable_(std::move(executable)),
      fs_(&fs) {}

XdgAutostartManager XdgAutostartManager::from_environment(std::string identifier, std::string product_name,
                                                          std::filesystem::path executable) {
  auto home = absolute_env("XDG_CONFIG_HOME");
  if (!home) {
    auto h = absolute_env("HOME");
    if (!h) throw StartupManagerError("No configuration directory: neither XDG_CONFIG_HOME nor HOME is set");
    home = *h / ".config";
  }
  std::vector<std::filesystem::path> dirs;
  if (const char* v = std::getenv("XDG_CONFIG_DIRS"); v && *v) {
    std::string_view list(v);
    while (!list.empty()) {
      const auto colon = list.find(':');
      std::filesystem::path p(std::string(list.substr(0, colon)));
      if (p.is_absolute()) dirs.push_back(p);
      if (colon == std::string_view::npos) break;
      list.remove_prefix(colon + 1);
    }
  } else {
    dirs.emplace_back("/etc/xdg");
  }
  return XdgAutostartManager(std::move(*home), std::move(dirs), std::move(identifier), std::move(product_name),
                             std::move(executable));
}

std::filesystem::path XdgAutostartManager::entry_path() const {
  return config_home_ / "autostart" / (identifier_ + ".desktop");
}

std::optional<std::filesystem::path> XdgAutostartManager::system_entry() const {
  for (const auto& dir : config_dirs_) {
    auto p = dir / "autostart" / (identifier_ + ".desktop");
    if (path_exists(p)) return p;
  }
  return std::nullopt;
}

bool XdgAutostartManager::is_enabled() {
  const auto user = entry_path();
  if (path_exists(user)) return entry_is_active(user);
  if (auto sys = system_entry()) return entry_is_active(*sys);
  return false;
}

void XdgAutostartManager::enable() {
  const std::string text = fmt::format(
      "[Desktop Entry]\nType=Application\nName={}\nExec={}\nX-GNOME-Autostart-enabled=true\n",
      escape_string_value(product_name_), desktop_entry_exec(executable_));
  try {
    // The autostart folder, when it is made here, is durable in its parent before the entry is counted on.
    create_private_directories(entry_path().parent_path(), *fs_);
    write_file_atomic(entry_path(), text, AtomicWriteOptions{static_cast<std::filesystem::perms>(0644), true, fs_});
  } catch (const CommandError& e) {
    throw StartupManagerError(e.message);
  }
}

void XdgAutostartManager::disable() {
  if (system_entry()) {
    // A system-wide entry of the same name would still start us; a user entry marked Hidden masks it.
    try {
      create_private_directories(entry_path().parent_path(), *fs_);
      write_file_atomic(entry_path(), std::string_view("[Desktop Entry]\nType=Application\nHidden=true\n"),
                        AtomicWriteOptions{static_cast<std::filesystem::perms>(0644), true, fs_});
    } catch (const CommandError& e) {
      throw StartupManagerError(e.message);
    }
    return;
  }
  std::error_code ec;
  std::filesystem::remove(entry_path(), ec);
  if (ec) throw StartupManagerError(io_error_text(ec));
}

}  // namespace qm::desktop
