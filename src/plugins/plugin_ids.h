// The ground every plugin operation stands on: what a plugin id may be, how the id is read from a plugin's
// "manifest.json", where installed plugins and staged candidates live, how a candidate token is tested and
// a candidate opened, how a new candidate's paths are drawn, and how a plugin tree is copied.
//
// Failures are plain texts (the plugin-manager commands answer them as such); I/O and JSON errors pass
// their own texts on. No locks: the callers serialise what must be serialised, and random tokens keep
// concurrent writers apart. Every name the host creates inside "plugins" begins with '.', which no plugin
// id can, so host entries never collide with a plugin nor show in the plugin list.
#pragma once

#include <sys/stat.h>

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>

#include <nlohmann/json_fwd.hpp>

#include "core/ascii.h"
#include "core/file_system.h"
#include "core/function_ref.h"

namespace qm::plugins {

// Names inside the plugins directory.
inline constexpr std::string_view kPluginsDirName = "plugins";
inline constexpr std::string_view kCandidatesDirName = ".candidates";
inline constexpr std::string_view kStagingPrefix = ".staging-";
inline constexpr std::string_view kRollbackDirName = ".rollback";
inline constexpr std::string_view kInstallingPrefix = ".installing-";
inline constexpr std::string_view kFailedPrefix = ".failed-";
// An uninstall sets a plugin's folders aside under this prefix (in the plugins folder for the current
// version, in ".rollback" for the retained one) before it removes them; the next start removes what is left.
inline constexpr std::string_view kUninstalledPrefix = ".uninstalled-";
inline constexpr std::string_view kUpdatesDirName = ".updates";
inline constexpr std::string_view kManifestFileName = "manifest.json";

// The longest plugin id, in bytes.
inline constexpr std::size_t kMaxPluginIdBytes = kPluginIdMaxBytes;

// 1 to kMaxPluginIdBytes bytes of a-z, 0-9 and '-', not beginning with '-'.
bool is_valid_plugin_id(std::string_view id);

// The failures of the plugin steps that answer plain texts: the text itself, or an I/O error's own text.
inline std::unexpected<std::string> fail(std::string text) { return std::unexpected(std::move(text)); }
std::unexpected<std::string> fail_io(const std::error_code& ec);

// The "id" member of a manifest text: "manifest.json is not valid JSON: …", "manifest.id is missing" or
// "manifest.id must be lowercase letters, digits, and hyphens".
std::expected<std::string, std::string> parse_plugin_manifest_id(std::string_view manifest_text);

// The rule every installed plugin's manifest keeps, since the open of a backup reads each by it
// (backup/data_rules.h) and refuses a library that breaks it: a JSON object whose "id" is the text `id`
// and whose "schemaVersion" is a version number (json::version_number: an integer from 1 to 2^53 - 1).
inline constexpr std::string_view kInvalidPluginManifestIdentity =
    "plugin manifest identity or schema version is invalid";
bool is_sound_plugin_manifest(const nlohmann::json& manifest, std::string_view id);

// The manifest of a plugin being staged (from a folder, a zip or a payload): parse_plugin_manifest_id;
// with `requested_id` (a payload's), "manifest.id does not match the requested plugin id" for another id;
// then is_sound_plugin_manifest of its id, else kInvalidPluginManifestIdentity. A plugin the open would
// refuse is never staged, so no installed plugin makes every backup of the library unopenable.
std::expected<std::string, std::string> parse_staged_plugin_manifest(
    std::string_view manifest_text, std::optional<std::string_view> requested_id = std::nullopt);

// "<data dir>/plugins", created (with its parents) on every call, since something may have removed it.
std::expected<std::filesystem::path, std::string> plugins_dir(const std::filesystem::path& app_data_dir);

// Whether a presented candidate token or update id parses as a UUID in one of the standard text forms.
// The presented text, not a normalised form, names the directory.
bool is_uuid_text(std::string_view text);

struct OpenedCandidate {
  std::filesystem::path dir;  // plugins/.candidates/<token>
  std::string token;          // as presented
  std::string id;             // from its manifest
  std::string manifest;       // the manifest text, unchanged
};
// "invalid plugin candidate token", "plugin candidate is missing manifest.json", or the manifest's error.
std::expected<OpenedCandidate, std::string> open_plugin_candidate(const std::filesystem::path& plugins_dir,
                                                                  std::string_view token);

struct StagingSlot {
  std::string token;                // new, lower-case hyphenated
  std::filesystem::path candidate;  // plugins/.candidates/<token>
  std::filesystem::path staging;    // plugins/.candidates/.staging-<token>
};
// Creates ".candidates" and draws a token; neither directory of the slot is created: the caller writes
// the staging directory and renames it onto the candidate.
std::expected<StagingSlot, std::string> create_plugin_staging_dir(const std::filesystem::path& plugins_dir);

// The start-up sweep of what earlier runs left in "<plugins>/.candidates": removes each entry that
// `leftover` picks by its name and its lstat. "plugins" and ".candidates" must be folders of their own:
// where either is a link (or no folder), nothing is followed nor removed and the sweep is deferred.
// Failures are logged as the sweep of `what` ("plugin staging …") and skipped.
void sweep_candidate_entries(const std::filesystem::path& plugins_dir, std::string_view what,
                             FunctionRef<bool(std::string_view name, const struct stat& st)> leftover);

// Copies a plugin tree: names beginning with '.' are skipped at every depth, links are neither copied nor
// followed, a FIFO, socket or device is refused by name, files replace files of the same name. Not
// atomic: a failure leaves what was copied, and the caller removes the destination. Every step goes
// through `fs` (plugins/plugin_tree_files.h).
std::expected<void, std::string> copy_dir_recursive(const std::filesystem::path& from,
                                                    const std::filesystem::path& to,
                                                    FileSystem& disk = posix_file_system());

// "could not finalize plugin candidate: <error>" and "could not retain previous plugin version: <error>".
std::string finalize_candidate_error(const std::error_code& ec);
std::string retain_previous_error(const std::error_code& ec);

}  // namespace qm::plugins
