// Staging plugin candidates: a plugin from a folder the user picked, a zip archive the user picked or a
// list of files the page sends is written into a private staging directory
// (plugins/.candidates/.staging-<token>) and then takes its candidate's place (plugins/.candidates/<token>)
// by one rename. A failure after the paths are drawn removes the staging directory; one before leaves
// nothing. Installed plugins and other candidates are never touched. A candidate keeps the bounds of
// plugins/plugin_tree_files.h (bytes in all, files, bytes of one file, folder depth): a source over one
// is refused with the bound named, an archive or payload before anything is written, a folder before
// more than the bound is written.
//
// Every road reads the manifest by parse_staged_plugin_manifest (plugins/plugin_ids.h): besides its id it
// must carry the "schemaVersion" every installed plugin keeps, since the open of a backup refuses a
// library holding a plugin without one ("plugin manifest identity or schema version is invalid").
//
// Failures are plain texts (the staging commands answer them as such). No lock: the commands run on the
// blocking pool, beside each other and beside every other command, and each staging owns a fresh random
// token. remove_stale_staging_dirs sweeps what a crash left of earlier runs' stagings.
#pragma once

#include <chrono>
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "plugins/plugin_records.h"

namespace qm::plugins {

// A folder: its "manifest.json" (a regular file, not a link) gives the id; the tree is copied without
// hidden names and links; a FIFO, socket or device in it is refused by name ("not a regular file: …").
std::expected<StagedPlugin, std::string> stage_plugin_dir(const std::filesystem::path& app_data_dir,
                                                          const std::filesystem::path& src_dir);

// A zip archive with "manifest.json" at its root or in exactly one top-level folder (whose level is then
// dropped). Entries are judged by their names with '\' read as '/': directories, names that leave the
// archive root, hidden parts, empty parts and "__MACOSX" are skipped; two entries landing on one path are
// refused. Every entry is written as a plain file (a symbolic-link entry too) and inflated only up to the
// size its directory declares; the declared sizes and depths of the entries to be written are held to the
// candidate's bounds before the manifest is read, and an archive of more than 20,000 entries is refused.
std::expected<StagedPlugin, std::string> stage_plugin_zip(const std::filesystem::path& app_data_dir,
                                                          const std::filesystem::path& zip_path);

// A payload of files for the plugin `id`: the first "manifest.json" must carry that id; every path must be
// 1 to 256 bytes of '/'-separated parts of ASCII letters, digits, '-', '_' and '.', none empty or hidden,
// and no path may repeat; the files keep the candidate's bounds. All of it is checked before anything is
// written.
std::expected<StagedPlugin, std::string> stage_plugin_files(const std::filesystem::path& app_data_dir,
                                                            std::string_view id,
                                                            const std::vector<PluginFile>& files);

// The writing half of stage_plugin_files: writes each file (Base64 decoded when its encoding is exactly
// "base64") into `staging`, creating it, then renames `staging` onto `candidate`. The caller removes
// `staging` on failure.
std::expected<void, std::string> finalize_staged_files(const std::vector<PluginFile>& files,
                                                       const std::filesystem::path& staging,
                                                       const std::filesystem::path& candidate);

// Removes the staging directories in "<plugins>/.candidates" that were last changed before `run_start`:
// what stagings of earlier runs left when the program ended in the middle of one. Finalized candidates,
// and stagings of this run, stay; nothing is removed through a link in place of "plugins" or
// ".candidates" (sweep_candidate_entries). Failures are logged and skipped.
void remove_stale_staging_dirs(const std::filesystem::path& plugins_dir,
                               std::chrono::system_clock::time_point run_start);

// Whether a zip entry name, with '\' already read as '/', stays inside the archive root: no NUL, not
// absolute, no drive prefix ("C:…"), and no ".." that climbs above the root.
bool is_enclosed_zip_name(std::string_view normalised_name);

}  // namespace qm::plugins
