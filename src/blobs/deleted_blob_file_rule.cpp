#include "blobs/deleted_blob_file_rule.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/vfs.h>

#include <cerrno>

#include "blobs/blob_key.h"
#include "blobs/blob_key_rule.h"
#include "blobs/file_sha256.h"
#include "core/command_error.h"

namespace qm::blobs {

namespace {

// The file-system type FUSE mounts report (linux/magic.h).
constexpr decltype(statfs::f_type) kFuseSuperMagic = 0x65735546;

std::int64_t milliseconds(const struct statx_timestamp& t) {
  return static_cast<std::int64_t>(t.tv_sec) * 1000 + t.tv_nsec / 1'000'000;
}

std::int64_t nanoseconds(const struct statx_timestamp& t) {
  return static_cast<std::int64_t>(t.tv_sec) * 1'000'000'000 + t.tv_nsec;
}

// What the look found of the file, as file_stamp_of has it from lstat.
FileStamp stamp_of(const struct statx& sx) {
  return {makedev(sx.stx_dev_major, sx.stx_dev_minor), static_cast<ino_t>(sx.stx_ino), static_cast<off_t>(sx.stx_size),
          nanoseconds(sx.stx_mtime), nanoseconds(sx.stx_ctime)};
}

// When the file was made: its birth time, or its change time (never earlier) on a file system that keeps
// none.
std::optional<std::int64_t> made_ms(const struct statx& sx) {
  if ((sx.stx_mask & STATX_BTIME) != 0) return milliseconds(sx.stx_btime);
  if ((sx.stx_mask & STATX_CTIME) != 0) return milliseconds(sx.stx_ctime);
  return std::nullopt;
}

}  // namespace

DeletedBlobRow read_deleted_blob_row(const db::Row& r) {
  return DeletedBlobRow{r.text(0), r.text(1), r.optional_integer(2), r.optional_integer(3)};
}

std::optional<DeletedBlobRow> query_deleted_blob_row(sql::Connection& conn, std::string_view key) {
  auto st = db::prepare_cached_statement(
      conn, "SELECT " + std::string(kDeletedBlobRowColumns) +
                " FROM blob_objects WHERE key = ?1 AND deleted_at IS NOT NULL AND sha256 IS NOT NULL");
  return db::query_row_optional(*st, {key}, read_deleted_blob_row);
}

bool left_for_deleted_row(const DeletedBlobRow& row, const std::filesystem::path& path, FileStamp& seen,
                          FileSystem& fs) {
  if (!row.deleted_at_ms) return false;
  constexpr unsigned kLook = STATX_TYPE | STATX_INO | STATX_SIZE | STATX_MTIME | STATX_CTIME | STATX_BTIME;
  struct statx sx {};
  if (::statx(AT_FDCWD, path.c_str(), AT_SYMLINK_NOFOLLOW, kLook, &sx) != 0 || !S_ISREG(sx.stx_mode)) return false;
  seen = stamp_of(sx);
  const std::optional<std::int64_t> made = made_ms(sx);
  if (!made || *made > *row.deleted_at_ms) return false;  // made after the delete: a later put's
  if (row.byte_size && *row.byte_size != seen.size) return false;
  try {
    return hash_file_sha256(path, fs).sha256 == row.sha256;
  } catch (const CommandError&) {
    return false;
  }
}

bool case_twin_holds_blob_file(sql::Connection& conn, const std::filesystem::path& data_dir, std::string_view key) {
  const std::optional<std::string> twin = query_blob_key_case_twin(conn, key);
  if (!twin) return false;
  struct stat mine {};
  struct stat theirs {};
  if (::lstat(blob_file_path(data_dir, percent_encode_blob_key(key)).c_str(), &mine) != 0) return errno != ENOENT;
  if (::lstat(blob_file_path(data_dir, percent_encode_blob_key(*twin)).c_str(), &theirs) != 0) return errno != ENOENT;
  if (mine.st_dev != theirs.st_dev) return false;
  if (mine.st_ino == theirs.st_ino) return true;
  // A file system in user space may number one file by the name it was looked up by (exFAT through FUSE
  // does): there two inode numbers prove nothing, and the file stays. A kernel's own file system gives one
  // file one number, whatever name reached it.
  struct statfs folder {};
  if (::statfs(blob_dir(data_dir).c_str(), &folder) != 0) return true;
  return folder.f_type == kFuseSuperMagic;
}

}  // namespace qm::blobs
