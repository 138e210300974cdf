// AppConfig: the application's configuration (identity, main window, security policies, build and
// bundle settings, plugin settings) as read from the configuration document that the program embeds.
// The document is fixed when the program is built; it is read once, by build_app_context on the
// start-up thread, and the record is read-only from then on.
#pragma once

#include <nlohmann/json.hpp>

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "context/security_settings.h"
#include "core/url.h"
#include "context/window_settings.h"

namespace qm::context {

// "build": where the built web application comes from.
struct BuildSettings {
  std::optional<std::filesystem::path> frontend_dist;  // "frontendDist"
  std::optional<Url> dev_url;                          // "devUrl", kept parsed: "http://localhost:5173/"
};

// The application defines no tray icon; the type exists only so that its absence can be said.
struct TrayIconSettings {};

// "app".
struct AppSettings {
  std::vector<WindowSettings> windows;  // "windows"
  SecuritySettings security;            // "security"
  std::optional<TrayIconSettings> tray_icon;
  bool global_api = false;              // "withGlobalApi": the page API object on the page's window
  bool platform_private_api = false;    // not set by the document
  bool toolkit_app_id = false;          // not set by the document
};

// "bundle": the packaging settings the context carries. The file associations stay in the document,
// where the shell's association catalogue reads them.
struct BundleSettings {
  bool active = false;                    // "active"
  std::string targets;                    // "targets"
  bool create_updater_artifacts = false;  // "createUpdaterArtifacts"
  std::vector<std::string> icons;         // "icon"
};

// "plugins": plugin name to its configuration value. Objects inside a value keep their keys in byte
// order whatever order the document writes them in.
using PluginSettings = std::unordered_map<std::string, nlohmann::json>;

struct AppConfig {
  std::optional<std::string> product_name;  // "productName"
  std::optional<std::string> version;       // "version", as text
  std::string identifier;                   // "identifier"
  AppSettings app;
  BuildSettings build;
  BundleSettings bundle;
  PluginSettings plugins;
};

// The configuration document embedded in the program, as text. The updater's public key in it is the
// build setting QM_UPDATER_PUBKEY.
std::string_view app_config_document() noexcept;

// Reads a configuration document. A document this reader cannot take whole is a defect of the build:
// throws CommandError "internal" with "called `Result::unwrap()` on an `Err` value: " and what is wrong.
AppConfig parse_app_config(std::string_view document);

// The message of every failure to make the context from its built-in texts.
inline constexpr std::string_view kUnwrapFailure = "called `Result::unwrap()` on an `Err` value";

}  // namespace qm::context
