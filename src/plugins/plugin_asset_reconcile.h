// Bringing an owner's asset blobs back in line with its "_host_assets" documents (the truth): registry rows
// that no document names go with their files (once the rows' marks are on disk), and so do the files of
// the owner's rows marked deleted and the owner's leftover temporary files. A content file that no row
// names stays: nothing proves it the program's leftover rather than the only copy beside a database lost
// or put back from an older copy (a store that fails before its row removes the file it placed itself).
// Run before the owner's next store, after each committed store or delete, after a purge of the owner's
// documents, and by a start after a run that did not end settled, for every owner with files in "blobs".
//
// Every function takes the connection and runs while its caller holds the `Db` lock (which every store
// holds for its whole work), so no store of the same owner can be copying a temporary file meanwhile. Log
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
// its owned file", before anything is removed); rows of digests no document names are deleted, their files
// left to go once the deletes are on disk; then in "blobs" (a missing folder ends it) the owner's
// temporary files are removed, and the content files of other digests whose rows are marked deleted go
// the same way as those. Throws CommandError.
void reconcile_plugin_asset_blobs(sql::Connection& conn, const std::filesystem::path& data_dir,
                                  std::string_view owner);

// reconcile_plugin_asset_blobs after a committed change: true when it failed (logged at warn level as
// "Plugin asset cleanup deferred: " and the error) and the clean-up waits for a later one.
bool cleanup_plugin_asset_blobs(sql::Connection& conn, const std::filesystem::path& data_dir,
                                std::string_view owner);

// The recovery of a start after a run that did not end settled (a walk of the whole blob folder, off the
// path to the first answer): every owner that names a content or temporary file in "blobs" is cleaned
// once, in ascending byte order of its id. Failures are logged at warn level and the scan goes on; answers
// whether there were none.
bool recover_plugin_assets(sql::Connection& conn, const std::filesystem::path& data_dir);

// The owner a file name of "blobs" belongs to: "pluginasset%3A<owner>%3A…" (a content file) or
// ".pluginasset-<length>-<owner>-…" (a temporary file), when the owner passes the owner rule.
std::optional<std::string> plugin_asset_file_owner(std::string_view file_name);

}  // namespace qm::plugins
