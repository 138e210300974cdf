// Staging plugin candidates: a plugin from a folder the user picked, a zip archive the user picked or a
// list of files the page sends is written into a private staging directory
// (plugins/.candidates/.staging-<token>) and then takes its candidate's place (plugins/.candidates/<token>)
// by one rename. A failure after the paths are drawn removes the staging directory; one before leaves
// nothing. Installed plugins and other candidates are never touched.
//
// Failures are plain texts (the staging commands answer them as such). No lock: the commands run on the
// main thread one at a time, and each staging owns a fresh random token.
#pragma once

#include <expected>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "plugins/plugin_records.h"

namespace qm::plugins {

// A folder: its "manifest.json" (a regular file, not a link) gives the id; the tree is copied without
// hidden names and links.
std::expected<StagedPlugin, std::string> stage_plugin_dir(const std::filesystem::path& app_data_dir,
                                                          const std::filesystem::path& src_dir);

// A zip archive with "manifest.json" at its root or in exactly one top-level folder (whose level is then
// dropped). Entries are judged by their names with '\' read as '/': directories, names that leave the
// archive root, hidden parts, empty parts and "__MACOSX" are skipped; two entries landing on one path are
// refused. Every entry is written as a plain file (a symbolic-link entry too) and inflated only up to the
// size its directory declares.
std::expected<StagedPlugin, std::string> stage_plugin_zip(const std::filesystem::path& app_data_dir,
                                                          const std::filesystem::path& zip_path);

// A payload of files for the plugin `id`: the first "manifest.json" must carry that id; every path must be
// 1 to 256 bytes of '/'-separated parts of ASCII letters, digits, '-', '_' and '.', none empty or hidden,
// and no path may repeat. All of it is checked before anything is written.
std::expected<StagedPlugin, std::string> stage_plugin_files(const std::filesystem::path& app_data_dir,
                                                            std::string_view id,
                                                            const std::vector<PluginFile>& files);

// The writing half of stage_plugin_files: writes each file (Base64 decoded when its encoding is exactly
// "base64") into `staging`, creating it, then renames `staging` onto `candidate`. The caller removes
// `staging` on failure.
std::expected<void, std::string> finalize_staged_files(const std::vector<PluginFile>& files,
                                                       const std::filesystem::path& staging,
                                                       const std::filesystem::path& candidate);

// Whether a zip entry name, with '\' already read as '/', stays inside the archive root: no NUL, not
// absolute, no drive prefix ("C:…"), and no ".." that climbs above the root.
bool is_enclosed_zip_name(std::string_view normalised_name);

}  // namespace qm::plugins
