// The installed plugins on disk: the list the page shows (installed and shipped plugins), the switch of a
// staged candidate into place with the replaced version kept for one rollback, the rollback to that
// version, the discard of a candidate and the uninstall of a plugin.
//
// For one plugin id: the current version is plugins/<id>, the retained one plugins/.rollback/<id>; work
// directories (".installing-…", ".failed-…") live beside them and every listing sweeps them. Switch and
// rollback are renames in an order in which an interruption leaves the old or the new version current, or
// a state the next listing repairs; a failure never loses both versions.
//
// Every file step of the listing's repairs, the switch, the rollback and the discard goes through the
// file-system seam given (the real one by default), so that a test can fail each in turn.
//
// Failures are plain texts, except for the uninstall, whose failures are CommandErrors (it throws them).
// The callers are the plugin-manager commands on the main thread, one at a time. Commit and uninstall
// take the `Db` lock themselves and hold it across their file work, so that the update journal entry
// they judged cannot change under them; the others take no lock.
#pragma once

#include <expected>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "core/file_system.h"
#include "plugins/plugin_records.h"
#include "plugins/shipped_plugins_root.h"

namespace qm::db {
class Db;
}

namespace qm::plugins {

// Repairs interrupted switches and rollbacks, sweeps work directories (and versions a switch set aside
// and could not remove), then lists the shipped plugins
// (which hide installed ones of the same id) and the installed ones, sorted by id. Manifests are not
// parsed. An empty `shipped` function means no shipped plugins.
std::expected<std::vector<PluginEntry>, std::string> list_plugins(const std::filesystem::path& app_data_dir,
                                                                  const ShippedPluginsLookup& shipped,
                                                                  FileSystem& disk = posix_file_system());

// The file half of the commit: copies the candidate to a work directory, moves the current version to
// plugins/.rollback/<id> and the copy into place, then flushes both folders (a failed flush
// is logged: the switch has happened). The candidate stays in ".candidates".
std::expected<PluginEntry, std::string> switch_to_plugin_candidate(const std::filesystem::path& plugins_dir,
                                                                   std::string_view token,
                                                                   FileSystem& disk = posix_file_system());

// Switches the candidate into place when the update journal holds the prepared entry of exactly this
// update id, plugin and candidate token; a shipped plugin's id cannot be replaced. Locks `db` from the
// journal read to the end of the switch.
std::expected<PluginEntry, std::string> commit_plugin_candidate(db::Db& db,
                                                                const std::filesystem::path& app_data_dir,
                                                                std::string_view token, std::string_view update_id,
                                                                const ShippedPluginsLookup& shipped,
                                                                FileSystem& disk = posix_file_system());

// Puts the retained version back in place; the version it replaces is dropped. No lock, no journal.
std::expected<PluginEntry, std::string> rollback_plugin(const std::filesystem::path& app_data_dir,
                                                        std::string_view id, FileSystem& disk = posix_file_system());

// Removes a candidate whose manifest opens.
std::expected<void, std::string> discard_plugin_candidate(const std::filesystem::path& app_data_dir,
                                                          std::string_view token,
                                                          FileSystem& disk = posix_file_system());

// Removes the plugin's files: current and retained version and its candidates. Refuses while an update
// of the plugin is not accepted ("plugin/recovery-required"), finishes accepted ones first, and refuses a
// shipped id. The plugin's stored data stays. Holds `db` for the whole operation. Throws CommandError.
// The retained version, then the current one, is first set aside by one rename each (kUninstalledPrefix)
// and both folders flushed; only then are the trees removed. A crash leaves the plugin whole and listed
// (nothing set aside yet, or only its retained version) or gone and not listed, with whatever was set
// aside for the next start (remove_uninstalled_plugin_trees).
void uninstall_plugin(db::Db& db, const std::filesystem::path& app_data_dir, std::string_view id,
                      const ShippedPluginsLookup& shipped, FileSystem& disk = posix_file_system());

// Removes what uninstalls of earlier runs set aside in `plugins_dir` and its ".rollback" folder. Run at
// start-up; failures are logged and skipped.
void remove_uninstalled_plugin_trees(const std::filesystem::path& plugins_dir, FileSystem& disk = posix_file_system());

}  // namespace qm::plugins
