#include "blobs/blob_store.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <future>
#include <memory>
#include <system_error>

#include <fmt/format.h>

#include "blobs/blob_key.h"
#include "blobs/file_sha256.h"
#include "core/files.h"
#include "core/hex.h"
#include "core/sha256.h"
#include "core/unique_fd.h"
#include "db/data_dir.h"
#include "db/query.h"

namespace qm::blobs {

namespace {

constexpr std::size_t kCopyBufferSize = 1'048'576;
// How much is written before the disk is asked to start on it.
constexpr std::size_t kWritebackStep = std::size_t{8} << 20;
// From this size on a store hashes on a helper thread while it writes.
constexpr std::size_t kConcurrentHashMinimum = std::size_t{4} << 20;

using Fd = UniqueFd;

// The errno of a failed system call, as the error code every file failure here is reported with.
std::error_code last_error() { return {errno, std::system_category()}; }

// Creates the staging file (truncating an old one), writes the pieces in order, flushes and closes it.
// The flush comes before the rename so that a crash never leaves a registered file with missing
// content. Every kWritebackStep bytes the disk is asked to start writing what has been written so far,
// so that it works while the rest is still being written and the flush only waits for the tail.
std::error_code write_staging_file(const std::filesystem::path& tmp,
                                   std::span<const std::span<const std::uint8_t>> pieces) {
  Fd f(::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644));
  if (f.get() < 0) return last_error();
  std::uint64_t written = 0;
  std::uint64_t started = 0;  // the bytes whose writeback has been started
  for (const auto piece : pieces) {
    for (std::size_t at = 0; at < piece.size();) {
      const std::size_t n = std::min<std::size_t>(piece.size() - at, kWritebackStep);
      if (auto ec = write_all(f.get(), piece.subspan(at, n))) return ec;
      at += n;
      written += n;
      if (written - started >= kWritebackStep) {
        // Only a hint: a failure here is found again by the flush.
        (void)::sync_file_range(f.get(), static_cast<off_t>(started), static_cast<off_t>(written - started),
                                SYNC_FILE_RANGE_WRITE);
        started = written;
      }
    }
  }
  if (::fdatasync(f.get()) != 0) return last_error();
  if (f.close() != 0) return last_error();
  return {};
}

// The copy of copy_book_file_to_blobs; the number of bytes copied, or the error.
std::error_code copy_to_staging(const std::filesystem::path& source, const std::filesystem::path& tmp,
                                std::uint64_t& copied) {
  copied = 0;
  Fd in(::open(source.c_str(), O_RDONLY | O_CLOEXEC));
  if (in.get() < 0) return last_error();
  Fd out(::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644));
  if (out.get() < 0) return last_error();
  const auto buf = std::make_unique_for_overwrite<std::uint8_t[]>(kCopyBufferSize);
  for (;;) {
    const ssize_t n = ::read(in.get(), buf.get(), kCopyBufferSize);
    if (n < 0) {
      if (errno == EINTR) continue;
      return last_error();
    }
    if (n == 0) break;
    if (auto ec = write_all(out.get(), std::span(buf.get(), static_cast<std::size_t>(n)))) return ec;
    copied += static_cast<std::uint64_t>(n);
  }
  if (::fdatasync(out.get()) != 0) return last_error();
  if (out.close() != 0) return last_error();
  return {};
}

std::error_code rename_file(const std::filesystem::path& from, const std::filesystem::path& to) {
  if (::rename(from.c_str(), to.c_str()) != 0) return last_error();
  return {};
}

// The file name of a key that may be stored, or the invalid-path failure before anything is touched.
std::string storable_file_name(std::string_view key) {
  std::string file_name = percent_encode_blob_key(key);
  if (!is_storable_blob_file_name(file_name)) throw invalid_managed_blob_path(key);
  return file_name;
}

// Steps 1 to 3 of a store: the blob folder, the flushed staging file, the rename onto the final name.
void write_blob_file(const std::filesystem::path& data_dir, std::string_view file_name,
                     std::span<const std::span<const std::uint8_t>> pieces) {
  storage::create_data_dir(blob_dir(data_dir));
  if (auto ec = write_staging_file(blob_staging_path(data_dir, file_name), pieces)) throw map_io_error(ec);
  if (auto ec = rename_file(blob_staging_path(data_dir, file_name), blob_file_path(data_dir, file_name)))
    throw map_io_error(ec);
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

// The stored location of a blob's file: checked against the managed path rule and joined to D.
std::filesystem::path managed_path(const std::filesystem::path& data_dir, std::string_view key,
                                   std::string_view location) {
  if (!is_managed_blob_location(location)) throw invalid_managed_blob_path(key);
  return join_managed_location(data_dir, location);
}

}  // namespace

