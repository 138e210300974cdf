// AppContext: the one constant record the desktop shell starts from: the configuration, the package
// identity, the default window icon, the permission manifests with the main window's command authority,
// the embedded web application and the page scripts. It is built once, on a start-up thread of its
// own, handed to the shell whole and never changed; from then on any thread may read it without a lock.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "context/app_config.h"
#include "context/asset_table.h"
#include "context/command_authority.h"
#include "context/page_scripts.h"
#include "context/permission_manifest.h"
#include "context/window_icon.h"

namespace qm::context {

struct SemanticVersion {
  std::uint64_t major = 0, minor = 0, patch = 0;
  std::string pre_release;     // empty when there is none
  std::string build_metadata;  // empty when there is none
  friend bool operator==(const SemanticVersion&, const SemanticVersion&) = default;
};

// "MAJOR.MINOR.PATCH[-pre][+build]" with decimal numbers without leading zeros.
std::optional<SemanticVersion> parse_semantic_version(std::string_view text);

struct PackageIdentity {
  std::string name;
  SemanticVersion version;
  std::string_view authors;
  std::string_view description;
  std::string_view package_name;
};

// What the shell consults on every shell-plugin command: the manifests of all shell plugins and the
// resolved grant of the main window.
struct RuntimeAuthority {
  PermissionManifests manifests;
  CommandAuthority commands;
};

struct AppContext {
  AppConfig config;
  PackageIdentity package;
  std::optional<std::vector<std::uint8_t>> app_icon;  // absent
  DefaultWindowIcon window_icon;
  RuntimeAuthority authority;
  std::unique_ptr<AssetTable> assets;
  PluginGlobalScripts global_scripts;
};

// Builds the record from the program's constants and the asset table handed over (not null). A built-in
// text that cannot be read throws CommandError "internal" with "called `Result::unwrap()` on an `Err`
// value: " and what is wrong; with the texts of this build that cannot happen.
AppContext build_app_context(std::unique_ptr<AssetTable> assets);

// What the shell's start-up calls: runs build_app_context on a thread of its own with an 8 MiB stack and
// waits for it. A failure to start that thread prints "unable to create thread with 8MiB stack: " and the
// system's error on standard error, a failed build prints
// "the generated application context panicked during creation: " and the error; both end the process
// with exit code 101.
AppContext build_app_context_or_exit(std::unique_ptr<AssetTable> assets);

// The thread part of build_app_context_or_exit, with the builder given; for tests.
AppContext run_context_builder_or_exit(const std::function<AppContext()>& build);

inline constexpr int kContextFailureExitCode = 101;
inline constexpr std::size_t kContextThreadStackBytes = 8 * 1024 * 1024;

}  // namespace qm::context
