/*
 * Builds a disposable stage for one chosen program, which is a token-named folder holding a
 * verified copy of its files plus an in-memory database loaded with its key-value rows, and later
 * runs queries against that database. Staging first re-checks the live target and the backup
 * members against the plan, then copies the files, then migrates and fills the database. The
 * finished stage moves into the planned restore's list, where a later query finds it by token.
 * Both public functions run their work as a step of the planned restore task, and cancellation is
 * tested between units of work.
 */
#include "restore/program_stage.h"

#include <fcntl.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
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
#include "core/sha256.h"
#include "core/unique_fd.h"
#include "core/uuid.h"
#include "db/schema.h"
#include "db/sql_functions.h"
#include "plugin_data/plugin_kv.h"
#include "plugins/plugin_ids.h"
#include "plugins/restore_candidates.h"
#include "restore/planned_restore.h"
#include "restore/planned_task_step.h"
#include "restore/program_review.h"
#include "restore/restore_target_checks.h"

namespace qm::restore {

namespace {

namespace fs = std::filesystem;

constexpr std::size_t kStageCopyChunk = 1024 * 1024;

void fail_if_cancelled(const backup::BackupTaskGuard& guard) {
  if (guard.cancelled()) throw backup::backup_task_cancelled();
}

// Reads errno when called, so call it straight after the failing system call, before another call
// can overwrite the value.
CommandError errno_error() { return map_io_error(std::error_code(errno, std::generic_category())); }

// "plugins" and "plugins/.candidates" must be the data directory's own folders, never a link elsewhere.
void ensure_owned_candidate_dir(const fs::path& path) {
  std::error_code ec;
  // Returns true for a real directory and false when nothing exists at the path; a link or any
  // other file type throws. symlink_status does not follow the last component, so a link to a
  // directory is refused too.
  const auto check = [&] {
    const fs::file_status st = fs::symlink_status(path, ec);
    if (ec && ec != std::errc::no_such_file_or_directory) throw map_io_error(ec);
    if (!ec && st.type() != fs::file_type::directory)
      throw CommandError::backup_changed("Plugin staging directory is not owned");
    return !ec;
  };
  if (check()) return;
  fs::create_directories(path, ec);
  if (ec) throw map_io_error(ec);
  // Looks again after creating, so an entry of another type that appeared in between is still
  // refused.
  if (!check()) throw map_io_error(std::make_error_code(std::errc::no_such_file_or_directory));
}

// Copies the resolved file to `dest` (made new, 0600) while checking it against its record.
void copy_staged_program_file(const backup::ResolvedMember& origin, const fs::path& dest,
                              const backup::CapturedFile& expected, const backup::BackupTaskGuard& guard) {
  if (!S_ISREG(origin.st.st_mode)) throw CommandError::backup_changed("Restore path is not a regular file");
  // Opening relative to the already resolved parent with O_NOFOLLOW means that neither a renamed
  // parent path nor a link put in place of the leaf can redirect the read.
  UniqueFd in(::openat(origin.parent.get(), origin.leaf.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
  if (in.get() < 0) {
    // The file was resolved a moment ago, so its absence now counts as a changed backup and not as
    // a plain I/O error.
    if (errno == ENOENT) throw CommandError::backup_changed("Restore source file disappeared");
    throw errno_error();
  }
  struct stat st {};
  // The type and size are taken from the open descriptor, because the file may have been replaced
  // since it was resolved.
  if (::fstat(in.get(), &st) != 0) throw errno_error();
  if (!S_ISREG(st.st_mode) || static_cast<std::uint64_t>(st.st_size) != expected.byte_size)
    throw CommandError::backup_changed("Restore file size changed");
  UniqueFd out(::open(dest.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (out.get() < 0) throw errno_error();
  Sha256 digest;
  const FileReadBuffer storage(expected.byte_size, kStageCopyChunk);
  const std::span<std::uint8_t> buffer = storage.span();
  std::uint64_t total = 0;
  for (;;) {
    fail_if_cancelled(guard);
    const ssize_t n = ::read(in.get(), buffer.data(), buffer.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      throw errno_error();
    }
    if (n == 0) break;
    total += static_cast<std::uint64_t>(n);
    // Stops before the surplus is written: with 10 bytes expected, a read that brings the total to
    // 12 throws here. A file that keeps growing therefore cannot fill the stage.
    if (total > expected.byte_size) throw CommandError::backup_changed("Restore source grew while copying");
    const std::span<const std::uint8_t> piece(buffer.first(static_cast<std::size_t>(n)));
    digest.update(piece);
    std::size_t written = 0;
    // write may accept only part of the piece, so the loop goes on from the first unwritten byte.
    while (written < piece.size()) {
      const ssize_t w = ::write(out.get(), piece.data() + written, piece.size() - written);
      if (w < 0) {
        if (errno == EINTR) continue;
        throw errno_error();
      }
      written += static_cast<std::size_t>(w);
    }
  }
  // Catches a file that shrank after the size check, and content that changed while its length
  // stayed the same.
  if (total != expected.byte_size || digest.finish_hex() != expected.sha256)
    throw CommandError::backup_changed("Restore file content changed");
  // Closed explicitly because a delayed write error may only show up at close, and the destructor
  // could not report it.
  if (out.close() != 0) throw errno_error();
}

// The files of the program tree at `root`: the live inventory's for a live program, the staged members'
// for one from the backup.
std::vector<backup::CapturedFile> program_tree_files(const PlannedRestore& planned, const ProgramRef& program) {
  // The trailing slash keeps siblings apart: root "plugins/a" gives "plugins/a/", which does not
  // match "plugins/ab/x".
  const std::string prefix = program.root + "/";
  std::vector<backup::CapturedFile> files;
  if (program.side == Side::target) {
    // The inventory is ordered by path, so the tree is one contiguous run that starts at
    // lower_bound and ends at the first path without the prefix.
    for (auto it = planned.inventory.files.lower_bound(prefix);
         it != planned.inventory.files.end() && it->first.starts_with(prefix); ++it)
      files.push_back(it->second);
  } else {
    for (const backup::CapturedFile& member : planned.opened.members)
      if (member.path.starts_with(prefix)) files.push_back(member);
  }
  return files;
}

sql::Connection open_stage_database(const backup::BackupTaskGuard& guard) {
  sql::Connection db = sql::Connection::open(":memory:", SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE);
  // The handler stays on the connection, so it also covers queries run after staging has finished.
  backup::set_cancel_progress_handler(db, guard.control());
  return db;
}

ProgramStorage stage_program(PlannedRestore& planned, const backup::BackupTaskGuard& guard, const fs::path& data_dir,
                             sql::Connection& live, const ProgramStageRequest& request) {
  const backup::Checkpoint cancel = [&guard] { fail_if_cancelled(guard); };
  // Both checks come before anything is created, so a stale plan or a damaged backup fails without
  // leaving a folder behind.
  check_restore_target_unchanged(planned, live, data_dir, planned.shipped_programs, cancel);
  verify_staged_backup_members(planned, cancel);
  const std::vector<SelectedProgram> selected =
      prepare_selected_programs(planned, live, data_dir, request.choices, guard.control());
  const SelectedProgram* chosen = nullptr;
  for (const SelectedProgram& entry : selected)
    if (entry.id == request.id) chosen = &entry;
  if (chosen == nullptr) throw CommandError::backup_incomplete("Unknown staged restore plugin");
  // An entry may restore data without a program; it is a valid selection, but there are no files
  // to stage.
  if (!chosen->program) throw CommandError::backup_incomplete("Data-only selection has no executable stage");
  const ProgramRef& program = *chosen->program;
  // Consent is asked only for a program that comes from the backup; one already in the live
  // library passes without it.
  if (program.side == Side::source && !request.consented)
    throw CommandError::backup_incomplete("Source program requires user consent before loading");

  const fs::path plugins_dir = data_dir / plugins::kPluginsDirName;
  ensure_owned_candidate_dir(plugins_dir);
  ensure_owned_candidate_dir(plugins_dir / plugins::kCandidatesDirName);
  sql::Connection db = open_stage_database(guard);
  // The token is held before its folder exists, so that the start-up sweep of this run never takes it.
  plugins::RestoreCandidateHold hold(new_uuid_v4());
  const fs::path directory = plugins::restore_candidate_dir(plugins_dir, hold.token());
  // mkdir fails if the folder already exists, so a stage never starts in a folder with earlier
  // contents.
  if (::mkdir(directory.c_str(), 0700) != 0) throw errno_error();
  // From here the stage owns the folder: an exception in the copying or migration below destroys
  // the stage, which removes the folder and its partial files.
  RestoreProgramStage stage(std::move(hold), request.id, directory, std::move(db));

  // Length of the root plus its slash: for root "plugins/a" this is 10, so "plugins/a/ui/x.js" is
  // copied to "ui/x.js" inside the stage.
  const std::size_t prefix = program.root.size() + 1;
  for (const backup::CapturedFile& file : program_tree_files(planned, program)) {
    fail_if_cancelled(guard);
    const fs::path dest = directory / file.path.substr(prefix);
    std::error_code ec;
    fs::create_directories(dest.parent_path(), ec);
    if (ec) throw map_io_error(ec);
    const backup::ResolvedMember origin =
        program.side == Side::target
            ? backup::resolve_bundled_plugin_path(data_dir, planned.shipped_programs, file.path)
            : backup::resolve_backup_member(planned.opened.stage.directory(), file.path);
    copy_staged_program_file(origin, dest, file, guard);
  }

  // The data side is chosen independently of the program side, so a live program may be staged
  // with the backup's rows, or the reverse.
  sql::Connection& data_side = chosen->data == Side::source ? planned.opened.source : planned.target;
  plugin_data::PluginDataSnapshot data = plugin_data::read_plugin_kv_rows(data_side, request.id);
  // Erased before both uses of the snapshot, so these two keys reach neither the returned storage
  // nor the staged database.
  data.kv.erase(std::string(kStagedScheduleStateKey));
  data.kv.erase(std::string(kStagedScheduleRunsKey));

  db::register_sql_functions(stage.database());
  // The new database is empty, so the migrations must create its tables before the rows can be
  // loaded.
  db::run_schema_migrations(stage.database(), db::kNoSchemaVersionLimit, db::MigrationSeams{});
  // The token is read here because the stage is moved away below.
  ProgramStorage answer{stage.token(), data.kv};
  plugin_data::restore_plugin_kv_snapshot(stage.database(), request.id, data);
  // Last cancel test before the list changes: a cancelled run drops the new stage and leaves an
  // earlier one for the same id in place.
  fail_if_cancelled(guard);

  // Keeps at most one stage per id. Removing the earlier one deletes its folder and makes its
  // token unknown to later queries.
  std::erase_if(planned.program_stages, [&](const RestoreProgramStage& s) { return s.id() == request.id; });
  planned.program_stages.push_back(std::move(stage));
  return answer;
}

std::string answer_stage_query(PlannedRestore& planned, const backup::BackupTaskGuard& guard, std::string_view token,
                               plugin_data::ProgramStageQuery query) {
  RestoreProgramStage* stage = nullptr;
  for (RestoreProgramStage& s : planned.program_stages)
    if (s.token() == token) stage = &s;
  if (stage == nullptr) throw CommandError::backup_incomplete("Unknown restore program stage");
  // The query gets only the stage's own connection and id, so its writes land in the in-memory
  // database and not in the live one.
  std::string answer = plugin_data::run_program_stage_query(stage->database(), stage->id(), std::move(query));
  // A cancel that came while the query ran drops its answer; what it wrote stays in the stage.
  fail_if_cancelled(guard);
  return answer;
}

}  // namespace

ProgramStorage stage_backup_programs(backup::BackupTaskRef task, const fs::path& data_dir, sql::Connection& live,
                                     const ProgramStageRequest& request) {
  return run_planned_restore_step(task, [&](PlannedRestore& planned, const backup::BackupTaskGuard& guard) {
    return stage_program(planned, guard, data_dir, live, request);
  });
}

std::string run_program_stage_storage(backup::BackupTaskRef task, std::string_view token,
                                      plugin_data::ProgramStageQuery query) {
  // The query is moved out inside the lambda, so the step must not run it twice.
  return run_planned_restore_step(task, [&](PlannedRestore& planned, const backup::BackupTaskGuard& guard) {
    return answer_stage_query(planned, guard, token, std::move(query));
  });
}

}  // namespace qm::restore
