// The writer of the backup archive: a captured snapshot streamed as an age v1 file (one passphrase
// recipient, work factor 18) around a GNU tar stream ("manifest.json" first, then every declared member
// in byte order of its path), into a new temporary file beside the destination that replaces it only when
// complete and flushed. The temporary file is named after the archive (its name, ".tmp" and six random
// letters or digits) and recorded in the snapshot's stage before it is made, so that when the process
// stops before the rename, the next start's staging cleanup removes it with the stage. Nothing is
// trusted: the manifest is checked again, the stage's "manifest.json" must equal its serialisation,
// links inside the stage are refused, and every member is re-checked for size and SHA-256 on the very
// bytes that go into the archive.
//
// Runs on the blocking pool without `Db`; only the task's cancel flag is shared, read at the start,
// before the header, before each member, at every member read (at most 1 MiB), before the finish and
// before the rename. On any failure the temporary file is removed and the destination is as it was.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>

#include "backup/age_writer.h"
#include "backup/archive_member_path.h"
#include "backup/backup_snapshot.h"
#include "backup/backup_tasks.h"
#include "backup/passphrase.h"
#include "core/file_system.h"

namespace qm::backup {

// The log target of the writer's warnings.
inline constexpr std::string_view kBackupArchiveTarget = "quire_mark_desktop_lib::storage::backup_archive";

// The manifest check as the export makes it (check_archive_manifest naming the member a refusal
// concerns): a library that an earlier build let hold two names one letter case apart is refused, and
// the pair is logged first, so that the user can remove one of them.
DeclaredMembers check_export_manifest(const BackupManifest& manifest);

// The largest read of a member's file.
inline constexpr std::size_t kArchiveReadSize = 1'048'576;

// The places where the writer reads the cancel flag, in the order it meets them.
enum class ArchiveCheckpoint : std::uint8_t { start, header, member, member_read, finish, rename };

struct ArchiveWriteOptions {
  // The age layer's parameters; the program always writes work factor 18 with the real scrypt.
  AgeWriteOptions age;
  // The seam of the temporary file's and the members' opens, reads, writes, flushes and the rename.
  FileSystem* file_system = &posix_file_system();
  // Called just before each read of the cancel flag, with its place: lets a test act at one exact point.
  std::function<void(ArchiveCheckpoint)> before_checkpoint;
};

// Writes the archive of `snapshot` to `destination` (absolute; its folder exists). Takes the passphrase
// over and wipes it on every exit. Errors: "backup/password-policy", "backup/cancelled" "Backup task
// cancelled", the manifest and member path checks' "backup/invalid-archive", "backup manifest exceeds 32
// MiB", "snapshot manifest exceeds limit", "backup destination has no parent", "snapshot symlink",
// "backup/changed" "snapshot manifest changed", "snapshot member size changed", "snapshot member grew
// during encryption", "snapshot member digest changed", "internal" "archive encryption setup failed: …",
// and the file system's mapped errors ("fs/no-space", "fs/not-found", "fs/permission", "internal"). A
// refusal that concerns one member ends with ": " and describe_backup_member of it.
void write_backup_archive(const BackupSnapshot& snapshot, Passphrase passphrase,
                          const std::filesystem::path& destination, const BackupTaskGuard& task,
                          const ArchiveWriteOptions& options = {});

}  // namespace qm::backup