BlobDigest store_blob_bytes(sql::Connection& conn, const std::filesystem::path& data_dir, std::string_view key,
                            std::optional<std::string_view> mime_type, std::span<const std::uint8_t> bytes) {
  const std::string file_name = storable_file_name(key);
  PendingDigest digest(bytes);
  const std::span<const std::uint8_t> whole[] = {bytes};
  write_blob_file(data_dir, file_name, whole);
  return register_blob_object(conn, key, mime_type, static_cast<std::int64_t>(bytes.size()), digest.get(), file_name);
}

BlobDigest store_hashed_blob_pieces(sql::Connection& conn, const std::filesystem::path& data_dir, std::string_view key,
                                    std::optional<std::string_view> mime_type,
                                    std::span<const std::span<const std::uint8_t>> pieces, std::string_view sha256) {
  const std::string file_name = storable_file_name(key);
  write_blob_file(data_dir, file_name, pieces);
  std::uint64_t size = 0;
  for (const auto piece : pieces) size += piece.size();
  return register_blob_object(conn, key, mime_type, static_cast<std::int64_t>(size), sha256, file_name);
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
  auto previous_st = storage::prepare_cached_statement(
      conn,
      "SELECT bo.sha256, ss.push_state FROM blob_objects bo LEFT JOIN blob_sync_state ss ON ss.blob_key = bo.key "
      "WHERE bo.key = ?1 AND bo.deleted_at IS NULL");
  const std::optional<Previous> previous = storage::query_row_optional(
      *previous_st, {key}, [](const storage::Row& r) { return Previous{r.optional_text(0), r.optional_text(1)}; });

  // Same content again keeps a confirmed upload; anything else about the same content is open again.
  std::string_view push_state = "pending";
  if (previous && previous->sha256 && *previous->sha256 == sha256)
    push_state = previous->push_state == "synced" ? "synced" : "unverified";

  auto upsert = storage::prepare_cached_statement(
      conn,
      "INSERT INTO blob_objects (key, kind, mime_type, byte_size, sha256, storage_uri, sync_required, created_at) "
      "VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, strftime('%Y-%m-%dT%H:%M:%fZ','now')) "
      "ON CONFLICT(key) DO UPDATE SET kind = excluded.kind, "
      "mime_type = COALESCE(excluded.mime_type, blob_objects.mime_type), byte_size = excluded.byte_size, "
      "sha256 = excluded.sha256, storage_uri = excluded.storage_uri, sync_required = excluded.sync_required, "
      "deleted_at = NULL");
  storage::execute(*upsert, {key, kind.kind, mime_type, byte_size, sha256, storage_uri,
                             static_cast<std::int64_t>(kind.sync_required ? 1 : 0)});

  if (kind.sync_required) {
    auto push = storage::prepare_cached_statement(
        conn,
        "INSERT INTO blob_sync_state (blob_key, push_state, updated_at) "
        "VALUES (?1, ?2, strftime('%Y-%m-%dT%H:%M:%fZ','now')) "
        "ON CONFLICT(blob_key) DO UPDATE SET push_state = excluded.push_state, "
        "pushed_at = CASE WHEN excluded.push_state = 'synced' THEN blob_sync_state.pushed_at ELSE NULL END, "
        "last_error = NULL, updated_at = excluded.updated_at");
    storage::execute(*push, {key, push_state});
  }
  return {std::string(sha256), byte_size};
}

CopiedBookFile copy_book_file_to_blobs(const std::filesystem::path& data_dir, std::string_view key,
                                       const std::filesystem::path& source) {
  const std::string file_name = storable_file_name(key);
  storage::create_data_dir(blob_dir(data_dir));
  const std::filesystem::path tmp = blob_staging_path(data_dir, file_name);
  std::uint64_t copied = 0;
  std::error_code ec = copy_to_staging(source, tmp, copied);
  if (!ec) ec = rename_file(tmp, blob_file_path(data_dir, file_name));
  if (ec) {
    ::unlink(tmp.c_str());  // best effort: the failure reported is the copy's
    throw internal_error(fmt::format("Failed to copy selected book {}: {}", source.string(), io_error_text(ec)));
  }
  return {copied, file_name};
}

std::optional<ResolvedBlob> resolve_blob_file(sql::Connection& conn, const std::filesystem::path& data_dir,
                                              std::string_view key) {
  struct Stored {
    std::string storage_uri;
    std::optional<std::string> mime_type;
    std::optional<std::string> sha256;
  };
  auto st = storage::prepare_cached_statement(
      conn,
      "SELECT storage_uri, mime_type, sha256 FROM blob_objects "
      "WHERE key = ?1 AND deleted_at IS NULL AND storage_uri IS NOT NULL");
  std::optional<Stored> row = storage::query_row_optional(*st, {key}, [](const storage::Row& r) {
    return Stored{r.text(0), r.optional_text(1), r.optional_text(2)};
  });
  if (!row) return std::nullopt;

  std::filesystem::path path = managed_path(data_dir, key, row->storage_uri);
  struct stat info {};
  if (::stat(path.c_str(), &info) != 0) {
    if (errno == ENOENT) return std::nullopt;
    throw map_errno(errno);
  }

  std::string digest;
  if (row->sha256 && !row->sha256->empty()) {
    digest = std::move(*row->sha256);
  } else {
    digest = hash_file_sha256(path).sha256;
    auto update = storage::prepare_statement(conn, "UPDATE blob_objects SET sha256 = ?1 WHERE key = ?2");
    storage::execute(update, {digest, key});
  }
  return ResolvedBlob{std::move(path), std::move(row->mime_type), std::move(digest),
                      static_cast<std::uint64_t>(info.st_size)};
}

