/*
 * Gives one plugin's selected program a private copy of its files and data, then answers that
 * program's storage requests from the copy. Staging re-checks the live library and the staged
 * backup, picks the plugin's entry from the selection, copies its tree into a token-named folder
 * and fills an in-memory database with the schema and the chosen rows. The finished stage joins
 * the plan's `program_stages`, the state both operations share, and a storage request finds it
 * there by token, so staging has to complete first. Cancellation is polled between steps and
 * during the copies.
 */
#include "restore/4_programs/program_staging.h"

#include <fcntl.h>
#include <sqlite3.h>

#include <algorithm>
#include <exception>
#include <memory>
#include <optional>
#include <system_error>
#include <utility>
#include <vector>

#include "backup/backup_members.h"
#include "backup/connection_progress_handlers.h"
#include "core/command_error.h"
#include "core/files.h"
#include "core/unique_fd.h"
#include "core/uuid.h"
#include "db/schema.h"
#include "db/sql_functions.h"
#include "plugin_data/plugin_kv.h"
#include "plugins/plugin_ids.h"
#include "plugins/restore_candidates.h"
#include "restore/base/planned_restore.h"
#include "restore/base/planned_task_step.h"
#include "restore/base/target_checks.h"
#include "restore/files/file_restore.h"
#include "restore/1_plan/program_review.h"

