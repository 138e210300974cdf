#include "restore/files/file_restore.h"

#include <fcntl.h>
#include <sqlite3.h>
#include <sys/stat.h>

#include <cerrno>
#include <deque>
#include <map>
#include <memory>
#include <set>
#include <utility>

#include <fmt/format.h>

#include "backup/archive_member_path.h"
#include "core/command_error.h"
#include "core/files.h"
#include "core/sha256.h"
#include "core/unicode_case.h"
#include "core/unique_fd.h"
#include "core/uuid.h"
#include "db/database.h"
#include "plugins/plugin_ids.h"
#include "restore/files/crash_points.h"
#include "restore/files/full_restore_journal.h"

namespace qm::restore {
namespace {

namespace fsys = std::filesystem;

[[noreturn]] void fail_restore_incomplete(std::string message) { throw CommandError::backup_incomplete(std::move(message)); }
[[noreturn]] void fail_restore_changed(std::string message) { throw CommandError::backup_changed(std::move(message)); }

// The folder a restored file goes into; a bare name has none.
fsys::path restore_destination_parent(const fsys::path& destination) {
  fsys::path parent = destination.parent_path();
  if (parent.empty()) fail_restore_incomplete("Missing restore destination parent");
  return parent;
}

// ENOENT and ENOTDIR both read as "nothing there" to the callers that ask.
bool restore_missing(const std::error_code& ec) { return ec.value() == ENOENT || ec.value() == ENOTDIR; }

// A folder, never a link to one (lstat reports a link as a link).
bool restore_owned_dir(const struct stat& st) { return S_ISDIR(st.st_mode); }

void sync_restore_dir_fd(int dir_fd, FileSystem& fs) {
  if (auto ec = fs.sync_directory(dir_fd)) throw map_io_error(ec);
}

std::string journal_file_name(std::size_t index, std::string_view suffix) { return fmt::format("{}{}", index, suffix); }

void check_restore_write_transaction(sql::Connection& conn) {
  if (sqlite3_txn_state(conn.handle(), "main") != SQLITE_TXN_WRITE) {
    fail_restore_incomplete("Restore file preparation requires a database write transaction");
  }
}

// Step 2 of the preparation: every UUID directory of the root that holds "ready.json" must carry its
// "true" marker; "retired-" directories and unfinished journals are left for the recovery.
void refuse_unsettled_journals(sql::Connection& conn, const fsys::path& root) {
  std::error_code ec;
  std::vector<std::string> names;
  for (fsys::directory_iterator it(root, ec), end; !ec && it != end; it.increment(ec)) {
    names.push_back(it->path().filename().string());
  }
  if (ec) throw map_io_error(ec);
  for (const std::string& name : names) {
    if (!parse_uuid(name)) continue;
    if (!probe_restore_path(root / name / kRestoreReadyName)) continue;
    const auto marker = read_restore_kv_value(conn, std::string(kRestoreAcceptedKeyPrefix) + name);
    if (marker != "true") fail_restore_incomplete("An interrupted full restore must recover before another restore starts");
  }
}


// A copy asks the disk to start writing back every this many bytes, so that its flush waits only for
// what came last.
constexpr std::uint64_t kRestoreWritebackStep = std::uint64_t{8} << 20;
// A preparation lets up to this many verified copies, or this many bytes of them, wait for their flush:
// the disk writes them back meanwhile, and one commit of the file system's own journal covers them all.
constexpr std::size_t kPendingCopyLimit = 128;
constexpr std::uint64_t kPendingCopyBytes = std::uint64_t{256} << 20;

// The one text of a path that must be a regular file and is not.
[[noreturn]] void fail_not_regular_file() { fail_restore_changed("Restore path is not a regular file"); }

// An open file read to its end through one buffer of at most 1 MiB (no larger than the file expected
// there and one byte), with the checkpoint before each read and each piece handed to `piece` with the
// bytes read so far; stops as soon as more than `limit` bytes came. The count read and the lower-case
// hex SHA-256 of them (none when the limit was passed).
template <typename OnPiece>
std::optional<std::pair<std::uint64_t, std::string>> stream_content(int in, std::uint64_t limit,
                                                                    const backup::Checkpoint& checkpoint,
                                                                    FileSystem& fs, OnPiece&& piece) {
  const FileReadBuffer buffer(limit, kRestoreCopyChunkBytes);
  const std::span<std::uint8_t> bytes = buffer.span();
  Sha256 sha;
  std::uint64_t total = 0;
  for (;;) {
    backup::pass_checkpoint(checkpoint);
    std::size_t got = 0;
    if (auto ec = fs.read(in, bytes, got)) throw map_io_error(ec);
    if (got == 0) break;
    total += got;
    if (total > limit) return std::nullopt;
    const std::span<const std::uint8_t> read = bytes.first(got);
    sha.update(read);
    piece(read, total);
  }
  return std::pair{total, sha.finish_hex()};
}

// Whether the file at `path` (a regular one, never a link's target) holds exactly `expected`.
bool file_holds(const fsys::path& path, const FileDigest& expected, FileSystem& fs) {
  UniqueFd in;
  if (auto ec = fs.open(AT_FDCWD, path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK, 0, in)) throw map_io_error(ec);
  struct stat st {};
  if (::fstat(in.get(), &st) != 0) throw map_io_error(last_system_error());
  if (!S_ISREG(st.st_mode) || static_cast<std::uint64_t>(st.st_size) != expected.bytes) return false;
  const auto read = stream_content(in.get(), expected.bytes, {}, fs, [](std::span<const std::uint8_t>, std::uint64_t) {});
  return read && read->first == expected.bytes && read->second == expected.sha256;
}

}  // namespace

UniqueFd open_verified_source(int dir, const char* name, const FileDigest& expected, FileSystem& fs) {
  UniqueFd in;
  if (auto ec = fs.open(dir, name, O_RDONLY | O_NOFOLLOW | O_NONBLOCK, 0, in)) {
    if (restore_missing(ec)) fail_restore_changed("Restore source file disappeared");
    if (ec.value() == ELOOP) fail_not_regular_file();  // O_NOFOLLOW met a link
    throw map_io_error(ec);
  }
  struct stat st {};
  if (::fstat(in.get(), &st) != 0) throw map_io_error(last_system_error());
  if (!S_ISREG(st.st_mode)) fail_not_regular_file();
  if (static_cast<std::uint64_t>(st.st_size) != expected.bytes) fail_restore_changed("Restore file size changed");
  return in;
}

void read_verified_content(int in, const FileDigest& expected, const backup::Checkpoint& checkpoint, FileSystem& fs,
                           const VerifiedPieceSink& piece) {
  const auto read = stream_content(in, expected.bytes, checkpoint, fs, [&](std::span<const std::uint8_t> bytes, std::uint64_t total) {
    if (piece) piece(bytes, total);
  });
  if (!read) fail_restore_changed("Restore source grew while copying");
  if (read->first != expected.bytes || read->second != expected.sha256) fail_restore_changed("Restore file content changed");
}

namespace {

// Steps 3 to 5 of the verified copy short of the flush: the source streamed through one buffer into a
// new temporary file in the folder `dir_fd`, hashed on the way and checked at its end, with the file's
// writeback started. With a `journal_name` the file has no name yet (an empty `name`), or that one where
// the file system makes no file without a name; without one it has a fresh temporary name. The caller
// flushes and renames it (publish_verified_copy, PendingCopies); on failure the temporary file is
// already gone.
NamedTempFile stream_verified_copy(int in, int dir_fd, const FileDigest& expected, const backup::Checkpoint& checkpoint,
                                   const std::string& journal_name, FileSystem& fs) {
  NamedTempFile tmp = journal_name.empty() ? create_temp_file_in(dir_fd, 0600, fs)
                                           : create_unnamed_file_in(dir_fd, 0600, journal_name, fs);
  try {
    std::uint64_t started = 0;
    read_verified_content(in, expected, checkpoint, fs, [&](std::span<const std::uint8_t> piece, std::uint64_t total) {
      if (auto ec = fs.write(tmp.fd.get(), piece)) throw map_io_error(ec);
      if (total - started >= kRestoreWritebackStep) {
        // Only a hint: a failure here is found again by the flush.
        (void)::sync_file_range(tmp.fd.get(), static_cast<off_t>(started), static_cast<off_t>(total - started),
                                SYNC_FILE_RANGE_WRITE);
        started = total;
      }
    });
    (void)::sync_file_range(tmp.fd.get(), static_cast<off_t>(started), 0, SYNC_FILE_RANGE_WRITE);
  } catch (...) {
    tmp.fd = UniqueFd();
    if (!tmp.name.empty()) (void)fs.unlink(dir_fd, tmp.name.c_str());
    throw;
  }
  return tmp;
}

// Step 5's flush and rename: the verified temporary file reaches stable storage, then takes `name` in
// its folder; a file still without a name (create_unnamed_file_in) is given `temp_name` there first.
// Flushing the folder is the caller's. On failure the temporary file is removed.
void publish_verified_copy(int dir_fd, NamedTempFile& tmp, const std::string& name, FileSystem& fs,
                           const std::string& temp_name = {}) {
  std::error_code ec = fs.fsync(tmp.fd.get());
  if (!ec && tmp.name.empty()) {
    ec = fs.link_open_file(tmp.fd.get(), dir_fd, temp_name.c_str());
    if (!ec) tmp.name = temp_name;
  }
  tmp.fd = UniqueFd();
  if (!ec) ec = fs.rename(dir_fd, tmp.name.c_str(), dir_fd, name.c_str());
  if (ec) {
    if (!tmp.name.empty()) (void)fs.unlink(dir_fd, tmp.name.c_str());
    throw map_io_error(ec);
  }
}

// Writes `bytes` under a temporary name in the folder `dir_fd`, flushes it and renames it to `name`, then
// flushes the folder when `sync_folder` (otherwise the caller does, before relying on the name). The
// temporary name is removed on failure.
void publish_restore_bytes(int dir_fd, const std::string& name, std::span<const std::uint8_t> bytes, bool sync_folder,
                           FileSystem& fs) {
  NamedTempFile tmp = create_temp_file_in(dir_fd, 0600, fs);
  if (auto ec = fs.write(tmp.fd.get(), bytes)) {
    tmp.fd = UniqueFd();
    (void)fs.unlink(dir_fd, tmp.name.c_str());
    throw map_io_error(ec);
  }
  publish_verified_copy(dir_fd, tmp, name, fs);
  if (sync_folder) sync_restore_dir_fd(dir_fd, fs);
}

// A verified copy of `source` written beside `destination`, not yet flushed or renamed, with the
// destination's folder open.
struct UnpublishedCopy {
  UniqueFd dir;
  NamedTempFile tmp;
};
UnpublishedCopy write_copy_beside(const fsys::path& source, const fsys::path& destination, const FileDigest& expected,
                                  const backup::Checkpoint& checkpoint, const std::string& journal_name,
                                  FileSystem& fs) {
  UniqueFd in = open_verified_source(AT_FDCWD, source.c_str(), expected, fs);
  const fsys::path parent = restore_destination_parent(destination);
  UniqueFd dir = open_restore_dir(parent, fs);
  NamedTempFile tmp = stream_verified_copy(in.get(), dir.get(), expected, checkpoint, journal_name, fs);
  return {std::move(dir), std::move(tmp)};
}

// copy_restore_file short of flushing the folder, which is returned open for the caller to flush. With a
// `temp_name` (a journal's, journal_temp_name), the copy has no name until it is complete and flushed,
// and then that one (from the start where the file system makes no file without a name), so that what an
// interrupted copy leaves is found again.
UniqueFd copy_into_place(const fsys::path& source, const fsys::path& destination, const FileDigest& expected,
                         const backup::Checkpoint& checkpoint, FileSystem& fs, const std::string& temp_name = {}) {
  UnpublishedCopy copy = write_copy_beside(source, destination, expected, checkpoint, temp_name, fs);
  publish_verified_copy(copy.dir.get(), copy.tmp, destination.filename().string(), fs, temp_name);
  return std::move(copy.dir);
}

// The verified copies of the preparation that wait for their flush and rename, oldest first, each still
// published (flushed, then renamed) before the step that relies on it: the caller publishes them all and
// flushes their folder before it goes on. What still waits when the pass fails is removed; what waits
// when the process stops is left under a temporary name in the journal's own folder, which the recovery
// removes whole while the journal has no "ready.json".
class PendingCopies {
 public:
  explicit PendingCopies(FileSystem& fs) : fs_(fs) {}
  PendingCopies(const PendingCopies&) = delete;
  PendingCopies& operator=(const PendingCopies&) = delete;
  ~PendingCopies() {
    for (Pending& p : pending_) {
      p.tmp.fd = UniqueFd();
      if (!p.tmp.name.empty()) (void)fs_.unlink(p.dir.get(), p.tmp.name.c_str());
    }
  }

