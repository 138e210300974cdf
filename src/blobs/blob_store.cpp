#include "blobs/blob_store.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <future>
#include <memory>
#include <system_error>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "blobs/blob_key.h"
#include "blobs/blob_put_records.h"
#include "blobs/blob_key_rule.h"
#include "blobs/blob_settled_mark.h"
#include "blobs/deleted_blob_file_rule.h"
#include "blobs/file_sha256.h"
#include "core/files.h"
#include "core/folder_flushes.h"
#include "core/log.h"
#include "core/unique_fd.h"
#include "core/sha256.h"
#include "core/hex.h"
#include "core/transaction.h"
#include "db/database.h"
#include "db/query.h"
#include "db/write_gate.h"

namespace qm::blobs {

namespace {

constexpr std::size_t kCopyBufferSize = 1'048'576;
// How much is written before the disk is asked to start on it.
constexpr std::size_t kWritebackStep = std::size_t{8} << 20;
// From this size on a store hashes on a helper thread while it writes.
constexpr std::size_t kConcurrentHashMinimum = std::size_t{4} << 20;

using Fd = UniqueFd;

// An errno value as the error code every file failure here is reported with.
std::error_code error_of(int err) { return {err, std::system_category()}; }

// A folder opened without following a link in its last component: a link there, like anything else that
// is not a folder, fails with ENOTDIR.
std::error_code open_folder_at(FileSystem& fs, int dir, const char* name, Fd& out) {
  return fs.open(dir, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW, 0, out);
}

// The blob folder of D, opened once per operation so that every name below is looked up in it and in
// nothing a link points to. D itself may be reached through links; its "blobs" folder may not.
Fd open_blob_folder(FileSystem& fs, const std::filesystem::path& data_dir) {
  Fd data;
  if (auto ec = fs.open(AT_FDCWD, data_dir.c_str(), O_RDONLY | O_DIRECTORY, 0, data)) throw map_io_error(ec);
  Fd blobs;
  if (auto ec = open_folder_at(fs, data.get(), std::string(kBlobsDirName).c_str(), blobs)) throw map_io_error(ec);
  return blobs;
}

// Writes the bytes (or the copy of `source`) to the staging file `tmp` in the open blob folder. A stale
// staging file is removed first, so that the new one is created afresh (O_EXCL) and a link planted in
// its place is dropped, never written through. Once created, the staging file is removed again when
// anything fails. The flush comes before the caller's rename so that a crash never leaves a registered
// file with missing content.
template <class Fill>
std::error_code write_staging_file(FileSystem& fs, int blobs, const std::string& tmp, Fill fill) {
  if (auto ec = fs.unlink(blobs, tmp.c_str()); ec && ec != std::errc::no_such_file_or_directory) return ec;
  Fd f;
  if (auto ec = fs.open(blobs, tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW, 0644, f)) return ec;
  std::error_code ec = fill(f.get());
  if (!ec) ec = fs.fsync(f.get());
  if (!ec && f.close() != 0) ec = last_system_error();
  if (ec) (void)fs.unlink(blobs, tmp.c_str());  // best effort: the failure reported is the write's
  return ec;
}

// The one step by which a blob's name takes new content, on every road (a store, a session's commit, an
// import's copy or move, a merge's copy, a checkpoint's snapshot): the put's record first, durable, when
// the put replaces a row of other content (blob_put_records.h), then the rename of `from` onto the name,
// then the flush of the folder that took it, so that the name is durable before a row names it.
// `renamed` says whether the rename was made: a failed flush leaves the file in place and is the answer.
// A record that cannot be written is thrown before anything is renamed.
std::error_code rename_recorded(FileSystem& fs, const std::filesystem::path& data_dir, int from_dir, const char* from,
                                int to_dir, const std::string& file_name, const BlobPut& put, bool& renamed) {
  renamed = false;
  if (put.replaced) record_blob_put(data_dir, file_name, *put.replaced, put.content, fs);
  FolderFlushes flushes(fs);
  if (std::error_code ec = flushes.rename(from_dir, from, to_dir, file_name.c_str())) return ec;
  renamed = true;
  return flushes.flush();
}

// Renames the staging file onto the blob's name through rename_recorded; a failed rename, or a record
// that cannot be written, removes the staging file.
std::error_code install_staging_file(FileSystem& fs, const std::filesystem::path& data_dir, int blobs,
                                     const std::string& tmp, const std::string& name, const BlobPut& put,
                                     bool& renamed) {
  std::error_code ec;
  try {
    ec = rename_recorded(fs, data_dir, blobs, tmp.c_str(), blobs, name, put, renamed);
  } catch (...) {
    (void)fs.unlink(blobs, tmp.c_str());
    throw;
  }
  if (ec && !renamed) (void)fs.unlink(blobs, tmp.c_str());
  return ec;
}

// The copy of copy_book_file_to_blobs from an open source, read from its start whatever its offset, into
// an open staging file, both sides through the seam; the number of bytes copied, or the error.
std::error_code copy_into(FileSystem& fs, int in, int out, std::uint64_t& copied) {
  copied = 0;
  const auto buf = std::make_unique_for_overwrite<std::uint8_t[]>(kCopyBufferSize);
  const std::span<std::uint8_t> room(buf.get(), kCopyBufferSize);
  for (;;) {
    std::size_t got = 0;
    if (auto ec = fs.pread(in, copied, room, got)) return ec;
    if (got == 0) break;
    if (auto ec = fs.write(out, room.first(got))) return ec;
    copied += got;
    if (got < room.size()) break;  // the end of the source
  }
  return {};
}

std::string_view checked_file_name(std::string_view key, const std::string& file_name) {
  if (!is_storable_blob_file_name(file_name)) throw invalid_managed_blob_path(key);
  return file_name;
}

// Every kWritebackStep bytes written to a staging file the disk is asked to start on them, so that it
// works while the rest is still being written and the flush only waits for the tail.
class Writeback {
 public:
  explicit Writeback(int fd) : fd_(fd) {}
  void wrote(std::uint64_t n) {
    written_ += n;
    if (written_ - started_ < kWritebackStep) return;
    // Only a hint: a failure here is found again by the flush.
    (void)::sync_file_range(fd_, static_cast<off_t>(started_), static_cast<off_t>(written_ - started_),
                            SYNC_FILE_RANGE_WRITE);
    started_ = written_;
  }

