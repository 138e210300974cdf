// Bringing an owner's asset blobs back in line with its "_host_assets" documents (the truth): registry rows
// and content files that no document names go, and so do the owner's leftover temporary files. Writers put
// a content file in place before its rows and remove nothing themselves, so everything a failed or
// interrupted store or delete leaves behind is found here: before the owner's next store, after each
// committed store or delete, after a purge of the owner's documents, and at start-up for every owner with
// files in "blobs".
//
// Every function takes the connection and runs while its caller holds the `Db` lock (at start-up, before
// any command can run), so no store of the same owner can be copying a temporary file meanwhile. Log
// target quire_mark_desktop_lib::storage::plugin_assets.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "core/sqlite.h"

namespace qm::plugins {

inline constexpr std::string_view kPluginAssetsLogTarget = "quire_mark_desktop_lib::storage::plugin_assets";

// In order, the first failure being the answer (what was removed before it stays removed): the busy rule;
// at most 256 documents ("Asset namespace exceeds count quota"), each with valid metadata; every live row
// of the owner that has a location must name its own "blobs/" file ("Private asset registry points outside
// its owned file", before anything is removed); rows of digests no document names are deleted with their
// files; then in "blobs" (a missing folder ends it) the owner's content files of other digests and its
// temporary files are removed. Throws CommandError.
void reconcile_plugin_asset_blobs(sql::Connection& conn, const std::filesystem::path& data_dir,
                                  std::string_view owner);

// reconcile_plugin_asset_blobs after a committed change: true when it failed (logged at warn level as
// "Plugin asset cleanup deferred: " and the error) and the clean-up waits for a later one.
bool cleanup_plugin_asset_blobs(sql::Connection& conn, const std::filesystem::path& data_dir,
                                std::string_view owner);

// Start-up: every owner that names a content or temporary file in "blobs" is cleaned once, in ascending
// byte order of its id. Nothing stops start-up: failures are logged at warn level and the scan goes on.
void recover_plugin_assets(sql::Connection& conn, const std::filesystem::path& data_dir);

// The owner a file name of "blobs" belongs to: "pluginasset%3A<owner>%3A…" (a content file) or
// ".pluginasset-<length>-<owner>-…" (a temporary file), when the owner passes the owner rule.
std::optional<std::string> plugin_asset_file_owner(std::string_view file_name);

}  // namespace qm::plugins