  // Streams `source` into a temporary file beside `destination` (copy_restore_file's checks and errors)
  // and lets it wait. `stamp`, when given, receives the copy's stamp once it is flushed and named, unless
  // the file was written to while it waited; it must stay where it is until then.
  void copy(const fsys::path& source, const fsys::path& destination, const FileDigest& expected,
            const backup::Checkpoint& checkpoint, std::optional<FileStamp>* stamp = nullptr) {
    UnpublishedCopy copy = write_copy_beside(source, destination, expected, checkpoint, {}, fs_);
    std::optional<FileStamp> written;
    if (stamp != nullptr) {
      // Taken as soon as the last byte is in, so that a write while the copy waits moves its modification
      // time away from this one (a rename does not).
      struct stat st {};
      if (::fstat(copy.tmp.fd.get(), &st) == 0) written = file_stamp_of(st);
    }
    pending_.push_back({std::move(copy.dir), std::move(copy.tmp), destination.filename().string(), expected.bytes,
                        stamp, written});
    bytes_ += expected.bytes;
    // Two batches wait at most: the older is published while the newer is still being written back.
    if (pending_.size() > batch_end_ && (pending_.size() - batch_end_ >= kPendingCopyLimit ||
                                         bytes_ - batch_bytes_ >= kPendingCopyBytes)) {
      publish(batch_end_);
      batch_end_ = pending_.size();
      batch_bytes_ = bytes_;
    }
  }