 private:
  int fd_;
  std::uint64_t written_ = 0;
  std::uint64_t started_ = 0;  // the bytes whose writeback has been started
};

// Writes the pieces in order into an open staging file.
std::error_code write_pieces(FileSystem& fs, int fd, std::span<const std::span<const std::uint8_t>> pieces) {
  Writeback writeback(fd);
  for (const auto piece : pieces) {
    for (std::size_t at = 0; at < piece.size();) {
      const std::size_t n = std::min<std::size_t>(piece.size() - at, kWritebackStep);
      if (auto ec = fs.write(fd, piece.subspan(at, n))) return ec;
      at += n;
      writeback.wrote(n);
    }
  }
  return {};
}

// Writes `size` bytes of `source`, from its offset 0 on, into an open staging file.
std::error_code write_file_content(FileSystem& fs, int fd, int source, std::uint64_t size) {
  Writeback writeback(fd);
  for (std::uint64_t at = 0; at < size;) {
    const std::uint64_t n = std::min<std::uint64_t>(size - at, kWritebackStep);
    if (auto ec = fs.write_from(fd, source, at, n)) return ec;
    at += n;
    writeback.wrote(n);
  }
  return {};
}

// Once the row a put registered is on disk, the record it wrote before its rename goes.
void release_recorded_put(sql::Connection& conn, const std::filesystem::path& data_dir, std::string_view file_name,
                          const BlobPut& put, FileSystem& fs) {
  if (put.replaced) release_blob_put_record(conn, data_dir, file_name, put.replaced->sha256, fs);
}

// A blob file a store has renamed into place.
struct InstalledBlobFile {
  std::string file_name;
  std::error_code flush;  // the failure of the blob folder's flush after the rename
  BlobPut put;            // what was recorded before the rename
};

// Steps 1 to 3 of a store: the blob folder, the staging file filled by `fill` (the open staging file ->
// the error of the write) and flushed, the rename onto the blob's name (install_staging_file, which
// records the put first); `new_blob` is asked for the new content's side of it once the staging file is
// written. A failed flush of the blob folder after the rename is answered with the name.
template <class Fill, class NewBlob>
InstalledBlobFile write_blob_file(FileSystem& fs, sql::Connection& conn, const std::filesystem::path& data_dir,
                                  std::string_view key, Fill fill, NewBlob new_blob) {
  const std::string file_name = percent_encode_blob_key(key);
  checked_file_name(key, file_name);
  keep_blobs_unsettled(data_dir, fs);
  create_private_directories(blob_dir(data_dir), fs);
  const Fd blobs = open_blob_folder(fs, data_dir);
  const std::string tmp = file_name + std::string(kStagingSuffix);
  if (auto ec = write_staging_file(fs, blobs.get(), tmp, fill)) throw map_io_error(ec);
  const BlobPut put = [&] {
    try {
      return blob_put_over(conn, data_dir, key, new_blob());
    } catch (...) {
      (void)fs.unlink(blobs.get(), tmp.c_str());
      throw;
    }
  }();
  bool renamed = false;
  const std::error_code ec = install_staging_file(fs, data_dir, blobs.get(), tmp, file_name, put, renamed);
  if (!renamed) throw map_io_error(ec);
  return {file_name, ec, put};
}

// Registers the blob a store has put in place; a failed flush of its folder is the answer once the row
// describes the file (the file is in place either way, and the put's record covers a crash). The put's
// record goes once the row is on disk; after a failed flush it stays for the next start, since the
// rename may not outlive a power cut that the row does.
BlobDigest register_installed(sql::Connection& conn, const std::filesystem::path& data_dir, std::string_view key,
                              std::optional<std::string_view> mime_type, std::uint64_t size, std::string_view sha256,
                              const InstalledBlobFile& installed, FileSystem& fs) {
  const auto byte_size = static_cast<std::int64_t>(size);
  if (installed.flush) {
    register_blob_object(conn, key, mime_type, byte_size, sha256, installed.file_name);
    throw map_io_error(installed.flush);
  }
  return register_put_blob(conn, data_dir, key, mime_type, byte_size, sha256, installed.file_name, installed.put, fs);
}

RecordedBlob recorded(std::string_view sha256, std::uint64_t size, std::optional<std::string_view> mime_type) {
  return {std::string(sha256), static_cast<std::int64_t>(size),
          mime_type ? std::optional<std::string>(*mime_type) : std::nullopt};
}

// The digest of a store's bytes, started before the write and read after it. From kConcurrentHashMinimum
// bytes on it is taken on a helper thread, so that hashing and writing overlap; below that (or when no
// thread can be started) it is taken when it is asked for.
class PendingDigest {
 public:
  explicit PendingDigest(std::span<const std::uint8_t> bytes) : bytes_(bytes) {
    if (bytes.size() < kConcurrentHashMinimum) return;
    try {
      helper_ = std::async(std::launch::async, [bytes] { return hex_lower(sha256(bytes)); });
    } catch (const std::system_error&) {
      // No thread to be had: hashed on this one.
    }
  }
  // Waits for the helper; the future's destructor does the same should the write have failed.
  std::string get() { return helper_.valid() ? helper_.get() : hex_lower(sha256(bytes_)); }