namespace qm::restore {

namespace {

namespace fs = std::filesystem;


void fail_if_cancelled(const backup::BackupTaskGuard& guard) {
  if (guard.cancelled()) throw backup::backup_task_cancelled();
}

// "plugins" and "plugins/.candidates" must be the data directory's own folders, never a link elsewhere.
void ensure_owned_candidate_dir(const fs::path& path, FileSystem& disk) {
  std::error_code ec;
  // True for a real directory, false for a missing path; everything else throws. symlink_status
  // looks at the entry itself, so a link that leads to a directory is refused too.
  const auto check = [&] {
    const fs::file_status st = fs::symlink_status(path, ec);
    if (ec && ec != std::errc::no_such_file_or_directory) throw map_io_error(ec);
    if (!ec && st.type() != fs::file_type::directory)
      throw CommandError::backup_changed("Plugin staging directory is not owned");
    return !ec;
  };
  if (check()) return;
  create_private_directories(path, disk);
  // Looks again after creating: a link that appeared meanwhile is refused, and a folder still
  // missing becomes an I/O error.
  if (!check()) throw map_io_error(std::make_error_code(std::errc::no_such_file_or_directory));
}

// Copies the resolved file to `dest` (made new, 0600) while checking it against its record.
void copy_staged_program_file(const backup::ResolvedMember& origin, const fs::path& dest,
                              const backup::CapturedFile& expected, const backup::Checkpoint& cancel, FileSystem& disk) {
  const FileDigest digest{expected.byte_size, expected.sha256};
  const UniqueFd in = open_verified_source(origin.parent.get(), origin.leaf.c_str(), digest, disk);
  UniqueFd out;
  // O_EXCL turns an existing entry at `dest` into an error, so no file of the tree can overwrite
  // another.
  if (auto ec = disk.open(AT_FDCWD, dest.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW, 0600, out))
    throw map_io_error(ec);
  read_verified_content(in.get(), digest, cancel, disk, [&](std::span<const std::uint8_t> piece, std::uint64_t) {
    if (auto ec = disk.write(out.get(), piece)) throw map_io_error(ec);
  });
  // A delayed write error may surface only at close, so the copy counts as done once close has
  // succeeded.
  if (out.close() != 0) throw map_io_error(last_system_error());
}

// The files of the program tree at `root`: the live inventory's for a live program, the staged members'
// for one from the backup.
std::vector<backup::CapturedFile> program_tree_files(const PlannedRestore& planned, const ProgramRef& program) {
  // The trailing slash confines the match to this tree: root "p/ab" gives "p/ab/", which
  // "p/ab/x.js" starts with and "p/abc/x.js" does not.
  const std::string prefix = program.root + "/";
  std::vector<backup::CapturedFile> files;
  if (program.side == Side::target) {
    // The inventory is sorted by path, so the tree is one contiguous run, from the first key not
    // below the prefix to the first that lacks it.
    for (auto it = planned.inventory.files.lower_bound(prefix);
         it != planned.inventory.files.end() && it->first.starts_with(prefix); ++it)
      files.push_back(it->second);
  } else {
    for (const backup::CapturedFile& member : planned.opened.members)
      if (member.path.starts_with(prefix)) files.push_back(member);
  }
  return files;
}

// The database lives only as long as this connection, so the connection itself is moved into the
// stage. The handler lets a cancel interrupt a long statement.
sql::Connection open_stage_database(const backup::BackupTaskGuard& guard) {
  sql::Connection db = sql::Connection::open(":memory:", SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE);
  backup::set_cancel_progress_handler(db, guard.control());
  return db;
}

ProgramStorage stage_program(PlannedRestore& planned, const backup::BackupTaskGuard& guard, const fs::path& data_dir,
                             sql::Connection& live, const ProgramStageRequest& request, FileSystem& disk) {
  const backup::Checkpoint cancel = [&guard] { fail_if_cancelled(guard); };
  // The refusals over the target, the members, the selection and the consent all come before the
  // first folder of the stage is made.
  check_restore_target_unchanged(planned, live, data_dir, planned.shipped_programs, cancel);
  verify_staged_backup_members(planned, cancel);
  const std::vector<SelectedProgram> selected =
      prepare_selected_programs(planned, live, data_dir, request.choices, guard.control());
  // Points into `selected`, which therefore must not change while `chosen` or `program` is in use.
  const SelectedProgram* chosen = nullptr;
  for (const SelectedProgram& entry : selected)
    if (entry.id == request.id) chosen = &entry;
  if (chosen == nullptr) throw CommandError::backup_incomplete("Unknown staged restore plugin");
  if (!chosen->program) throw CommandError::backup_incomplete("Data-only selection has no executable stage");
  const ProgramRef& program = *chosen->program;
  if (program.side == Side::source && !request.consented)
    throw CommandError::backup_incomplete("Source program requires user consent before loading");

  const fs::path plugins_dir = data_dir / plugins::kPluginsDirName;
  // Parent first: the check of the inner folder looks only at its last path component and would
  // follow a link at "plugins".
  ensure_owned_candidate_dir(plugins_dir, disk);
  ensure_owned_candidate_dir(plugins_dir / plugins::kCandidatesDirName, disk);
  sql::Connection db = open_stage_database(guard);
  // The token is held before its folder exists, so that the start-up sweep of this run never takes it.
  plugins::RestoreCandidateHold hold(new_uuid_v4());
  const fs::path directory = plugins::restore_candidate_dir(plugins_dir, hold.token());
  if (auto ec = make_private_directory(AT_FDCWD, directory.c_str(), disk)) throw map_io_error(ec);
  // From here the stage owns the token and the database. `hold` and `db` are moved from, so later
  // code asks `stage` for both.
  RestoreProgramStage stage(std::move(hold), request.id, directory, std::move(db));

  // Length of the root plus its slash: for root "r/p" it is 4, so "r/p/lib/a.js" is copied to
  // "lib/a.js" below the stage folder.
  const std::size_t prefix = program.root.size() + 1;
  for (const backup::CapturedFile& file : program_tree_files(planned, program)) {
    fail_if_cancelled(guard);
    const fs::path dest = directory / file.path.substr(prefix);
    // Most files go into a folder made already: only a missing one costs calls of the seam.
    if (std::error_code ec; !fs::is_directory(dest.parent_path(), ec)) create_private_directories(dest.parent_path(), disk);
    // Both lists carry relative paths, but a live file is resolved under the data directory and a
    // backup file under the opened backup's stage folder. The side has to be the one
    // `program_tree_files` used.
    const backup::ResolvedMember origin =
        program.side == Side::target
            ? backup::resolve_bundled_plugin_path(data_dir, planned.shipped_programs, file.path)
            : backup::resolve_backup_member(planned.opened.stage.directory(), file.path);
    copy_staged_program_file(origin, dest, file, cancel, disk);
  }

  // The data side is chosen apart from the program side, so a program from the backup may be given
  // live data and the reverse.
  sql::Connection& data_side = chosen->data == Side::source ? planned.opened.source : planned.target;
  plugin_data::PluginDataSnapshot data = plugin_data::read_plugin_kv_rows(data_side, request.id);
  // Erased before `data` is used, so that neither the answer nor the stage's database holds the
  // two schedule keys.
  data.kv.erase(std::string(kStagedScheduleStateKey));
  data.kv.erase(std::string(kStagedScheduleRunsKey));

  db::register_sql_functions(stage.database());
  // The migrations create the tables, so they run before the plugin's rows are written.
  db::run_schema_migrations(stage.database(), db::kNoSchemaVersionLimit, db::MigrationSeams{});
  ProgramStorage answer{stage.token(), data.kv};
  plugin_data::restore_plugin_kv_snapshot(stage.database(), request.id, data);
  // Last cancel check before the shared list changes; a throw up to here leaves an earlier stage
  // of this plugin in place.
  fail_if_cancelled(guard);

  // At most one stage per plugin stays in the list. The earlier one's token stops working for
  // storage requests.
  std::erase_if(planned.program_stages, [&](const RestoreProgramStage& s) { return s.id() == request.id; });
  planned.program_stages.push_back(std::move(stage));
  return answer;
}

std::string answer_stage_query(PlannedRestore& planned, const backup::BackupTaskGuard& guard, std::string_view token,
                               plugin_data::ProgramStageQuery query) {
  // Points into the list, which stays unchanged until the query has been answered.
  RestoreProgramStage* stage = nullptr;
  for (RestoreProgramStage& s : planned.program_stages)
    if (s.token() == token) stage = &s;
  if (stage == nullptr) throw CommandError::backup_incomplete("Unknown restore program stage");
  std::string answer = plugin_data::run_program_stage_query(stage->database(), stage->id(), std::move(query));
  // A cancel that came while the query ran drops its answer; what it wrote stays in the stage.
  fail_if_cancelled(guard);
  return answer;
}

}  // namespace

ProgramStorage stage_backup_programs(backup::BackupTaskRef task, const fs::path& data_dir, sql::Connection& live,
                                     const ProgramStageRequest& request, FileSystem& disk) {
  return run_planned_restore_step(task, [&](PlannedRestore& planned, const backup::BackupTaskGuard& guard) {
    return stage_program(planned, guard, data_dir, live, request, disk);
  });
}

std::string run_program_stage_storage(backup::BackupTaskRef task, std::string_view token,
                                      plugin_data::ProgramStageQuery query) {
  return run_planned_restore_step(task, [&](PlannedRestore& planned, const backup::BackupTaskGuard& guard) {
    // The query is moved out, so this body can serve only one run.
    return answer_stage_query(planned, guard, token, std::move(query));
  });
}

}  // namespace qm::restore