  void publish_all() {
    publish(pending_.size());
    batch_end_ = 0;
    batch_bytes_ = 0;
  }

 private:
  // Flushes the `count` oldest waiting copies, then renames them in order. The data of all of them is
  // written back before the first flush, and no rename comes between two flushes, so that the first
  // flush commits the file system's record of all their blocks at once; the flushes are issued together
  // (fsync_each), so that the disk empties its cache for many of them at once.
  void publish(std::size_t count) {
    std::vector<int> fds;
    fds.reserve(count);
    for (std::size_t i = 0; i < count; ++i) {
      // Only a hint: a failure here is found again by the flush.
      (void)::sync_file_range(pending_[i].tmp.fd.get(), 0, 0,
                              SYNC_FILE_RANGE_WAIT_BEFORE | SYNC_FILE_RANGE_WRITE | SYNC_FILE_RANGE_WAIT_AFTER);
      fds.push_back(pending_[i].tmp.fd.get());
    }
    if (auto ec = fsync_each(fds, fs_)) throw map_io_error(ec);
    for (std::size_t i = 0; i < count; ++i) {
      Pending& p = pending_.front();
      if (auto ec = fs_.rename(p.dir.get(), p.tmp.name.c_str(), p.dir.get(), p.name.c_str())) throw map_io_error(ec);
      // After the rename, which gives the file a new change time of its own; only for the very bytes
      // this pass wrote: a file changed since its last write keeps no stamp, and is read back before use.
      if (p.stamp != nullptr) {
        struct stat st {};
        if (::fstat(p.tmp.fd.get(), &st) != 0) throw map_io_error(last_system_error());
        const FileStamp named = file_stamp_of(st);
        if (p.written && p.written->device == named.device && p.written->inode == named.inode &&
            p.written->size == named.size && p.written->modified_ns == named.modified_ns) {
          *p.stamp = named;
        } else {
          p.stamp->reset();
        }
      }
      bytes_ -= p.bytes;
      pending_.pop_front();
    }
  }

