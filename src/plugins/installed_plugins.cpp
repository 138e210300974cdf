#include "plugins/installed_plugins.h"

#include <algorithm>
#include <optional>
#include <utility>

#include "core/command_error.h"
#include "core/files.h"
#include "core/folder_flushes.h"
#include "core/log.h"
#include "core/utf8.h"
#include "core/uuid.h"
#include "db/db.h"
#include "db/write_gate.h"
#include "plugins/plugin_ids.h"
#include "plugins/plugin_tree_files.h"
#include "plugins/plugin_update_journal.h"

namespace qm::plugins {
namespace fs = std::filesystem;

namespace {

constexpr std::string_view kInstalledPluginsTarget = "quire_mark_desktop_lib::plugins";

// Whether the path leads to an entry, a link counting by what it points to; any failure to read the
// metadata counts as absence. (The update journal's path_exists asks about the entry itself.)
bool path_resolves(const fs::path& p) {
  std::error_code ec;
  return fs::exists(p, ec);
}

bool holds_manifest_file(const fs::path& dir) {
  std::error_code ec;
  return fs::is_regular_file(dir / kManifestFileName, ec);
}

// The manifest text of a plugin tree, when it reads as UTF-8 text.
std::optional<std::string> read_manifest_text(const fs::path& dir) {
  try {
    std::string text = read_file(dir / kManifestFileName);
    if (is_valid_utf8(text)) return text;
  } catch (const CommandError&) {
  }
  return std::nullopt;
}

// The names of a directory's entries, in listing order; a listing failure gives none.
std::vector<fs::directory_entry> list_entries(const fs::path& dir) {
  std::vector<fs::directory_entry> entries;
  std::error_code ec;
  fs::directory_iterator it(dir, ec);
  for (const fs::directory_iterator end; !ec && it != end; it.increment(ec)) entries.push_back(*it);
  return entries;
}

void remove_tree_quietly(FileSystem& disk, const fs::path& p) { (void)remove_tree_through(disk, p); }

std::expected<void, std::string> remove_tree(FileSystem& disk, const fs::path& p) {
  if (const std::error_code ec = remove_tree_through(disk, p)) return fail_io(ec);
  return {};
}

// A flush after a step that has happened: its failure cannot undo the step, so it is only logged.
void flush_after_step(FileSystem& disk, const fs::path& dir) {
  if (const std::error_code ec = sync_tree_directory(disk, dir)) {
    log::warn(kInstalledPluginsTarget, "plugin folder flush failed: {}", io_error_text(ec));
  }
}

// The prefix of the names a switch sets the older retained version aside under, inside ".rollback".
constexpr std::string_view kSupersededPrefix = ".superseded-";

std::optional<std::filesystem::path> shipped_root(const ShippedPluginsLookup& shipped) {
  if (!shipped) return std::nullopt;
  return shipped();
}

}  // namespace

std::expected<std::vector<PluginEntry>, std::string> list_plugins(const fs::path& app_data_dir,
                                                                  const ShippedPluginsLookup& shipped, FileSystem& disk) {
  auto dir = plugins_dir(app_data_dir);
  if (!dir) return fail(std::move(dir.error()));

  // A retained version without a current one is what an interrupted switch, rollback or uninstall leaves:
  // it becomes current again.
  for (const auto& entry : list_entries(*dir / kRollbackDirName)) {
    const std::string name = entry.path().filename().string();
    if (!is_valid_plugin_id(name)) continue;
    if (path_resolves(*dir / name) || !holds_manifest_file(entry.path())) continue;
    if (const std::error_code ec = rename_tree(disk, entry.path(), *dir / name)) {
      return fail("could not recover interrupted plugin update: " + io_error_text(ec));
    }
  }
  for (const auto& entry : list_entries(*dir)) {
    const std::string name = entry.path().filename().string();
    if (name.starts_with(kInstallingPrefix) || name.starts_with(kFailedPrefix)) remove_tree_quietly(disk, entry.path());
  }
  // An older retained version a switch set aside and could not remove once the new one was in place.
  for (const auto& entry : list_entries(*dir / kRollbackDirName)) {
    if (entry.path().filename().string().starts_with(kSupersededPrefix)) remove_tree_quietly(disk, entry.path());
  }

  std::vector<PluginEntry> result;
  auto listed = [&result](std::string_view id) {
    return std::any_of(result.begin(), result.end(), [id](const PluginEntry& e) { return e.id == id; });
  };
  if (const auto root = shipped_root(shipped)) {
    for (const auto& entry : list_entries(*root)) {
      const std::string name = entry.path().filename().string();
      if (!holds_manifest_file(entry.path()) || !is_valid_plugin_id(name) || listed(name)) continue;
      if (auto manifest = read_manifest_text(entry.path())) result.push_back({name, std::move(*manifest), true});
    }
  }
  for (const auto& entry : list_entries(*dir)) {
    const std::string name = entry.path().filename().string();
    std::error_code ec;
    if (!fs::is_directory(entry.symlink_status(ec)) || !is_valid_plugin_id(name) || listed(name)) continue;
    if (auto manifest = read_manifest_text(entry.path())) result.push_back({name, std::move(*manifest), false});
  }
  std::sort(result.begin(), result.end(), [](const PluginEntry& a, const PluginEntry& b) { return a.id < b.id; });
  return result;
}

std::expected<PluginEntry, std::string> switch_to_plugin_candidate(const fs::path& plugins_dir, std::string_view token,
                                                                   FileSystem& disk) {
  auto candidate = open_plugin_candidate(plugins_dir, token);
  if (!candidate) return fail(std::move(candidate.error()));
  // A candidate staged by an earlier build may hold a name the backup would refuse for good.
  if (auto refused = refuse_unportable_plugin_tree(disk, candidate->dir)) return fail(std::move(*refused));
  const fs::path rollback_dir = plugins_dir / kRollbackDirName;
  if (const std::error_code ec = make_tree_directories(disk, rollback_dir)) return fail_io(ec);

  const fs::path work = plugins_dir / (std::string(kInstallingPrefix) + new_uuid_v4());
  // Whole on disk before the rename below puts it in the plugin's place.
  if (auto copied = copy_tree(disk, candidate->dir, work, {.durable = true}); !copied) {
    remove_tree_quietly(disk, work);
    return fail(std::move(copied.error()));
  }

  const fs::path current = plugins_dir / candidate->id;
  const fs::path retained = rollback_dir / candidate->id;
  // The older retained version is set aside, not removed, until the new version is in place: a failure
  // of either rename below puts it back, so no failure loses both the current and the retained version.
  // The aside name is hidden inside ".rollback"; a listing sweeps one that outlived its switch.
  std::optional<fs::path> superseded;
  if (path_resolves(retained)) {
    fs::path aside = rollback_dir / (std::string(kSupersededPrefix) + candidate->id + "-" + new_uuid_v4());
    if (const std::error_code ec = rename_tree(disk, retained, aside)) return fail_io(ec);
    superseded = std::move(aside);
  }
  auto restore_superseded = [&] {
    if (superseded) (void)rename_tree(disk, *superseded, retained);
  };

  bool moved_current = false;
  if (path_resolves(current)) {
    if (const std::error_code ec = rename_tree(disk, current, retained)) {
      restore_superseded();
      return fail(retain_previous_error(ec));
    }
    moved_current = true;
  }
  if (const std::error_code ec = rename_tree(disk, work, current)) {
    remove_tree_quietly(disk, work);
    if (moved_current) (void)rename_tree(disk, retained, current);
    restore_superseded();
    return fail("could not switch to plugin candidate: " + io_error_text(ec));
  }
  flush_after_step(disk, rollback_dir);
  flush_after_step(disk, plugins_dir);
  if (superseded) remove_tree_quietly(disk, *superseded);
  return PluginEntry{std::move(candidate->id), std::move(candidate->manifest), false};
}

std::expected<PluginEntry, std::string> commit_plugin_candidate(db::Db& db, const fs::path& app_data_dir,
                                                                std::string_view token, std::string_view update_id,
                                                                const ShippedPluginsLookup& shipped, FileSystem& disk) {
  auto dir = plugins_dir(app_data_dir);
  if (!dir) return fail(std::move(dir.error()));
  auto candidate = open_plugin_candidate(*dir, token);
  if (!candidate) return fail(std::move(candidate.error()));
  if (const auto root = shipped_root(shipped); root && is_shipped_plugin(*root, candidate->id)) {
    return fail("\"" + candidate->id + "\" is a built-in plugin and cannot be replaced");
  }
  // Held from the journal read to the end of the switch: no update body can move the entry judged here.
  // The body answers every failure of its own as a text, so a CommandError out of `with` is the lock's
  // refusal to run it.
  try {
    return db.with([&](sql::Connection& conn) -> std::expected<PluginEntry, std::string> {
      std::optional<PluginUpdateJournalEntry> entry;
      try {
        entry = read_plugin_update(conn, update_id);
      } catch (const CommandError& e) {
        return fail("[" + e.code + "] " + e.message);
      }
      if (!entry) return fail("plugin update baseline is missing");
      if (db::write_gate_closed(conn)) {
        const CommandError refused = db::recovery_required_error();
        return fail("[" + refused.code + "] " + refused.message);
      }
      if (entry->phase != kPhasePrepared || entry->plugin_id != candidate->id || entry->candidate_token != token) {
        return fail("plugin candidate does not match its durable update baseline");
      }
      return switch_to_plugin_candidate(*dir, token, disk);
    });
  } catch (const CommandError&) {
    return fail(std::string(kPoisonedLockText));
  }
}

std::expected<PluginEntry, std::string> rollback_plugin(const fs::path& app_data_dir, std::string_view id,
                                                        FileSystem& disk) {
  auto dir = plugins_dir(app_data_dir);
  if (!dir) return fail(std::move(dir.error()));
  if (!is_valid_plugin_id(id)) return fail("invalid plugin id");
  const std::string name(id);
  const fs::path retained = *dir / kRollbackDirName / name;
  if (!holds_manifest_file(retained)) return fail("no previous version retained for \"" + name + "\"");
  // A version retained by an earlier build may hold a name the backup would refuse for good.
  if (auto refused = refuse_unportable_plugin_tree(disk, retained)) return fail(std::move(*refused));

  const fs::path current = *dir / name;
  std::optional<fs::path> failed;
  if (path_resolves(current)) {
    fs::path aside = *dir / (std::string(kFailedPrefix) + name + "-" + new_uuid_v4());
    if (const std::error_code ec = rename_tree(disk, current, aside)) {
      return fail("could not move failed plugin version aside: " + io_error_text(ec));
    }
    failed = std::move(aside);
  }
  if (const std::error_code ec = rename_tree(disk, retained, current)) {
    if (failed) (void)rename_tree(disk, *failed, current);
    return fail("could not restore previous plugin version: " + io_error_text(ec));
  }
  flush_after_step(disk, *dir / kRollbackDirName);
  flush_after_step(disk, *dir);
  if (failed) remove_tree_quietly(disk, *failed);
  try {
    std::string manifest = read_file(current / kManifestFileName);
    if (!is_valid_utf8(manifest)) return fail("restored plugin manifest is unreadable: stream did not contain valid UTF-8");
    return PluginEntry{name, std::move(manifest), false};
  } catch (const CommandError& e) {
    return fail("restored plugin manifest is unreadable: " + e.message);
  }
}

std::expected<void, std::string> discard_plugin_candidate(const fs::path& app_data_dir, std::string_view token,
                                                          FileSystem& disk) {
  auto dir = plugins_dir(app_data_dir);
  if (!dir) return fail(std::move(dir.error()));
  auto candidate = open_plugin_candidate(*dir, token);
  if (!candidate) return fail(std::move(candidate.error()));
  return remove_tree(disk, candidate->dir);
}

void uninstall_plugin(db::Db& db, const fs::path& app_data_dir, std::string_view id,
                      const ShippedPluginsLookup& shipped, FileSystem& disk) {
  auto dir_or_error = [&] {
    auto dir = plugins_dir(app_data_dir);
    if (!dir) throw CommandError::internal(std::move(dir.error()));
    return std::move(*dir);
  };
  auto remove_or_error = [&disk](const fs::path& p) {
    if (auto removed = remove_tree(disk, p); !removed) throw CommandError::internal(std::move(removed.error()));
  };
  // Held for the whole operation, file removals included, so that no update of the plugin can begin or
  // move on while its files go.
  db.with([&](sql::Connection& conn) {
    db::check_write_gate(conn);
    for (const PluginUpdateJournalEntry& entry : list_plugin_update_ids(conn)) {
      if (entry.plugin_id != id) continue;
      if (entry.phase != kPhaseAccepted) {
        throw CommandError::plugin_recovery_required("Resolve the durable plugin update before removing its files");
      }
      finish_plugin_update(conn, dir_or_error(), entry.update_id, disk);
    }
    if (!is_valid_plugin_id(id)) throw CommandError::internal("invalid plugin id");
    const std::string name(id);
    if (const auto root = shipped_root(shipped); root && is_shipped_plugin(*root, name)) {
      throw CommandError::internal("\"" + name + "\" is a built-in plugin and cannot be uninstalled");
    }
    const fs::path dir = dir_or_error();
    // Each folder of the plugin leaves its name by one rename, made durable before anything in it goes:
    // removed in place, a crash would leave a partial version that still lists (or a retained version
    // that a listing makes current again).
    FolderFlushes moved(disk);
    std::vector<fs::path> aside;
    for (const fs::path& folder : {dir / kRollbackDirName, dir}) {
      const fs::path from = folder / name;
      if (!path_resolves(from)) continue;
      fs::path to = folder / (std::string(kUninstalledPrefix) + new_uuid_v4());
      if (const std::error_code ec = moved.rename(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str())) {
        throw CommandError::internal(std::move(fail_io(ec).error()));
      }
      aside.push_back(std::move(to));
    }
    if (const std::error_code ec = moved.flush()) throw CommandError::internal(std::move(fail_io(ec).error()));
    for (const fs::path& p : aside) remove_or_error(p);
    // Every candidate of the plugin goes too, staging directories included.
    for (const auto& entry : list_entries(dir / kCandidatesDirName)) {
      const auto manifest = read_manifest_text(entry.path());
      if (!manifest) continue;
      if (const auto manifest_id = parse_plugin_manifest_id(*manifest); manifest_id && *manifest_id == name) {
        remove_tree_quietly(disk, entry.path());
      }
    }
  });
}

void remove_uninstalled_plugin_trees(const fs::path& plugins_dir, FileSystem& disk) {
  for (const fs::path& folder : {plugins_dir, plugins_dir / kRollbackDirName}) {
    for (const auto& entry : list_entries(folder)) {
      if (!entry.path().filename().string().starts_with(kUninstalledPrefix)) continue;
      if (const std::error_code ec = remove_tree_through(disk, entry.path())) {
        log::warn(kInstalledPluginsTarget, "uninstalled plugin folder {} not removed: {}", entry.path().string(),
                  io_error_text(ec));
      }
    }
  }
}

}  // namespace qm::plugins
