/*
 * Settles each journal entry by its phase, then sweeps the backup directories that no remaining
 * row names. The order matters: the sweep takes the rows left after the first pass as the owners,
 * so it must not run earlier. Failures are logged per entry or directory, and what stays behind is
 * met again by the next run.
 */
#include "plugins/plugin_update_recovery.h"

#include <set>
#include <string>
#include <system_error>

#include "core/command_error.h"
#include "core/log.h"
#include "plugins/plugin_ids.h"
#include "plugins/plugin_tree_files.h"
#include "plugins/plugin_update_journal.h"

namespace qm::plugins {
namespace fs = std::filesystem;

namespace {

// Removes the directories of ".updates" named like an update id that no row holds. Entries that are
// not directories (links included) and names that are not update ids are left alone.
void remove_orphan_backups(FileSystem& disk, const fs::path& updates, const std::set<std::string>& owned) {
  std::error_code ec;
  const fs::file_status own = fs::symlink_status(updates, ec);
  // A missing directory only means there is nothing to sweep, so it ends here without a warning.
  if (ec || own.type() == fs::file_type::not_found) return;
  fs::directory_iterator it(updates, ec);
  if (ec) {
    log::warn(kPluginUpdatesTarget, "orphan plugin backup scan deferred: {}", map_io_error(ec).display());
    return;
  }
  for (const fs::directory_iterator end; it != end;) {
    const fs::path path = it->path();
    std::error_code entry_ec;
    // The status is read without following links, so a link to a directory reports as a link and
    // fails the is_directory test below.
    const fs::file_status status = it->symlink_status(entry_ec);
    if (entry_ec) {
      log::warn(kPluginUpdatesTarget, "orphan plugin backup entry scan deferred: {}", map_io_error(entry_ec).display());
    } else if (fs::is_directory(status)) {
      const std::string name = path.filename().string();
      if (is_uuid_text(name) && !owned.contains(name)) {
        if (const std::error_code rm = remove_tree_through(disk, path)) {
          log::warn(kPluginUpdatesTarget, "orphan plugin backup cleanup deferred: {}", map_io_error(rm).display());
        }
      }
    }
    // The loop advances here and not in its header because operator++ would throw; this form
    // reports through ec.
    it.increment(ec);
    if (ec) {
      log::warn(kPluginUpdatesTarget, "orphan plugin backup scan deferred: {}", map_io_error(ec).display());
      return;
    }
  }
}

}  // namespace

void recover_plugin_updates(sql::Connection& conn, const fs::path& plugins_dir, FileSystem& disk) {
  // The entries are a complete list read beforehand, so finishing or rolling back may delete rows
  // while the loop runs.
  for (const PluginUpdateJournalEntry& entry : list_plugin_update_ids(conn)) {
    if (entry.phase == kPhaseAccepted) {
      try {
        finish_plugin_update(conn, plugins_dir, entry.update_id, disk);
      } catch (const CommandError& e) {
        log::warn(kPluginUpdatesTarget, "accepted plugin {} backup cleanup deferred: {}", entry.plugin_id, e.display());
      }
    } else {
      try {
        rollback_plugin_update(conn, plugins_dir, entry.update_id, disk);
      } catch (const CommandError& e) {
        log::error(kPluginUpdatesTarget, "plugin {} recovery failed: {}", entry.plugin_id, e.display());
      }
    }
  }
  // The journal is listed again because the first pass removed rows. An update that failed above
  // still has its row, so its baseline survives for the next attempt; one whose row is gone but
  // whose backup could not be deleted is swept now.
  std::set<std::string> owned;
  for (PluginUpdateJournalEntry& entry : list_plugin_update_ids(conn)) owned.insert(std::move(entry.update_id));
  remove_orphan_backups(disk, plugins_dir / kUpdatesDirName, owned);
}

}  // namespace qm::plugins
