/*
 * Carries one backup file from a path to a parked import task, handing ownership along a single
 * chain. The descriptor goes into the unpacked archive, the archive into the preflighted backup,
 * and its parts into the parked state. The task guard is only borrowed until the last step,
 * because the checkpoints and the preflight still need it. Errors leave as exceptions, so a failed
 * step skips the park.
 */
#include "backup/backup_source.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <memory>

#include "backup/archive_reader.h"
#include "backup/backup_preflight.h"
#include "backup/opened_backup.h"
#include "core/command_error.h"
#include "json/encode.h"

namespace qm::backup {

namespace {

[[noreturn]] void refuse_source() {
  throw CommandError::backup_invalid_archive("Backup source must be an absolute regular file");
}

// The source, opened without blocking on a FIFO or a device and kept only as a regular file.
UniqueFd open_backup_source(std::string_view source) {
  const std::filesystem::path path{std::string(source)};
  if (!path.is_absolute()) refuse_source();
  // The type check below uses this descriptor, not the path, so replacing the file at that path in
  // between cannot change what was checked.
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
  if (fd.get() < 0) throw map_io_error(last_system_error());
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) throw map_io_error(last_system_error());
  // A directory also opens with O_RDONLY, so it gets this far and is refused here.
  if (!S_ISREG(st.st_mode)) refuse_source();
  return fd;
}

}  // namespace

std::string encode_import_open_json(const ImportOpenResult& result) { return json::encode_json_text(result); }

ImportOpenResult check_backup_source(const BackupTasks& tasks, BackupTaskGuard guard, std::string_view task_id,
                                     std::string_view source, Passphrase passphrase, const BackupStaging& staging,
                                     ProgressSink progress, const ScryptFunction& scrypt) {
  PhaseReporter reporter = start_phase_reporter(tasks, std::move(progress));
  // Comes before the open, so a cancelled task never touches the source.
  backup_progress_checkpoint(reporter, guard, BackupPhase::decrypting);
  UniqueFd fd = open_backup_source(source);
  UnpackedArchive archive = open_backup_archive(
      std::move(fd), std::move(passphrase), staging,
      [&] { backup_progress_checkpoint(reporter, guard, BackupPhase::decrypting); }, scrypt);
  backup_progress_checkpoint(reporter, guard, BackupPhase::checkingSource);
  PreflightedBackup checked = preflight_backup_database(std::move(archive), guard.control(), tasks.clock());

  // Filled before the moves below take the manifest out of `checked`.
  ImportOpenResult result;
  result.task_id = std::string(task_id);
  result.format = checked.archive.manifest.format;
  result.schema_version = checked.archive.manifest.schema_version;
  result.tables = checked.summary.tables;
  result.events = checked.summary.counts.events;
  result.blobs = checked.summary.counts.blobs;
  result.credentials = checked.summary.counts.credentials;
  result.plugin_programs = checked.summary.counts.plugin_programs;

  // A copy made in its own statement: the manifest is moved in the next call, whose arguments have
  // no fixed evaluation order.
  std::vector<CapturedFile> members = checked.archive.manifest.files;
  auto opened = std::make_unique<OpenedBackup>(std::move(checked.archive.stage), std::move(members),
                                               std::move(checked.archive.manifest), std::move(checked.source),
                                               std::move(checked.cancel), checked.summary.counts);
  park_backup_task(std::move(guard), BackupTaskState(BackupTaskPhase::ImportOpened, std::move(opened)));
  return result;
}

}  // namespace qm::backup
