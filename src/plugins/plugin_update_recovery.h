// The start-up recovery of plugin updates: every update a previous run left unresolved is brought to an
// end before the page can use a plugin (accepted ones finished, all others rolled back to their
// baseline), and backup directories in "plugins/.updates" that no journal row owns are removed.
//
// Runs once, on the start-up thread, right after the database opened and before the `Db` state is
// registered, so it uses the connection alone. Problems with one update or one directory are logged
// (target quire_mark_desktop_lib::plugin_updates) and never stop it; only a journal that cannot be listed
// is thrown, which stops start-up. Every file step goes through `disk`.
#pragma once

#include <filesystem>

#include "core/file_system.h"
#include "core/sqlite.h"

namespace qm::plugins {

void recover_plugin_updates(sql::Connection& conn, const std::filesystem::path& plugins_dir,
                            FileSystem& disk = posix_file_system());

}  // namespace qm::plugins