  struct Pending {
    UniqueFd dir;
    NamedTempFile tmp;
    std::string name;
    std::uint64_t bytes = 0;
    std::optional<FileStamp>* stamp = nullptr;
    std::optional<FileStamp> written;  // the file's stamp just after its last write, for `stamp`
  };

  FileSystem& fs_;
  std::deque<Pending> pending_;
  std::uint64_t bytes_ = 0;
  std::size_t batch_end_ = 0;       // the copies of the older batch, at the front
  std::uint64_t batch_bytes_ = 0;   // and their bytes
};

// The folders whose names a pass changed, each flushed once when the pass has published everything, so
// that its renames and removals are on disk before the step that relies on them (the marker's COMMIT
// after an install, the retire rename after a roll back).
class FolderFlushes {
 public:
  explicit FolderFlushes(FileSystem& fs) : fs_(fs) {}
  void add(const fsys::path& folder) { folders_.insert(folder); }
  void flush() {
    for (const fsys::path& folder : folders_) {
      UniqueFd dir = open_restore_dir(folder, fs_);
      sync_restore_dir_fd(dir.get(), fs_);
    }
    folders_.clear();
  }

 private:
  FileSystem& fs_;
  std::set<fsys::path> folders_;
};

// The removals of a roll back, made together per folder at its end (remove_restore_names), since a removal mostly
// waits for the file system's journal; each folder is then flushed with the pass's others.
class PendingRemovals {
 public:
  explicit PendingRemovals(FileSystem& fs) : fs_(fs) {}
  void add(const RestoreDestination& destination) {
    if (destination.exists) names_[destination.path.parent_path()].push_back(destination.path.filename().string());
  }
  void remove_all(FolderFlushes& flushes) {
    for (const auto& [folder, names] : names_) {
      UniqueFd dir = open_restore_dir(folder, fs_);
      if (auto ec = remove_restore_names(dir.get(), names, fs_)) throw map_io_error(ec);
      flushes.add(folder);
    }
    names_.clear();
  }