 private:
  std::span<const std::uint8_t> bytes_;
  std::future<std::string> helper_;
};

// The failure of a book file's copy or of its rename.
[[noreturn]] void throw_copy_failure(std::string_view source_name, std::error_code ec) {
  std::string message = fmt::format("Failed to copy selected book {}: {}", source_name, io_error_text(ec));
  // A full disk answers as every other write answers it; the copy's other failures stay "internal".
  if (ec == std::errc::no_space_on_device) throw CommandError::fs_no_space(std::move(message));
  throw internal_error(std::move(message));
}

}  // namespace

// Both forms of stage_book_file_copy: `open_error` is the failure of opening a source by its path,
// reported as the copy's once the key has been checked.
StagedBookFileCopy stage_book_file_copy_from(const std::filesystem::path& data_dir, std::string_view key, int source,
                                             std::string_view source_name, FileSystem& fs,
                                             std::error_code open_error) {
  refuse_unstorable_blob_key(key);
  StagedBookFileCopy staged;
  staged.data_dir_ = data_dir;
  staged.file_name_ = percent_encode_blob_key(key);
  checked_file_name(key, staged.file_name_);
  staged.source_name_ = source_name;
  staged.fs_ = &fs;
  keep_blobs_unsettled(data_dir, fs);
  create_private_directories(blob_dir(data_dir), fs);
  staged.blobs_ = open_blob_folder(fs, data_dir);
  const std::string tmp = staged.file_name_ + std::string(kStagingSuffix);
  if (const std::error_code ec = write_staging_file(fs, staged.blobs_.get(), tmp, [&](int fd) {
        return open_error ? open_error : copy_into(fs, source, fd, staged.bytes_copied_);
      })) {
    throw_copy_failure(source_name, ec);
  }
  staged.tmp_ = tmp;
  return staged;
}

namespace {

// The file a stored location names, found from D folder by folder without following a link: the folder
// that holds it (open) and its name there.
struct LocatedFile {
  Fd folder;
  std::string name;
};

// Walks the location's folders below D. A folder that does not exist gives nothing (there is no file);
// a folder that is a link, or not a folder, fails with the mapped ENOTDIR. The location keeps the managed
// path rule, so it has at least one component.
std::optional<LocatedFile> locate_managed_file(FileSystem& fs, const std::filesystem::path& data_dir,
                                               std::string_view location) {
  std::vector<std::string> parts = managed_location_names(location);
  Fd folder;
  if (auto ec = fs.open(AT_FDCWD, data_dir.c_str(), O_RDONLY | O_DIRECTORY, 0, folder)) throw map_io_error(ec);
  for (std::size_t i = 0; i + 1 < parts.size(); ++i) {
    Fd next;
    if (auto ec = open_folder_at(fs, folder.get(), parts[i].c_str(), next)) {
      if (ec == std::errc::no_such_file_or_directory) return std::nullopt;
      throw map_io_error(ec);
    }
    folder = std::move(next);
  }
  return LocatedFile{std::move(folder), std::move(parts.back())};
}

// A blob file must be a regular file: a link fails as O_NOFOLLOW makes it fail (ELOOP), a folder with
// EISDIR and any other kind of file with EINVAL.
void check_regular(const struct stat& info) {
  if (S_ISREG(info.st_mode)) return;
  if (S_ISLNK(info.st_mode)) throw map_io_error(error_of(ELOOP));
  throw map_io_error(error_of(S_ISDIR(info.st_mode) ? EISDIR : EINVAL));
}

// A located blob file opened for reading as the program opens the files it keeps (open_regular_file,
// core/files.h): a link refused, and anything that is not a regular file (opened without blocking, so that
// a FIFO in its place cannot hold the call). `info` gets what fstat found.
std::expected<Fd, RegularFileFailure> open_located(FileSystem& fs, const LocatedFile& file, struct stat* info) {
  const RegularFileOpen kept{.dir = file.folder.get(), .follow_links = false, .fs = &fs, .info = info};
  return qm::open_regular_file(file.name.c_str(), kept);
}

// open_located for a read: a failure fails as check_regular has it.
Fd open_regular_file(FileSystem& fs, const LocatedFile& file, struct stat& info) {
  std::expected<Fd, RegularFileFailure> f = open_located(fs, file, &info);
  if (f) return std::move(*f);
  if (f.error().system) throw map_io_error(*f.error().system);
  check_regular(info);  // what opened is not a regular file, so this throws
  std::unreachable();
}

// The stored location of a key's live row, checked against the managed path rule.
struct LiveRow {
  std::string storage_uri;
  std::optional<std::string> mime_type;
  std::optional<std::string> sha256;
};

std::optional<LiveRow> live_row(sql::Connection& conn, std::string_view key) {
  auto st = db::prepare_cached_statement(
      conn,
      "SELECT storage_uri, mime_type, sha256 FROM blob_objects "
      "WHERE key = ?1 AND deleted_at IS NULL AND storage_uri IS NOT NULL");
  std::optional<LiveRow> row = db::query_row_optional(*st, {key}, [](const db::Row& r) {
    return LiveRow{r.text(0), r.optional_text(1), r.optional_text(2)};
  });
  if (row && !is_managed_blob_location(row->storage_uri)) throw invalid_managed_blob_path(key);
  return row;
}

// resolve_blob_file, keeping the located file for the reads that follow.
struct Resolved {
  ResolvedBlob blob;
  LocatedFile file;
};

std::optional<Resolved> resolve_located(FileSystem& fs, sql::Connection& conn, const std::filesystem::path& data_dir,
                                        std::string_view key) {
  std::optional<LiveRow> row = live_row(conn, key);
  if (!row) return std::nullopt;
  std::optional<LocatedFile> file = locate_managed_file(fs, data_dir, row->storage_uri);
  if (!file) return std::nullopt;
  struct stat info {};
  if (::fstatat(file->folder.get(), file->name.c_str(), &info, AT_SYMLINK_NOFOLLOW) != 0) {
    if (errno == ENOENT) return std::nullopt;
    throw map_errno(errno);
  }
  check_regular(info);
  std::filesystem::path path = join_managed_location(data_dir, row->storage_uri);

  std::string digest;
  if (row->sha256 && !row->sha256->empty()) {
    digest = std::move(*row->sha256);
  } else {
    std::expected<Fd, RegularFileFailure> f = open_located(fs, *file, nullptr);
    if (!f) throw internal_error(fmt::format("Failed to open {}: {}", path.string(), f.error().reason));
    digest = hash_file_sha256(f->get(), fs).sha256;
    // Remembering the digest is a convenience of the read; behind a closed write gate the read still
    // answers and the next one stores it.
    if (!db::write_gate_closed(conn)) {
      auto update = db::prepare_statement(conn, "UPDATE blob_objects SET sha256 = ?1 WHERE key = ?2");
      db::execute(update, {digest, key});
    }
  }
  return Resolved{ResolvedBlob{std::move(path), std::move(row->mime_type), std::move(digest),
                               static_cast<std::uint64_t>(info.st_size)},
                  std::move(*file)};
}

// store_blob_bytes once the key has been admitted.
BlobDigest store_admitted_blob_bytes(sql::Connection& conn, const std::filesystem::path& data_dir,
                                     std::string_view key, std::optional<std::string_view> mime_type,
                                     std::span<const std::uint8_t> bytes, FileSystem& fs) {
  PendingDigest pending(bytes);
  const std::span<const std::uint8_t> whole[] = {bytes};
  std::string digest;
  const InstalledBlobFile installed = write_blob_file(
      fs, conn, data_dir, key, [&](int fd) { return write_pieces(fs, fd, whole); },
      [&] {
        digest = pending.get();
        return recorded(digest, bytes.size(), mime_type);
      });
  return register_installed(conn, data_dir, key, mime_type, bytes.size(), digest, installed, fs);
}

}  // namespace

BlobDigest store_blob_bytes(sql::Connection& conn, const std::filesystem::path& data_dir, std::string_view key,
                            std::optional<std::string_view> mime_type, std::span<const std::uint8_t> bytes,
                            FileSystem& fs) {
  db::check_write_gate(conn);
  admit_blob_key(conn, key);
  return store_admitted_blob_bytes(conn, data_dir, key, mime_type, bytes, fs);
}

BlobDigest store_legacy_blob_bytes(sql::Connection& conn, const std::filesystem::path& data_dir, std::string_view key,
                                   std::optional<std::string_view> mime_type, std::span<const std::uint8_t> bytes,
                                   FileSystem& fs) {
  db::check_write_gate(conn);
  if (const std::optional<std::string> other = query_blob_key_case_twin(conn, key)) {
    log::warn(db::kStorageBlobsTarget,
              "legacy blob key {} differs only in letter case from stored blob key {}; both are kept, remove one",
              key, *other);
  }
  return store_admitted_blob_bytes(conn, data_dir, key, mime_type, bytes, fs);
}

BlobDigest store_hashed_blob_pieces(sql::Connection& conn, const std::filesystem::path& data_dir, std::string_view key,
                                    std::optional<std::string_view> mime_type,
                                    std::span<const std::span<const std::uint8_t>> pieces, std::string_view sha256,
                                    FileSystem& fs) {
  db::check_write_gate(conn);
  admit_blob_key(conn, key);
  std::uint64_t size = 0;
  for (const auto piece : pieces) size += piece.size();
  const InstalledBlobFile installed = write_blob_file(
      fs, conn, data_dir, key, [&](int fd) { return write_pieces(fs, fd, pieces); },
      [&] { return recorded(sha256, size, mime_type); });
  return register_installed(conn, data_dir, key, mime_type, size, sha256, installed, fs);
}

BlobDigest store_hashed_blob_file(sql::Connection& conn, const std::filesystem::path& data_dir, std::string_view key,
                                  std::optional<std::string_view> mime_type, int source, std::uint64_t size,
                                  std::string_view sha256, FileSystem& fs) {
  db::check_write_gate(conn);
  admit_blob_key(conn, key);
  const InstalledBlobFile installed = write_blob_file(
      fs, conn, data_dir, key, [&](int fd) { return write_file_content(fs, fd, source, size); },
      [&] { return recorded(sha256, size, mime_type); });
  return register_installed(conn, data_dir, key, mime_type, size, sha256, installed, fs);
}

BlobDigest register_blob_object(sql::Connection& conn, std::string_view key, std::optional<std::string_view> mime_type,
                                std::int64_t byte_size, std::string_view sha256, std::string_view file_name) {
  if (!is_storable_blob_file_name(file_name)) throw invalid_managed_blob_path(key);
  const BlobKind kind = blob_kind_for_key(key);
  const std::string storage_uri = blob_storage_uri(file_name);

  struct Previous {
    std::optional<std::string> sha256;
    std::optional<std::string> push_state;
  };
  auto previous_st = db::prepare_cached_statement(
      conn,
      "SELECT bo.sha256, ss.push_state FROM blob_objects bo LEFT JOIN blob_sync_state ss ON ss.blob_key = bo.key "
      "WHERE bo.key = ?1 AND bo.deleted_at IS NULL");
  const std::optional<Previous> previous = db::query_row_optional(
      *previous_st, {key}, [](const db::Row& r) { return Previous{r.optional_text(0), r.optional_text(1)}; });

  // Same content again keeps a confirmed upload; anything else about the same content is open again.
  std::string_view push_state = "pending";
  if (previous && previous->sha256 && *previous->sha256 == sha256)
    push_state = previous->push_state == "synced" ? "synced" : "unverified";

  auto upsert = db::prepare_cached_statement(
      conn,
      "INSERT INTO blob_objects (key, kind, mime_type, byte_size, sha256, storage_uri, sync_required, created_at) "
      "VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, strftime('%Y-%m-%dT%H:%M:%fZ','now')) "
      "ON CONFLICT(key) DO UPDATE SET kind = excluded.kind, "
      "mime_type = COALESCE(excluded.mime_type, blob_objects.mime_type), byte_size = excluded.byte_size, "
      "sha256 = excluded.sha256, storage_uri = excluded.storage_uri, sync_required = excluded.sync_required, "
      "deleted_at = NULL");
  db::execute(*upsert, {key, kind.kind, mime_type, byte_size, sha256, storage_uri,
                             static_cast<std::int64_t>(kind.sync_required ? 1 : 0)});

  if (kind.sync_required) {
    auto push = db::prepare_cached_statement(
        conn,
        "INSERT INTO blob_sync_state (blob_key, push_state, updated_at) "
        "VALUES (?1, ?2, strftime('%Y-%m-%dT%H:%M:%fZ','now')) "
        "ON CONFLICT(blob_key) DO UPDATE SET push_state = excluded.push_state, "
        "pushed_at = CASE WHEN excluded.push_state = 'synced' THEN blob_sync_state.pushed_at ELSE NULL END, "
        "last_error = NULL, updated_at = excluded.updated_at");
    db::execute(*push, {key, push_state});
  }
  return {std::string(sha256), byte_size};
}

BlobPut blob_put_over(sql::Connection& conn, const std::filesystem::path& data_dir, std::string_view key,
                      RecordedBlob content) {
  auto st = db::prepare_cached_statement(conn, "SELECT sha256, byte_size, mime_type FROM blob_objects WHERE key = ?1");
  std::optional<RecordedBlob> row = db::query_row_optional(*st, {key}, [](const db::Row& r) {
    return RecordedBlob{r.optional_text(0).value_or(""), r.optional_integer(1).value_or(0), r.optional_text(2)};
  });
  if (row && row->sha256 == content.sha256) row.reset();
  // The record about to be written replaces the last put's of the name, whose release may still wait.
  if (row) keep_blob_put_record(conn, data_dir, percent_encode_blob_key(key));
  return {std::move(row), std::move(content)};
}

BlobDigest register_put_blob(sql::Connection& conn, const std::filesystem::path& data_dir, std::string_view key,
                             std::optional<std::string_view> mime_type, std::int64_t byte_size,
                             std::string_view sha256, std::string_view file_name, const BlobPut& put, FileSystem& fs) {
  BlobDigest digest = register_blob_object(conn, key, mime_type, byte_size, sha256, file_name);
  release_recorded_put(conn, data_dir, file_name, put, fs);
  return digest;
}

StagedBookFileCopy::~StagedBookFileCopy() {
  if (!tmp_.empty() && blobs_.get() >= 0) (void)fs_->unlink(blobs_.get(), tmp_.c_str());
}

StagedBookFileCopy stage_book_file_copy(const std::filesystem::path& data_dir, std::string_view key, int source,
                                        std::string_view source_name, FileSystem& fs) {
  return stage_book_file_copy_from(data_dir, key, source, source_name, fs, {});
}

CopiedBookFile install_book_file_copy(StagedBookFileCopy staged, const BlobPut& put) {
  FileSystem& fs = *staged.fs_;
  bool renamed = false;
  const std::string tmp = std::exchange(staged.tmp_, std::string());
  if (const std::error_code ec =
          install_staging_file(fs, staged.data_dir_, staged.blobs_.get(), tmp, staged.file_name_, put, renamed)) {
    // Renamed but not durable: the caller registers nothing, so nothing of the copy stays.
    if (renamed) (void)fs.unlink(staged.blobs_.get(), staged.file_name_.c_str());
    throw_copy_failure(staged.source_name_, ec);
  }
  return {staged.bytes_copied_, staged.file_name_};
}

CopiedBookFile copy_book_file_to_blobs(const std::filesystem::path& data_dir, std::string_view key, const BlobPut& put,
                                       const std::filesystem::path& source, FileSystem& fs) {
  Fd in;
  const std::error_code ec = fs.open(AT_FDCWD, source.c_str(), O_RDONLY, 0, in);
  return install_book_file_copy(stage_book_file_copy_from(data_dir, key, in.get(), source.string(), fs, ec), put);
}

std::optional<ResolvedBlob> resolve_blob_file(sql::Connection& conn, const std::filesystem::path& data_dir,
                                              std::string_view key, FileSystem& fs) {
  std::optional<Resolved> resolved = resolve_located(fs, conn, data_dir, key);
  if (!resolved) return std::nullopt;
  return std::move(resolved->blob);
}

std::optional<BlobInfo> resolve_blob_info(sql::Connection& conn, const std::filesystem::path& data_dir,
                                          std::string_view key) {
  const std::optional<ResolvedBlob> blob = resolve_blob_file(conn, data_dir, key);
  if (!blob) return std::nullopt;
  return blob->info();
}

std::vector<std::uint8_t> read_blob_bytes(sql::Connection& conn, const std::filesystem::path& data_dir,
                                          std::string_view key, FileSystem& fs) {
  const std::optional<Resolved> resolved = resolve_located(fs, conn, data_dir, key);
  if (!resolved) return {};
  struct stat info {};
  const Fd f = open_regular_file(fs, resolved->file, info);
  // The size the file system reports first; then on to the end, should the file have grown meanwhile.
  std::vector<std::uint8_t> out(static_cast<std::size_t>(info.st_size));
  std::size_t got = 0;
  if (auto ec = fs.pread(f.get(), 0, out, got)) throw map_io_error(ec);
  if (got < out.size()) {
    out.resize(got);
    return out;
  }
  std::uint8_t tail[65536];
  for (;;) {
    std::size_t more = 0;
    if (auto ec = fs.pread(f.get(), out.size(), tail, more)) throw map_io_error(ec);
    out.insert(out.end(), tail, tail + more);
    if (more < sizeof tail) break;
  }
  return out;
}

std::vector<std::uint8_t> read_blob_range(sql::Connection& conn, const std::filesystem::path& data_dir,
                                          std::string_view key, std::uint64_t offset, std::uint64_t length,
                                          FileSystem& fs) {
  const std::optional<Resolved> resolved = resolve_located(fs, conn, data_dir, key);
  if (!resolved) return {};
  const std::uint64_t size = resolved->blob.byte_size;
  if (offset >= size || length == 0) return {};
  const auto n = static_cast<std::size_t>(std::min(length, size - offset));
  struct stat info {};
  const Fd f = open_regular_file(fs, resolved->file, info);
  std::vector<std::uint8_t> out(n);
  std::size_t got = 0;
  if (auto ec = fs.pread(f.get(), offset, out, got)) throw map_io_error(ec);
  out.resize(got);
  return out;
}

namespace {

// The storage_uri of the key's row, live or not: absent without a row, an absent value without a file.
std::optional<std::optional<std::string>> stored_blob_location(sql::Connection& conn, std::string_view key) {
  auto select = db::prepare_cached_statement(conn, "SELECT storage_uri FROM blob_objects WHERE key = ?1");
  return db::query_row_optional(*select, {key}, [](const db::Row& r) { return r.optional_text(0); });
}

// The row is kept as deleted, without a file, and its push state goes.
void soft_delete_blob_row(sql::Connection& conn, std::string_view key) {
  auto soft_delete = db::prepare_cached_statement(
      conn,
      "UPDATE blob_objects SET deleted_at = strftime('%Y-%m-%dT%H:%M:%fZ','now'), storage_uri = NULL "
      "WHERE key = ?1");
  db::execute(*soft_delete, {key});
  auto drop_push = db::prepare_cached_statement(conn, "DELETE FROM blob_sync_state WHERE blob_key = ?1");
  db::execute(*drop_push, {key});
}

}  // namespace

namespace {

// Whether the folders of a stored location are there, as locate_managed_file finds them (a folder that
// is a link, or not a folder, fails with the mapped ENOTDIR): for a file of the blob folder itself, one
// open of that folder, since this runs on every delete.
bool managed_file_folder_exists(FileSystem& fs, const std::filesystem::path& data_dir, std::string_view location) {
  const std::vector<std::string> names = managed_location_names(location);
  if (names.size() != 2 || names[0] != kBlobsDirName) return locate_managed_file(fs, data_dir, location).has_value();
  Fd blobs;
  if (const std::error_code ec =
          fs.open(AT_FDCWD, blob_dir(data_dir).c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW, 0, blobs)) {
    if (ec == std::errc::no_such_file_or_directory) return false;
    throw map_io_error(ec == std::errc::too_many_symbolic_link_levels ? error_of(ENOTDIR) : ec);
  }
  return true;
}

// Whether the file at the stored `location` of the deleted `key` is named again: by the key's live row (a
// store of the key after its delete, or a rollback of the transaction that deleted it), by another live
// row when the location is not the key's own in the blob folder, by a live letter-case twin whose file it
// is (a file system that folds case), or by a store holding the key's claim, whose file may be landing
// there.
bool deleted_blob_file_named(sql::Connection& conn, const std::filesystem::path& data_dir, std::string_view key,
                             std::string_view location) {
  auto own = db::prepare_cached_statement(
      conn, "SELECT 1 FROM blob_objects WHERE key = ?1 AND deleted_at IS NULL AND storage_uri = ?2");
  if (db::query_row_optional(*own, {key, location}, [](const db::Row&) { return true; })) return true;
  if (location != blob_storage_uri(percent_encode_blob_key(key))) {
    auto other = db::prepare_cached_statement(
        conn, "SELECT 1 FROM blob_objects WHERE deleted_at IS NULL AND storage_uri = ?1 LIMIT 1");
    if (db::query_row_optional(*other, {location}, [](const db::Row&) { return true; })) return true;
  } else if (case_twin_holds_blob_file(conn, data_dir, key)) {
    return true;
  }
  if (!blob_file_name_claimed(conn, key)) return false;
  note_blob_files_left(data_dir);  // the store may yet fail before its file lands
  return true;
}

// The removal itself, once every commit before it is on disk: the name goes in the folder it is found in
// (a link there goes, its target stays). The key is deleted by now, so a failure is only logged.
void release_deleted_blob_file(sql::Connection& conn, const std::filesystem::path& data_dir,
                               const DeletedBlobFile& file, FileSystem& fs) {
  try {
    if (deleted_blob_file_named(conn, data_dir, file.key, file.location)) return;
    const std::optional<LocatedFile> located = locate_managed_file(fs, data_dir, file.location);
    if (!located) return;
    const std::error_code ec = fs.unlink(located->folder.get(), located->name.c_str());
    if (ec && ec != std::errc::no_such_file_or_directory) throw map_io_error(ec);
    note_blob_file_removed(data_dir);
  } catch (const CommandError& e) {
    note_blob_files_left(data_dir);
    log::warn(db::kStorageBlobsTarget, "deleted blob file {} left for a later start: {}", file.location, e.display());
  }
}

}  // namespace

void remove_deleted_blob_files(sql::Connection& conn, const std::filesystem::path& data_dir,
                               std::vector<DeletedBlobFile> files, FileSystem& fs) {
  // A few files per action, so that a scheduled turn of the waiting work (a slice of it) stays short.
  constexpr std::size_t kFilesPerAction = 16;
  for (std::size_t first = 0; first < files.size(); first += kFilesPerAction) {
    const auto from = files.begin() + static_cast<std::ptrdiff_t>(first);
    std::vector<DeletedBlobFile> some(std::make_move_iterator(from),
                                      std::make_move_iterator(from + static_cast<std::ptrdiff_t>(std::min(
                                                                         kFilesPerAction, files.size() - first))));
    conn.commits_on_disk().after_commits_on_disk(
        {},  // untagged: a removal once queued is never forgotten
        [data_dir, some = std::move(some), &fs, alive = fs.lifetime()](sql::Connection& c) {
          if (alive.expired()) {  // a file system gone since: the files wait for a later start
            note_blob_files_left(data_dir);
            return;
          }
          for (const DeletedBlobFile& file : some) release_deleted_blob_file(c, data_dir, file, fs);
        });
  }
}

void delete_blob_object(sql::Connection& conn, const std::filesystem::path& data_dir, std::string_view key,
                        FileSystem& fs) {
  db::check_write_gate(conn);
  const std::optional<std::optional<std::string>> location = stored_blob_location(conn, key);
  std::optional<std::string> file_location;
  if (location && *location) {
    if (!is_managed_blob_location(**location)) throw invalid_managed_blob_path(key);
    // Looked at now, so that a folder on the way that is a link fails the delete before anything changes.
    if (managed_file_folder_exists(fs, data_dir, **location)) file_location = **location;
  }
  if (file_location) keep_blobs_unsettled(data_dir, fs);
  // The row is marked before the file goes, in one transaction: a crash between leaves the key wholly
  // deleted with the file of a row marked deleted, which a start after it removes
  // (sweep_deleted_blob_files); the other order would leave a live row without its file.
  if (conn.in_transaction()) {
    soft_delete_blob_row(conn, key);  // the caller's transaction holds both statements
  } else {
    sql::in_deferred_transaction(conn, [&] { soft_delete_blob_row(conn, key); });
  }
  // The file goes only once the mark is on disk, by the database's own course: a removal made durable
  // first, by a later flush of the folder, would outlive a power cut that brings the row back live.
  if (file_location) remove_deleted_blob_files(conn, data_dir, {{std::string(key), std::move(*file_location)}}, fs);
}

std::optional<std::string> detach_blob_object(sql::Connection& conn, const std::filesystem::path& data_dir,
                                              std::string_view key, FileSystem& fs) {
  const std::optional<std::optional<std::string>> location = stored_blob_location(conn, key);
  std::optional<std::string> file_location;
  if (location && *location) {
    if (!is_managed_blob_location(**location)) throw invalid_managed_blob_path(key);
    file_location = **location;
    keep_blobs_unsettled(data_dir, fs);
  }
  soft_delete_blob_row(conn, key);
  return file_location;
}

void move_blob_file(const std::filesystem::path& data_dir, const std::filesystem::path& from, std::string_view key,
                    const BlobPut& put, FileSystem& fs) {
  const std::string file_name = percent_encode_blob_key(key);
  checked_file_name(key, file_name);
  keep_blobs_unsettled(data_dir, fs);
  const Fd blobs = open_blob_folder(fs, data_dir);
  bool renamed = false;
  if (auto ec = rename_recorded(fs, data_dir, AT_FDCWD, from.c_str(), blobs.get(), file_name, put, renamed))
    throw map_io_error(ec);
}

void remove_blob_file(const std::filesystem::path& path, FileSystem& fs) {
  const std::error_code ec = fs.unlink(AT_FDCWD, path.c_str());
  if (ec && ec != std::errc::no_such_file_or_directory) throw map_io_error(ec);
}

}  // namespace qm::blobs