std::vector<std::uint8_t> read_blob_bytes(sql::Connection& conn, const std::filesystem::path& data_dir,
                                          std::string_view key) {
  const std::optional<ResolvedBlob> blob = resolve_blob_file(conn, data_dir, key);
  if (!blob) return {};
  Fd f(::open(blob->path.c_str(), O_RDONLY | O_CLOEXEC));
  if (f.get() < 0) throw map_errno(errno);
  struct stat info {};
  if (::fstat(f.get(), &info) != 0) throw map_errno(errno);
  // The size the file system reports first; then on to the end, should the file have grown meanwhile.
  std::vector<std::uint8_t> out(static_cast<std::size_t>(info.st_size));
  std::size_t got = 0;
  if (auto ec = pread_full(f.get(), 0, out, got)) throw map_io_error(ec);
  if (got < out.size()) {
    out.resize(got);
    return out;
  }
  std::uint8_t tail[65536];
  for (;;) {
    std::size_t more = 0;
    if (auto ec = pread_full(f.get(), out.size(), tail, more)) throw map_io_error(ec);
    out.insert(out.end(), tail, tail + more);
    if (more < sizeof tail) break;
  }
  return out;
}

std::vector<std::uint8_t> read_blob_range(sql::Connection& conn, const std::filesystem::path& data_dir,
                                          std::string_view key, std::uint64_t offset, std::uint64_t length) {
  const std::optional<ResolvedBlob> blob = resolve_blob_file(conn, data_dir, key);
  if (!blob) return {};
  const std::uint64_t size = blob->byte_size;
  if (offset >= size || length == 0) return {};
  const auto n = static_cast<std::size_t>(std::min(length, size - offset));
  Fd f(::open(blob->path.c_str(), O_RDONLY | O_CLOEXEC));
  if (f.get() < 0) throw map_errno(errno);
  std::vector<std::uint8_t> out(n);
  std::size_t got = 0;
  if (auto ec = pread_full(f.get(), offset, out, got)) throw map_io_error(ec);
  out.resize(got);
  return out;
}

void delete_blob_object(sql::Connection& conn, const std::filesystem::path& data_dir, std::string_view key) {
  auto select = storage::prepare_cached_statement(conn, "SELECT storage_uri FROM blob_objects WHERE key = ?1");
  const std::optional<std::optional<std::string>> location =
      storage::query_row_optional(*select, {key}, [](const storage::Row& r) { return r.optional_text(0); });
  if (location && *location) {
    const std::filesystem::path path = managed_path(data_dir, key, **location);
    if (::unlink(path.c_str()) != 0 && errno != ENOENT) throw map_errno(errno);
  }
  auto soft_delete = storage::prepare_cached_statement(
      conn,
      "UPDATE blob_objects SET deleted_at = strftime('%Y-%m-%dT%H:%M:%fZ','now'), storage_uri = NULL "
      "WHERE key = ?1");
  storage::execute(*soft_delete, {key});
  auto drop_push = storage::prepare_cached_statement(conn, "DELETE FROM blob_sync_state WHERE blob_key = ?1");
  storage::execute(*drop_push, {key});
}

std::optional<std::filesystem::path> detach_blob_object(sql::Connection& conn, const std::filesystem::path& data_dir,
                                                        std::string_view key) {
  auto select = storage::prepare_cached_statement(conn, "SELECT storage_uri FROM blob_objects WHERE key = ?1");
  const std::optional<std::optional<std::string>> location =
      storage::query_row_optional(*select, {key}, [](const storage::Row& r) { return r.optional_text(0); });
  std::optional<std::filesystem::path> path;
  if (location && *location) path = managed_path(data_dir, key, **location);
  auto soft_delete = storage::prepare_cached_statement(
      conn,
      "UPDATE blob_objects SET deleted_at = strftime('%Y-%m-%dT%H:%M:%fZ','now'), storage_uri = NULL "
      "WHERE key = ?1");
  storage::execute(*soft_delete, {key});
  auto drop_push = storage::prepare_cached_statement(conn, "DELETE FROM blob_sync_state WHERE blob_key = ?1");
  storage::execute(*drop_push, {key});
  return path;
}

void remove_blob_file(const std::filesystem::path& path) {
  if (::unlink(path.c_str()) != 0 && errno != ENOENT) throw map_errno(errno);
}

}  // namespace qm::blobs
