#include "backup/backup_archive.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <optional>
#include <string>
#include <vector>

#include "backup/age_writer.h"
#include "backup/archive_member_path.h"
#include "backup/backup_members.h"
#include "backup/backup_staging.h"
#include "backup/byte_stream.h"
#include "core/directory_listing.h"
#include "backup/opened_backup.h"
#include "backup/tar_writer.h"
#include "blobs/blob_key.h"
#include "core/command_error.h"
#include "core/files.h"
#include "core/log.h"
#include "core/threaded_sha256.h"

namespace qm::backup {

namespace {

namespace fs = std::filesystem;

std::span<const std::uint8_t> bytes_of(std::string_view text) {
  return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

class ArchiveCancelCheck {
 public:
  ArchiveCancelCheck(const BackupTaskGuard& task, const ArchiveWriteOptions& options)
      : task_(task), options_(options) {}
  void operator()(ArchiveCheckpoint at) const {
    if (options_.before_checkpoint) options_.before_checkpoint(at);
    backup_cancelled_error(task_);
  }
  bool cancelled(ArchiveCheckpoint at) const {
    if (options_.before_checkpoint) options_.before_checkpoint(at);
    return task_.cancelled();
  }

 private:
  const BackupTaskGuard& task_;
  const ArchiveWriteOptions& options_;
};

// Step 5: the stage's "manifest.json" must be exactly the text about to be archived.
void check_stage_manifest(const fs::path& stage_dir, const std::string& text, FileSystem& disk) {
  const fs::path path = stage_dir / kBackupManifestMember;
  UniqueFd fd;
  if (const std::error_code ec = disk.open(AT_FDCWD, path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK, 0, fd)) {
    throw map_io_error(ec);
  }
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) throw map_errno(errno);
  if (static_cast<std::uint64_t>(st.st_size) > kMaxArchiveManifestBytes) {
    throw CommandError::backup_invalid_archive("snapshot manifest exceeds limit");
  }
  // One byte more than the expected text shows a longer file without reading all of it.
  std::string stored(std::min<std::uint64_t>(static_cast<std::uint64_t>(st.st_size), text.size()) + 1, '\0');
  std::size_t got = 0;
  if (const std::error_code ec =
          disk.read(fd.get(), std::span(reinterpret_cast<std::uint8_t*>(stored.data()), stored.size()), got)) {
    throw map_io_error(ec);
  }
  stored.resize(got);
  if (stored != text) throw CommandError::backup_changed("snapshot manifest changed");
}

// Step 10b: no component of the member's path inside the stage may be a link.
void refuse_stage_links(const fs::path& stage_dir, std::string_view member_path) {
  fs::path at = stage_dir;
  for (const std::string_view component : backup_member_components(member_path)) {
    at /= std::string(component);
    const std::optional<struct stat> st = stat_if_present(AT_FDCWD, at.c_str());
    if (st && S_ISLNK(st->st_mode)) {
      throw member_refusal(CommandError::backup_invalid_archive("snapshot symlink"), member_path);
    }
  }
}

// Steps 10c to 10f: one member, read once through the 1 MiB buffer into the archive and its digest. The
// digest of each piece runs on its own thread while the same piece is encrypted and written.
void write_member(TarWriter& tar, const fs::path& stage_dir, const CapturedFile& member,
                  std::vector<std::uint8_t>& buffer, ThreadedSha256& digest, FileSystem& disk,
                  const ArchiveCancelCheck& cancel) {
  refuse_stage_links(stage_dir, member.path);
  const fs::path path = stage_dir / member.path;
  UniqueFd fd;
  if (const std::error_code ec = disk.open(AT_FDCWD, path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK, 0, fd)) {
    throw member_refusal(map_io_error(ec), member.path);
  }
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) throw member_refusal(map_errno(errno), member.path);
  if (!S_ISREG(st.st_mode) || static_cast<std::uint64_t>(st.st_size) != member.byte_size) {
    throw member_refusal(CommandError::backup_changed("snapshot member size changed"), member.path);
  }

  tar.begin_member(member.path, member.byte_size);
  std::uint64_t read_so_far = 0;
  for (;;) {
    if (cancel.cancelled(ArchiveCheckpoint::member_read)) throw backup_task_cancelled();
    // The buffer is refilled only once the previous piece is hashed.
    digest.wait();
    // One byte past the declared size, so that a file that has grown shows it.
    const std::uint64_t room = member.byte_size - read_so_far + 1;
    const std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(buffer.size(), room));
    std::size_t got = 0;
    if (const std::error_code ec = disk.read(fd.get(), std::span(buffer.data(), want), got)) {
      throw member_refusal(map_io_error(ec), member.path);
    }
    if (got == 0) break;
    read_so_far += got;
    if (read_so_far > member.byte_size) {
      throw member_refusal(CommandError::backup_changed("snapshot member grew during encryption"), member.path);
    }
    const std::span<const std::uint8_t> piece(buffer.data(), got);
    digest.update(piece);
    tar.write(piece);
  }
  if (read_so_far != member.byte_size || digest.take_hex() != member.sha256) {
    throw member_refusal(CommandError::backup_changed("snapshot member digest changed"), member.path);
  }
  tar.end_member();
}

// The longest name a folder entry may have.
constexpr std::size_t kMaxFileNameBytes = 255;