 private:
  FileSystem& fs_;
  std::map<fsys::path, std::vector<std::string>> names_;
};

// Removes a destination that is there; its folder is flushed with the pass's others.
void remove_restore_destination(const RestoreDestination& destination, FolderFlushes& flushes, FileSystem& fs) {
  if (!destination.exists) return;
  UniqueFd dir = open_restore_dir(destination.path.parent_path(), fs);
  const std::string name = destination.path.filename().string();
  if (auto ec = fs.unlink(dir.get(), name.c_str()); ec && !restore_missing(ec)) throw map_io_error(ec);
  flushes.add(destination.path.parent_path());
}

// Install's step 3 for a content, and roll back's for a kept copy: the destination becomes the
// journal's file itself (N.after, or N.before), by a second name made beside it (the entry's
// journal_temp_name) and renamed over it, so no byte is written again and no free space is needed. The
// journal file was verified and flushed before the rename that published it during the preparation;
// what is placed must be what was reviewed whatever happened to the journal since, so the file is read
// back and checked against the digest unless it is still the file the preparation stamped (`verified`)
// and untouched since, and the new name must be the file that was checked. Where the file system cannot
// link the two folders, a verified copy takes over.
void place_journal_file(int journal_fd, const fsys::path& journal_file, const std::string& temp_name,
                        const fsys::path& destination, const FileDigest& expected,
                        const std::optional<FileStamp>& verified, const backup::Checkpoint& checkpoint,
                        FolderFlushes& flushes, FileSystem& fs) {
  struct stat source {};
  {
    UniqueFd in = open_verified_source(AT_FDCWD, journal_file.c_str(), expected, fs);
    if (::fstat(in.get(), &source) != 0) throw map_io_error(last_system_error());
    if (!verified || file_stamp_of(source) != *verified) {
      read_verified_content(in.get(), expected, checkpoint, fs);
    }
  }
  const fsys::path parent = restore_destination_parent(destination);
  UniqueFd dir = open_restore_dir(parent, fs);
  // Already that file (a pass repeated after an interruption): a rename between two names of one file
  // would do nothing and leave the temporary name behind.
  struct stat present {};
  if (restore_lstat(destination, present) == std::error_code() && present.st_dev == source.st_dev &&
      present.st_ino == source.st_ino) {
    flushes.add(parent);
    return;
  }
  const std::string journal_name = journal_file.filename().string();
  // The name is free: what an interrupted pass left under it was swept before this pass began
  // (remove_journal_temporaries).
  std::error_code ec = fs.link(journal_fd, journal_name.c_str(), dir.get(), temp_name.c_str());
  if (ec) {
    const int err = ec.value();
    if (err != EXDEV && err != EPERM && err != EMLINK && err != EOPNOTSUPP && err != ENOSYS) throw map_io_error(ec);
    (void)copy_into_place(journal_file, destination, expected, checkpoint, fs, temp_name);
    flushes.add(parent);
    return;
  }
  struct stat linked {};
  ec = restore_lstat(parent / temp_name, linked);
  if (!ec && (linked.st_dev != source.st_dev || linked.st_ino != source.st_ino)) {
    (void)fs.unlink(dir.get(), temp_name.c_str());
    fail_restore_changed("Restore file content changed");
  }
  if (!ec) ec = fs.rename(dir.get(), temp_name.c_str(), dir.get(), destination.filename().c_str());
  if (ec) {
    (void)fs.unlink(dir.get(), temp_name.c_str());
    throw map_io_error(ec);
  }
  flushes.add(parent);
}

// Whether roll back must put entry `index`'s kept copy back over the destination: not when the
// destination is that copy already (a roll back repeated after an interruption), nor when it still
// holds its old content (the install never reached it); it must when it is gone or is the journal's new
// content. A file that is neither of the journal's is judged by its content against the old digest.
bool kept_copy_needed(const PreparedRestoreFiles& journal, std::size_t index, const RestoreDestination& destination,
                      const FileDigest& before, FileSystem& fs) {
  if (!destination.exists) return true;
  struct stat present {};
  if (auto ec = restore_lstat(destination.path, present)) throw map_io_error(ec);
  const auto same_file = [&](std::string_view suffix) {
    struct stat st {};
    return restore_lstat(journal.journal_dir / journal_file_name(index, suffix), st) == std::error_code() &&
           st.st_dev == present.st_dev && st.st_ino == present.st_ino;
  };
  if (same_file(".before")) return false;
  if (same_file(".after")) return true;
  return !file_holds(destination.path, before, fs);
}

}  // namespace

std::error_code remove_restore_names(int dir_fd, std::span<const std::string> names, FileSystem& fs) {
  return each_together(names.size(), [&](std::size_t i) {
    const std::error_code ec = fs.unlink(dir_fd, names[i].c_str());
    return ec.value() == ENOENT ? std::error_code() : ec;
  });
}

std::error_code restore_lstat(const fsys::path& path, struct stat& st) {
  if (::lstat(path.c_str(), &st) == 0) return {};
  return last_system_error();
}

UniqueFd open_restore_dir(const fsys::path& dir, FileSystem& fs) {
  UniqueFd fd;
  if (auto ec = fs.open(AT_FDCWD, dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW, 0, fd)) throw map_io_error(ec);
  return fd;
}

fsys::path restore_journal_root(const fsys::path& data_dir) { return data_dir / db::kFullRestoreJournalDir; }

void check_restore_file_path(std::string_view path) {
  backup::check_archive_member_path(path);
  if (path == kRestoreSecretKeyPath) return;
  std::vector<std::string_view> parts;
  for (std::size_t start = 0;;) {
    const auto slash = path.find('/', start);
    parts.push_back(path.substr(start, slash == std::string_view::npos ? std::string_view::npos : slash - start));
    if (slash == std::string_view::npos) break;
    start = slash + 1;
  }
  if (parts.size() == 2 && parts[0] == "blobs") return;
  if (parts.size() >= 3 && parts[0] == plugins::kPluginsDirName && plugins::is_valid_plugin_id(parts[1])) return;
  fail_restore_incomplete("Restore file is outside the managed restore scope");
}

bool probe_restore_path(const fsys::path& path) {
  struct stat st {};
  if (auto ec = restore_lstat(path, st)) {
    if (restore_missing(ec)) return false;
    throw map_io_error(ec);
  }
  if (S_ISDIR(st.st_mode) || S_ISLNK(st.st_mode)) fail_not_regular_file();
  return true;
}

void ensure_restore_directory(const fsys::path& path, FileSystem& fs) {
  const fsys::path parent = path.parent_path();
  if (parent.empty() || !path.has_relative_path() || parent == path) fail_restore_incomplete("Missing restore parent");
  UniqueFd parent_fd = open_restore_dir(parent, fs);
  const std::string name = path.filename().string();
  if (auto ec = make_private_directory(parent_fd.get(), name.c_str(), fs)) {
    if (ec.value() != EEXIST) throw map_io_error(ec);
    struct stat st {};
    if (auto lec = restore_lstat(path, st)) throw map_io_error(lec);
    if (!restore_owned_dir(st)) fail_restore_incomplete("Restore directory is not owned");
    return;
  }
  // The new folder must survive a crash before anything inside it is relied on.
  sync_restore_dir_fd(parent_fd.get(), fs);
}

RestoreDestination resolve_restore_destination(const fsys::path& data_dir, std::string_view relative,
                                               bool create_parents, FileSystem& fs) {
  check_restore_file_path(relative);
  struct stat st {};
  if (auto ec = restore_lstat(data_dir, st)) throw map_io_error(ec);
  if (!restore_owned_dir(st)) fail_restore_incomplete("Restore root is not owned");
  fsys::path current = data_dir;
  bool parents_present = true;
  for (std::size_t start = 0;;) {
    const auto slash = relative.find('/', start);
    if (slash == std::string_view::npos) {
      current /= relative.substr(start);
      break;
    }
    current /= relative.substr(start, slash - start);
    start = slash + 1;
    if (!parents_present) continue;
    if (auto ec = restore_lstat(current, st)) {
      if (!restore_missing(ec)) throw map_io_error(ec);
      if (create_parents) {
        ensure_restore_directory(current, fs);
      } else {
        parents_present = false;
      }
      continue;
    }
    if (!restore_owned_dir(st)) fail_restore_changed("Restore parent is not an owned directory");
  }
  if (!parents_present) return {current, false};
  return {current, probe_restore_path(current)};
}

void copy_restore_file(const fsys::path& source, const fsys::path& destination, const FileDigest& expected,
                       const backup::Checkpoint& checkpoint, FileSystem& fs) {
  const UniqueFd dir = copy_into_place(source, destination, expected, checkpoint, fs);
  sync_restore_dir_fd(dir.get(), fs);
}

PreparedRestoreFiles prepare_restore_files(sql::Connection& conn, const fsys::path& data_dir,
                                           const std::vector<RestoreFileOperation>& operations,
                                           const backup::Checkpoint& checkpoint, FileSystem& fs) {
  backup::pass_checkpoint(checkpoint);
  check_restore_write_transaction(conn);
  if (operations.size() > kMaxRestoreFiles) fail_restore_incomplete("Too many restore files");

  const fsys::path root = restore_journal_root(data_dir);
  ensure_restore_directory(root, fs);
  refuse_unsettled_journals(conn, root);

  PreparedRestoreFiles prepared;
  prepared.data_dir = data_dir;
  prepared.journal_id = new_uuid_v4();
  prepared.journal_dir = root / prepared.journal_id;
  ensure_restore_directory(prepared.journal_dir, fs);
  UniqueFd journal_fd = open_restore_dir(prepared.journal_dir, fs);

  // The snapshots and contents are flushed and renamed in order while later ones are still being
  // written; all of them, and the journal folder, are on disk before "ready.json" is published, the
  // step that makes the journal rely on them.
  PendingCopies copies(fs);
  std::set<std::string> destinations;
  prepared.entries.reserve(operations.size());
  prepared.verified_afters.resize(operations.size());
  for (std::size_t i = 0; i < operations.size(); ++i) {
    const RestoreFileOperation& op = operations[i];
    backup::pass_checkpoint(checkpoint);
    if (op.path == kRestoreSecretKeyPath &&
        (op.before.has_value() || !std::holds_alternative<RestoredCredentialKey>(op.after))) {
      fail_restore_incomplete("An existing credential key cannot be replaced by restore");
    }
    if (!destinations.insert(unicode_lower(op.path)).second) fail_restore_incomplete("Duplicate restore file destination");
    const RestoreDestination destination = resolve_restore_destination(data_dir, op.path, false, fs);

    Entry entry{op.path, op.before, std::nullopt};
    if (!op.before) {
      if (destination.exists) fail_restore_changed("Unexpected existing restore destination");
    } else {
      reach_restore_crash_point("before {}.before", i);
      copies.copy(destination.path, prepared.journal_dir / journal_file_name(i, ".before"), *op.before, checkpoint);
      reach_restore_crash_point("after {}.before", i);
    }

    if (const auto* key = std::get_if<RestoredCredentialKey>(&op.after)) {
      if (op.path != kRestoreSecretKeyPath || key->key.size() != kRestoredCredentialKeyBytes) {
        fail_restore_incomplete("Invalid restored credential key");
      }
      reach_restore_crash_point("before {}.after", i);
      copies.publish_all();  // the journal's files are published in operation order
      publish_restore_bytes(journal_fd.get(), journal_file_name(i, ".after"), key->key, false, fs);
      reach_restore_crash_point("after {}.after", i);
      entry.after = FileDigest{key->key.size(), Sha256().update(key->key).finish_hex()};
    } else if (const auto* staged = std::get_if<StagedRestoreFile>(&op.after)) {
      reach_restore_crash_point("before {}.after", i);
      copies.copy(staged->source, prepared.journal_dir / journal_file_name(i, ".after"), staged->digest, checkpoint,
                  &prepared.verified_afters[i]);
      reach_restore_crash_point("after {}.after", i);
      entry.after = staged->digest;
    }
    prepared.entries.push_back(std::move(entry));
  }

  copies.publish_all();
  sync_restore_dir_fd(journal_fd.get(), fs);
  backup::pass_checkpoint(checkpoint);
  const std::string manifest =
      encode_restore_file_manifest({kRestoreFileManifestVersion, prepared.journal_id, prepared.entries});
  if (manifest.size() > kMaxRestoreManifestBytes) fail_restore_incomplete("Restore manifest exceeds size limit");
  reach_restore_crash_point("before ready.json");
  publish_restore_bytes(journal_fd.get(), std::string(kRestoreReadyName),
                        {reinterpret_cast<const std::uint8_t*>(manifest.data()), manifest.size()}, true, fs);
  reach_restore_crash_point("after ready.json");
  return prepared;
}

std::string journal_temp_name(std::string_view journal_id, std::size_t index) {
  return temp_name_from_bytes(Sha256().update(fmt::format("{}/{}", journal_id, index)).finish());
}

void install_restore_files(const PreparedRestoreFiles& prepared, const backup::Checkpoint& checkpoint, FileSystem& fs) {
  // Every install is on disk before the function returns, so before the marker and the COMMIT.
  FolderFlushes flushes(fs);
  UniqueFd journal_fd = open_restore_dir(prepared.journal_dir, fs);
  for (std::size_t i = 0; i < prepared.entries.size(); ++i) {
    const Entry& entry = prepared.entries[i];
    backup::pass_checkpoint(checkpoint);
    const RestoreDestination destination =
        resolve_restore_destination(prepared.data_dir, entry.path, entry.after.has_value(), fs);
    reach_restore_crash_point("before install {}", i);
    if (!entry.after) {
      remove_restore_destination(destination, flushes, fs);
    } else {
      place_journal_file(journal_fd.get(), prepared.journal_dir / journal_file_name(i, ".after"),
                         journal_temp_name(prepared.journal_id, i), destination.path, *entry.after,
                         i < prepared.verified_afters.size() ? prepared.verified_afters[i] : std::nullopt, checkpoint,
                         flushes, fs);
    }
    reach_restore_crash_point("after install {}", i);
  }
  flushes.flush();
}

void roll_back_restore_files(const PreparedRestoreFiles& prepared, FileSystem& fs) {
  // Every file is back on disk before the function returns, so before the retire rename. Nothing is
  // written: a kept copy goes back by a second name (read first against its digest, as the journal may
  // be one that a crash interrupted), a created file is removed, and the removals are made together at
  // the end. So a roll back needs no free space, and one stopped half-way ends alike when run again.
  // Every folder it names is flushed, whatever this pass changed in it: a pass run again after one that
  // stopped before its flushes finds that pass's renames and removals made, but not yet durable.
  FolderFlushes flushes(fs);
  PendingRemovals removals(fs);
  UniqueFd journal_fd = open_restore_dir(prepared.journal_dir, fs);
  for (std::size_t i = 0; i < prepared.entries.size(); ++i) {
    const Entry& entry = prepared.entries[i];
    const RestoreDestination destination =
        resolve_restore_destination(prepared.data_dir, entry.path, entry.before.has_value(), fs);
    const fsys::path folder = destination.path.parent_path();
    struct stat st {};
    if (restore_lstat(folder, st) == std::error_code() && restore_owned_dir(st)) flushes.add(folder);
    reach_restore_crash_point("before roll back {}", i);
    if (!entry.before) {
      removals.add(destination);
    } else if (kept_copy_needed(prepared, i, destination, *entry.before, fs)) {
      place_journal_file(journal_fd.get(), prepared.journal_dir / journal_file_name(i, ".before"),
                         journal_temp_name(prepared.journal_id, i), destination.path, *entry.before, std::nullopt, {},
                         flushes, fs);
    }
    reach_restore_crash_point("after roll back {}", i);
  }
  removals.remove_all(flushes);
  flushes.flush();
}

void remove_journal_temporaries(const PreparedRestoreFiles& journal, FileSystem& fs) {
  FolderFlushes flushes(fs);
  for (std::size_t i = 0; i < journal.entries.size(); ++i) {
    const RestoreDestination destination = resolve_restore_destination(journal.data_dir, journal.entries[i].path, false, fs);
    const fsys::path temporary = destination.path.parent_path() / journal_temp_name(journal.journal_id, i);
    struct stat st {};
    if (auto ec = restore_lstat(temporary, st)) {
      if (restore_missing(ec)) continue;
      throw map_io_error(ec);
    }
    if (S_ISDIR(st.st_mode)) continue;
    UniqueFd dir = open_restore_dir(temporary.parent_path(), fs);
    if (auto ec = fs.unlink(dir.get(), temporary.filename().c_str()); ec && !restore_missing(ec)) throw map_io_error(ec);
    flushes.add(temporary.parent_path());
  }
  flushes.flush();
}

}  // namespace qm::restore
