// The two updater commands and their state: "desktop_update_check" asks the updater facility whether a
// newer release exists and keeps what it found in `DesktopUpdateState`; "desktop_update_install" takes
// that update out, downloads it with "qm-desktop-update-progress" events and hands it to the installer.
// Both answer their failures as plain texts (the std::unexpected side). They run as tasks of the
// dispatch table; the state's lock is held only to replace or take the value, never across network work.
#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "core/locked.h"
#include "desktop/updater.h"
#include "json/record.h"

namespace qm::desktop {

// The managed state: at most one found update, behind the poisonable lock of the managed maps. A
// poisoned lock is a fault of the command's task: "desktop update state poisoned".
struct DesktopUpdateState {
  Locked<std::optional<Update>> update;
};
inline constexpr std::string_view kDesktopUpdateStatePoisoned = "desktop update state poisoned";

struct DesktopUpdateInfo {
  std::string current_version;  // "currentVersion"
  std::string version;          // "version"
  friend bool operator==(const DesktopUpdateInfo&, const DesktopUpdateInfo&) = default;
};
constexpr auto describe_record(json::RecordTag<DesktopUpdateInfo>) {
  using namespace json;
  return record<DesktopUpdateInfo>("DesktopUpdateInfo", Unknown::ignore,
                                   member("currentVersion", &DesktopUpdateInfo::current_version),
                                   member("version", &DesktopUpdateInfo::version));
}
// {"currentVersion", "version"}, or null.
std::string encode_desktop_update_info(const std::optional<DesktopUpdateInfo>& info);

struct DesktopUpdateProgress {
  std::uint64_t downloaded = 0;
  std::optional<std::uint64_t> total;
  bool finished = false;
  friend bool operator==(const DesktopUpdateProgress&, const DesktopUpdateProgress&) = default;
};
constexpr auto describe_record(json::RecordTag<DesktopUpdateProgress>) {
  using namespace json;
  return record<DesktopUpdateProgress>("DesktopUpdateProgress", Unknown::ignore,
                                       member("downloaded", &DesktopUpdateProgress::downloaded),
                                       member("total", &DesktopUpdateProgress::total),
                                       member("finished", &DesktopUpdateProgress::finished));
}
// {"downloaded", "total", "finished"}.
std::string encode_desktop_update_progress(const DesktopUpdateProgress& progress);

// The updater's settings and the running version, from the embedded configuration document, which is fixed
// when the program is built: read once, on first use. Any thread.
struct UpdaterSettings {
  UpdaterConfig config;
  UpdaterOptions options;
};
const UpdaterSettings& embedded_updater_settings();

inline constexpr std::string_view kDesktopUpdateProgressEvent = "qm-desktop-update-progress";

// Where the release assets live: https://<host>/<owner>/quire-mark/releases/download/<tag>/latest.json.
inline constexpr std::string_view kReleaseHost = "github.com";
inline constexpr std::string_view kReleaseOwner = "quiremark";

// The manifest URL rule for a caller-supplied endpoint: the parsed URL's text, or the rejection
// ("Invalid manifest URL: {}" or "Manifest URL does not match the expected GitHub release asset").
std::expected<std::string, std::string> check_update_download_url(std::string_view endpoint);

std::expected<std::optional<DesktopUpdateInfo>, std::string> desktop_update_check(
    DesktopUpdateState& state, const UpdaterConfig& config, const UpdaterOptions& options,
    const std::optional<std::string>& endpoint);

// Emits one progress event to every webview; a failure to emit is ignored by the caller.
using ProgressEmitter = std::function<void(const DesktopUpdateProgress&)>;
// Success (an empty expected) is never reached on this platform: the install step fails with its reason.
std::expected<void, std::string> desktop_update_install(DesktopUpdateState& state, const ProgressEmitter& emit);

}  // namespace qm::desktop
