// StartupManager: the platform's start-at-login registration of the application — whether it is
// registered, register, unregister — each able to fail with an error text (`StartupManagerError`).
// `XdgAutostartManager` keeps the registration as an XDG autostart entry,
// $XDG_CONFIG_HOME/autostart/<identifier>.desktop, and reads it the way a desktop session acts on it
// (a user entry overrides a system one of the same name; Hidden=true or X-GNOME-Autostart-enabled=false
// switch an entry off). Calls are blocking file operations; callers serialise them (they hold `Db`).
#pragma once

#include <filesystem>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "core/file_system.h"

namespace qm::desktop {

class StartupManagerError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

class StartupManager {
 public:
  virtual ~StartupManager() = default;
  virtual bool is_enabled() = 0;
  virtual void enable() = 0;
  virtual void disable() = 0;
};

class XdgAutostartManager final : public StartupManager {
 public:
  // `config_home`: $XDG_CONFIG_HOME; `config_dirs`: $XDG_CONFIG_DIRS (system entries, read only).
  // The entry and its folders are written through `fs`, which must outlive the manager.
  XdgAutostartManager(std::filesystem::path config_home, std::vector<std::filesystem::path> config_dirs,
                      std::string identifier, std::string product_name, std::filesystem::path executable,
                      FileSystem& fs = posix_file_system());

  // From the environment: $XDG_CONFIG_HOME (default $HOME/.config) and $XDG_CONFIG_DIRS (default
  // /etc/xdg); relative values are ignored, as the XDG rules say. Throws StartupManagerError when
  // neither $XDG_CONFIG_HOME nor $HOME is usable.
  static XdgAutostartManager from_environment(std::string identifier, std::string product_name,
                                              std::filesystem::path executable);

  // <config_home>/autostart/<identifier>.desktop
  std::filesystem::path entry_path() const;

  bool is_enabled() override;
  void enable() override;
  void disable() override;

 private:
  std::optional<std::filesystem::path> system_entry() const;

  std::filesystem::path config_home_;
  std::vector<std::filesystem::path> config_dirs_;
  std::string identifier_;
  std::string product_name_;
  std::filesystem::path executable_;
  FileSystem* fs_;
};

// The Exec value that starts `executable`, quoted and escaped by the desktop-entry rules.
std::string desktop_entry_exec(const std::filesystem::path& executable);

}  // namespace qm::desktop
