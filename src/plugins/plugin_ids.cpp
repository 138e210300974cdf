/*
 * Reads and checks a plugin's manifest text, builds the paths below the plugins directory, and
 * clears leftovers from the candidates folder. Manifest functions share one chain: the text is
 * parsed to JSON, the id is taken out and tested, and the staging variant adds the requested id
 * and the schema version. The path functions work from the plugins directory, which plugins_dir
 * creates when needed, and a candidate token must parse as a UUID before it becomes part of a
 * path. Expected failures come back as texts in std::expected, while the sweep only logs its own.
 */
#include "plugins/plugin_ids.h"

#include <optional>
#include <utility>

#include <nlohmann/json.hpp>

#include "core/ascii.h"
#include "core/command_error.h"
#include "core/files.h"
#include "core/log.h"
#include "core/utf8.h"
#include "core/uuid.h"
#include "json/decode_error.h"
#include "json/value.h"
#include "plugins/plugin_tree_files.h"

namespace qm::plugins {
namespace fs = std::filesystem;

bool is_valid_plugin_id(std::string_view id) { return is_plugin_id_text(id); }

std::unexpected<std::string> fail_io(const std::error_code& ec) { return std::unexpected(io_error_text(ec)); }

namespace {

// Turns the decoder's exception into an error text, so the callers can test a result; an exception
// of another type still passes through.
std::expected<nlohmann::json, std::string> parse_manifest(std::string_view manifest_text) {
  try {
    return json::parse_json(manifest_text);
  } catch (const json::DecodeError& e) {
    return std::unexpected("manifest.json is not valid JSON: " + e.text());
  }
}

std::expected<std::string, std::string> manifest_id_of(const nlohmann::json& manifest) {
  const auto id = manifest.is_object() ? manifest.find("id") : manifest.end();
  // The object test is repeated first because `id` is only a placeholder iterator for a
  // non-object; short-circuiting keeps it from being dereferenced there or when the member is
  // absent.
  if (!manifest.is_object() || id == manifest.end() || !id->is_string()) {
    return std::unexpected(std::string("manifest.id is missing"));
  }
  auto text = id->get<std::string>();
  if (!is_valid_plugin_id(text)) {
    return std::unexpected(std::string("manifest.id must be lowercase letters, digits, and hyphens"));
  }
  return text;
}

}  // namespace

std::expected<std::string, std::string> parse_plugin_manifest_id(std::string_view manifest_text) {
  const auto manifest = parse_manifest(manifest_text);
  if (!manifest) return std::unexpected(manifest.error());
  return manifest_id_of(*manifest);
}

bool is_sound_plugin_manifest(const nlohmann::json& manifest, std::string_view id) {
  if (!manifest.is_object()) return false;
  const auto named = manifest.find("id");
  const auto version = manifest.find("schemaVersion");
  // The type test must precede get_ref, which throws on a value that is not a string. For the id
  // "demo", {"id":"demo","schemaVersion":1} passes, while a schemaVersion of 0 or none at all
  // fails.
  return named != manifest.end() && named->is_string() && named->get_ref<const std::string&>() == id &&
         version != manifest.end() && json::version_number(*version).has_value();
}

std::expected<std::string, std::string> parse_staged_plugin_manifest(std::string_view manifest_text,
                                                                     std::optional<std::string_view> requested_id) {
  const auto manifest = parse_manifest(manifest_text);
  if (!manifest) return std::unexpected(manifest.error());
  auto id = manifest_id_of(*manifest);
  if (!id) return id;
  // Tested before the schema version, so a manifest with both faults is reported as an id
  // mismatch.
  if (requested_id && *id != *requested_id) {
    return std::unexpected(std::string("manifest.id does not match the requested plugin id"));
  }
  // The id was read from this same manifest, so its half of the check holds already and only
  // schemaVersion can fail here.
  if (!is_sound_plugin_manifest(*manifest, *id)) return std::unexpected(std::string(kInvalidPluginManifestIdentity));
  return id;
}

std::expected<fs::path, std::string> plugins_dir(const fs::path& app_data_dir) {
  fs::path dir = app_data_dir / kPluginsDirName;
  if (const std::error_code ec = make_private_directories(dir)) return std::unexpected(io_error_text(ec));
  return dir;
}

bool is_uuid_text(std::string_view text) { return parse_uuid(text).has_value(); }

std::expected<OpenedCandidate, std::string> open_plugin_candidate(const fs::path& plugins_dir,
                                                                  std::string_view token) {
  // Must stay ahead of the path being built: text that is no UUID, such as "../x", never reaches
  // the file system.
  if (!is_uuid_text(token)) return std::unexpected(std::string("invalid plugin candidate token"));
  fs::path dir = plugins_dir / kCandidatesDirName / fs::path(std::string(token));
  // Missing, unreadable and non-UTF-8 manifests are all one failure to the caller.
  std::optional<std::string> manifest;
  try {
    manifest = read_file(dir / kManifestFileName);
  } catch (const CommandError&) {
  }
  if (!manifest || !is_valid_utf8(*manifest)) {
    return std::unexpected(std::string("plugin candidate is missing manifest.json"));
  }
  auto id = parse_plugin_manifest_id(*manifest);
  if (!id) return std::unexpected(std::move(id.error()));
  return OpenedCandidate{std::move(dir), std::string(token), std::move(*id), std::move(*manifest)};
}

std::expected<StagingSlot, std::string> create_plugin_staging_dir(const fs::path& plugins_dir) {
  const fs::path candidates = plugins_dir / kCandidatesDirName;
  if (const std::error_code ec = make_private_directories(candidates)) return std::unexpected(io_error_text(ec));
  std::string token = new_uuid_v4();
  fs::path candidate = candidates / token;
  fs::path staging = candidates / (std::string(kStagingPrefix) + token);
  // The token is moved only after both paths were built from it. Both are siblings in one folder,
  // so the caller's rename stays within it, and the staging name is no UUID, so
  // open_plugin_candidate cannot open a half-written tree.
  return StagingSlot{std::move(token), std::move(candidate), std::move(staging)};
}

void sweep_candidate_entries(const fs::path& plugins_dir, std::string_view what,
                             FunctionRef<bool(std::string_view name, const struct stat& st)> leftover) {
  constexpr std::string_view kSweepTarget = "quire_mark_desktop_lib::plugins";
  const fs::path candidates = plugins_dir / kCandidatesDirName;
  // The parent comes first, because the lstat of ".candidates" would itself pass through a linked
  // plugins folder. lstat reports a link as a link, so S_ISDIR refuses it.
  for (const fs::path& folder : {plugins_dir, candidates}) {
    struct stat st {};
    if (::lstat(folder.c_str(), &st) != 0) {
      const std::error_code failed = last_system_error();
      // A missing folder means there is nothing to sweep, so it ends quietly.
      if (failed != std::errc::no_such_file_or_directory)
        log::warn(kSweepTarget, "{} sweep deferred: {}", what, io_error_text(failed));
      return;
    }
    if (!S_ISDIR(st.st_mode)) {
      log::warn(kSweepTarget, "{} sweep deferred: {} is not a folder of its own", what, folder.string());
      return;
    }
  }
  std::error_code ec;
  fs::directory_iterator it(candidates, ec);
  // A failed open or increment sets `ec` and ends the loop; the warning after it reports that, and
  // entries already removed stay removed.
  for (const fs::directory_iterator end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    struct stat st {};
    // An entry that has vanished since the listing is skipped like one that `leftover` declines.
    if (::lstat(it->path().c_str(), &st) != 0 || !leftover(name, st)) continue;
    if (const std::error_code rm = remove_tree_through(posix_file_system(), it->path()))
      log::warn(kSweepTarget, "{} {} not removed: {}", what, name, io_error_text(rm));
  }
  if (ec) log::warn(kSweepTarget, "{} sweep deferred: {}", what, io_error_text(ec));
}

// Adds no rule of its own: what is skipped or refused, and the error text, are decided in
// copy_tree.
std::expected<void, std::string> copy_dir_recursive(const fs::path& from, const fs::path& to, FileSystem& disk) {
  return copy_tree(disk, from, to);
}

std::string finalize_candidate_error(const std::error_code& ec) {
  return "could not finalize plugin candidate: " + io_error_text(ec);
}

std::string retain_previous_error(const std::error_code& ec) {
  return "could not retain previous plugin version: " + io_error_text(ec);
}

}  // namespace qm::plugins