// What the archive's temporary name starts with: its own name, cut back (at a whole UTF-8 character) so
// that the temporary part still fits within a folder entry's limit, so that a user who sees it knows
// whose it is.
std::string archive_temporary_prefix(const std::string& archive_name) {
  const std::size_t room = kMaxFileNameBytes - kTempNamePrefix.size() - kTempNameDrawnLength;
  std::size_t keep = std::min(archive_name.size(), room);
  while (keep > 0 && keep < archive_name.size() && (static_cast<unsigned char>(archive_name[keep]) & 0xC0) == 0x80) --keep;
  return archive_name.substr(0, keep);
}

// Step 6: a new file beside the destination under the archive's temporary name, made exclusively (a
// taken name is drawn again). The name is recorded in the snapshot's stage first, so that a stop before
// the rename leaves nothing the next start's staging cleanup does not remove.
NamedTempFile create_archive_temporary(int dir, const fs::path& destination, const BackupStage& stage, FileSystem& disk) {
  NamedTempFile file;
  const std::error_code ec = make_under_temp_name(
      file.name,
      [&](const char* name) {
        record_stage_outside_temporary(stage, destination.parent_path() / name, disk);
        return disk.open(dir, name, O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW, 0600, file.fd);
      },
      archive_temporary_prefix(destination.filename().string()));
  if (ec) throw map_io_error(ec);
  return file;
}

// The temporary file from its creation to its rename: removed (and closed) unless it was renamed.
class TemporaryArchive {
 public:
  TemporaryArchive(FileSystem& disk, UniqueFd dir, NamedTempFile file)
      : disk_(disk), dir_(std::move(dir)), file_(std::move(file)) {}
  ~TemporaryArchive() {
    if (renamed_) return;
    file_.fd = UniqueFd();
    (void)disk_.unlink(dir_.get(), file_.name.c_str());
  }
  TemporaryArchive(const TemporaryArchive&) = delete;
  TemporaryArchive& operator=(const TemporaryArchive&) = delete;

  int fd() const { return file_.fd.get(); }
  void rename_to(const std::string& name) {
    if (const std::error_code ec = disk_.rename(dir_.get(), file_.name.c_str(), dir_.get(), name.c_str())) {
      throw map_io_error(ec);
    }
    renamed_ = true;
    // The new name is answered only once it is durable.
    if (const std::error_code ec = disk_.sync_directory(dir_.get())) throw map_io_error(ec);
  }

 private:
  FileSystem& disk_;
  UniqueFd dir_;
  NamedTempFile file_;
  bool renamed_ = false;
};

}  // namespace

DeclaredMembers check_export_manifest(const BackupManifest& manifest) {
  try {
    return check_archive_manifest(manifest, /*name_members=*/true);
  } catch (const CommandError&) {
    if (const std::optional<CaseTwinMembers> twins = find_case_twin_members(manifest)) {
      log::warn(kBackupArchiveTarget, "backup refused: members {} and {} differ only in letter case; remove one of them",
                item_text(describe_backup_member(twins->first)), item_text(describe_backup_member(twins->second)));
    }
    throw;
  }
}

void write_backup_archive(const BackupSnapshot& snapshot, Passphrase passphrase, const fs::path& destination,
                          const BackupTaskGuard& task, const ArchiveWriteOptions& options) {
  FileSystem& disk = *options.file_system;
  const ArchiveCancelCheck cancel(task, options);
  check_passphrase_policy(passphrase.view());
  cancel(ArchiveCheckpoint::start);
  const DeclaredMembers members = check_export_manifest(snapshot.manifest);
  const std::string manifest_text = serialize_backup_manifest(snapshot.manifest);
  if (manifest_text.size() > kMaxArchiveManifestBytes) {
    throw CommandError::backup_invalid_archive("backup manifest exceeds 32 MiB");
  }
  const fs::path& stage_dir = snapshot.stage.directory();
  check_stage_manifest(stage_dir, manifest_text, disk);

  if (!destination.has_parent_path() || !destination.has_relative_path()) {
    throw CommandError::backup_invalid_archive("backup destination has no parent");
  }
  const fs::path folder = destination.parent_path();
  UniqueFd dir;
  if (const std::error_code ec = disk.open(AT_FDCWD, folder.c_str(), O_RDONLY | O_DIRECTORY, 0, dir)) {
    throw map_io_error(ec);
  }
  NamedTempFile file = create_archive_temporary(dir.get(), destination, snapshot.stage, disk);
  TemporaryArchive archive(disk, std::move(dir), std::move(file));

  cancel(ArchiveCheckpoint::header);
  WritebackFileSink sink(disk, archive.fd());
  // The header, whose scrypt takes about a second, is made beside the payload and written over the bytes
  // held for it at the file's start once the payload is sealed.
  AgeEncryptor encrypted(sink, std::move(passphrase), options.age, AgeEncryptor::header_later);
  TarWriter tar(encrypted);
  tar.begin_member(kBackupManifestMember, manifest_text.size());
  tar.write(bytes_of(manifest_text));
  tar.end_member();

  std::vector<std::uint8_t> buffer(kArchiveReadSize);
  // Made after the buffer so that it is gone, its last piece hashed, before the buffer is freed.
  ThreadedSha256 digest;
  for (const auto& [path, member] : members) {
    cancel(ArchiveCheckpoint::member);
    encrypted.check_header();
    write_member(tar, stage_dir, member, buffer, digest, disk, cancel);
  }

  cancel(ArchiveCheckpoint::finish);
  tar.finish();
  encrypted.finish();
  sink.write_at(0, bytes_of(encrypted.take_header()));
  sink.sync();

  cancel(ArchiveCheckpoint::rename);
  archive.rename_to(destination.filename().string());
}

}  // namespace qm::backup
