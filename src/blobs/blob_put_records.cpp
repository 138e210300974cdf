#include "blobs/blob_put_records.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>
#include <functional>
#include <sstream>
#include <vector>

#include <fmt/format.h>

#include "blobs/blob_key.h"
#include "blobs/blob_key_rule.h"
#include "blobs/blob_settled_mark.h"
#include "blobs/blob_store.h"
#include "blobs/deleted_blob_file_rule.h"
#include "blobs/file_sha256.h"
#include "core/command_error.h"
#include "core/files.h"
#include "core/log.h"
#include "core/sha256.h"
#include "core/sqlite_commits_on_disk.h"
#include "db/database.h"
#include "db/db.h"
#include "db/query.h"

namespace qm::blobs {

namespace {

// A record's name: the digest of the blob's file name, so that any file name fits.
std::string record_name(std::string_view file_name) { return sha256_hex(file_name); }

std::string side_line(const RecordedBlob& b) {
  return fmt::format("{} {} {}{}", b.sha256.empty() ? "-" : b.sha256, b.byte_size, b.mime_type ? "m" : "-",
                     b.mime_type.value_or(""));
}

std::optional<RecordedBlob> parse_side(const std::string& line) {
  std::istringstream in(line);
  std::string sha;
  std::int64_t size = 0;
  if (!(in >> sha >> size) || in.get() != ' ') return std::nullopt;
  std::string rest;
  std::getline(in, rest);
  if (rest.empty()) return std::nullopt;
  RecordedBlob b{sha == "-" ? std::string() : sha, size, std::nullopt};
  if (rest.front() == 'm') b.mime_type = rest.substr(1);
  return b;
}

struct PutRecord {
  std::string file_name;
  RecordedBlob old_blob;
  RecordedBlob new_blob;
};

std::optional<PutRecord> parse_record(const std::string& text) {
  std::istringstream in(text);
  std::string name, old_line, new_line;
  if (!std::getline(in, name) || !std::getline(in, old_line) || !std::getline(in, new_line)) return std::nullopt;
  auto old_blob = parse_side(old_line);
  auto new_blob = parse_side(new_line);
  if (!old_blob || !new_blob || name.empty()) return std::nullopt;
  return PutRecord{std::move(name), std::move(*old_blob), std::move(*new_blob)};
}

std::optional<std::string> live_digest(sql::Connection& conn, std::string_view key, std::string_view storage_uri) {
  auto st = db::prepare_cached_statement(
      conn, "SELECT sha256 FROM blob_objects WHERE key = ?1 AND deleted_at IS NULL AND storage_uri = ?2");
  auto row = db::query_row_optional(*st, {key, storage_uri}, [](const db::Row& r) { return r.optional_text(0); });
  if (!row) return std::nullopt;
  return row->value_or("");
}

// The digest of the key's row when it is marked deleted.
std::optional<std::string> deleted_digest(sql::Connection& conn, std::string_view key) {
  auto st = db::prepare_cached_statement(
      conn, "SELECT sha256 FROM blob_objects WHERE key = ?1 AND deleted_at IS NOT NULL AND sha256 IS NOT NULL");
  return db::query_row_optional(*st, {key}, [](const db::Row& r) { return r.text(0); });
}

// Settles one record; true when it is done with (the record may go once the log is on disk). A file the
// record proves the put's own, over a row that no put came to revive, is added to `unreached`.
bool settle_one(sql::Connection& conn, const std::filesystem::path& data_dir, const PutRecord& record,
                FileSystem& fs, std::size_t& registered, std::vector<std::filesystem::path>& unreached) {
  const std::string key = decode_blob_file_name(record.file_name);
  if (percent_encode_blob_key(key) != record.file_name) return true;  // names no key: nothing to settle
  const std::optional<std::string> row = live_digest(conn, key, blob_storage_uri(record.file_name));
  if (!row) {
    // No live row at the blob's place. When the key's row is the deleted one the put was written over, just
    // as the record found it, the put was cut before its row: the file holds its new content (or the
    // deleted one, cut before its rename) and no row will name it. Otherwise the key was deleted or moved
    // since, and whatever the file holds is not this put's to judge.
    if (record.old_blob.sha256.empty() || deleted_digest(conn, key) != record.old_blob.sha256) return true;
    const std::filesystem::path path = blob_file_path(data_dir, record.file_name);
    try {
      const std::string held = hash_file_sha256(path, fs).sha256;
      if (held == record.new_blob.sha256 || held == record.old_blob.sha256) unreached.push_back(path);
    } catch (const CommandError&) {
      // No file, or none that can be read: nothing to remove.
    }
    return true;
  }
  if (*row == record.new_blob.sha256) return true;
  FileSha256 held;
  try {
    held = hash_file_sha256(blob_file_path(data_dir, record.file_name), fs);
  } catch (const CommandError&) {
    return true;  // no file to serve: the row answers nothing either
  }
  for (const RecordedBlob* side : {&record.new_blob, &record.old_blob}) {
    if (side->sha256.empty() || held.sha256 != side->sha256 || *row == side->sha256) continue;
    register_blob_object(conn, key, side->mime_type, static_cast<std::int64_t>(held.bytes_read), held.sha256,
                         record.file_name);
    ++registered;
    log::warn(db::kStorageBlobsTarget, "blob {} settled after an interrupted write: its row now holds {}", key,
              held.sha256);
    break;
  }
  return true;
}

}  // namespace

bool database_log_on_disk(sql::Connection& conn) {
  // A checkpoint flushes the log before it copies it back, so a whole one leaves nothing in the log that
  // was not flushed. Inside a transaction nothing can be checkpointed that the transaction is to commit.
  try {
    return conn.commits_on_disk().checkpoint();
  } catch (const CommandError& e) {
    log::warn(db::kStorageBlobsTarget, "the database's log could not be checkpointed: {}", e.display());
    return false;
  }
}

void release_blob_put_record(sql::Connection& conn, const std::filesystem::path& data_dir, std::string_view file_name,
                             FileSystem& fs) {
  const std::filesystem::path path = data_dir / kBlobPutsDirName / record_name(file_name);
  conn.commits_on_disk().after_commits_on_disk(path.string(), [path, &fs, alive = fs.lifetime()](sql::Connection&) {
    // A record left in place is only read again by the next start, which finds its row settled.
    if (!alive.expired()) (void)fs.unlink(AT_FDCWD, path.c_str());
  });
}

void keep_blob_put_record(sql::Connection& conn, const std::filesystem::path& data_dir, std::string_view file_name) {
  if (sql::CommitsOnDisk* commits = conn.tracked_commits())
    commits->forget((data_dir / kBlobPutsDirName / record_name(file_name)).string());
}

void record_blob_put(const std::filesystem::path& data_dir, std::string_view file_name, const RecordedBlob& old_blob,
                     const RecordedBlob& new_blob, FileSystem& fs) {
  const std::filesystem::path dir = data_dir / kBlobPutsDirName;
  create_private_directories(dir, fs);
  const std::string text = fmt::format("{}\n{}\n{}\n", file_name, side_line(old_blob), side_line(new_blob));
  write_file_atomic(dir / record_name(file_name), text,
                    AtomicWriteOptions{static_cast<std::filesystem::perms>(0600), true, &fs});
}

std::size_t settle_blob_puts(sql::Connection& conn, const std::filesystem::path& data_dir, FileSystem& fs) {
  const std::filesystem::path dir = data_dir / kBlobPutsDirName;
  std::error_code ec;
  std::vector<std::filesystem::path> done;
  std::vector<std::filesystem::path> unreached;
  std::size_t registered = 0;
  for (std::filesystem::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    const std::filesystem::path path = it->path();
    // A write of a record that never took its name.
    if (path.filename().string().starts_with('.')) {
      done.push_back(path);
      continue;
    }
    try {
      const std::optional<PutRecord> record = parse_record(read_file(path));
      if (!record || settle_one(conn, data_dir, *record, fs, registered, unreached)) done.push_back(path);
    } catch (const CommandError& e) {
      log::warn(db::kStorageBlobsTarget, "interrupted blob write {} not settled: {}", path.filename().string(),
                e.display());
    }
  }
  if (ec && ec != std::errc::no_such_file_or_directory) {
    log::warn(db::kStorageBlobsTarget, "interrupted blob writes not settled: {}", io_error_text(ec));
  }
  // The records, and the files of the puts they prove cut, wait for a start whose checkpoint completes:
  // the rows read may be the last run's log, not yet on disk.
  if (done.empty() || !database_log_on_disk(conn)) return registered;
  for (const std::filesystem::path& path : unreached) {
    if (const std::error_code gone = fs.unlink(AT_FDCWD, path.c_str());
        gone && gone != std::errc::no_such_file_or_directory) {
      note_blob_files_left(data_dir);
      log::warn(db::kStorageBlobsTarget, "blob file {} of an interrupted write not removed: {}",
                path.filename().string(), io_error_text(gone));
    } else {
      note_blob_file_removed(data_dir);
    }
  }
  for (const std::filesystem::path& path : done) (void)fs.unlink(AT_FDCWD, path.c_str());
  return registered;
}

namespace {

// A deleted row whose key's file is still in the blob folder and holds, by size and digest, the very
// bytes the row described when it was deleted.
struct ProvenDeletedFile {
  std::string key;
  std::string sha256;
  std::filesystem::path path;
  struct stat seen {};  // the file when it was hashed
};

// The deleted rows that keep a digest, a page at a time in key order.
constexpr std::int64_t kDeletedRowPage = 512;

std::vector<DeletedBlobRow> deleted_rows_after(sql::Connection& conn, const std::optional<std::string>& after) {
  auto st = db::prepare_cached_statement(
      conn, "SELECT " + std::string(kDeletedBlobRowColumns) +
                " FROM blob_objects WHERE deleted_at IS NOT NULL AND storage_uri IS NULL "
                "AND sha256 IS NOT NULL AND (?1 IS NULL OR key > ?1) ORDER BY key LIMIT ?2");
  return db::query_rows(*st, {after, kDeletedRowPage}, read_deleted_blob_row);
}

bool same_file(const struct stat& a, const struct stat& b) {
  return a.st_dev == b.st_dev && a.st_ino == b.st_ino && a.st_size == b.st_size &&
         a.st_mtim.tv_sec == b.st_mtim.tv_sec && a.st_mtim.tv_nsec == b.st_mtim.tv_nsec;
}

// The sweep: how many files it removed, and whether it left none of those it proved the deleted rows'.
struct DeletedFileSweep {
  std::size_t removed = 0;
  bool whole = true;
};

DeletedFileSweep sweep_deleted_files(const std::function<void(const std::function<void(sql::Connection&)>&)>& with,
                                     const std::filesystem::path& data_dir, FileSystem& fs) {
  // The rows are read with the connection held, a page at a time; the files are looked at and hashed
  // without it.
  std::vector<ProvenDeletedFile> proven;
  std::optional<std::string> after;
  for (;;) {
    std::vector<DeletedBlobRow> page;
    with([&](sql::Connection& conn) { page = deleted_rows_after(conn, after); });
    for (const DeletedBlobRow& row : page) {
      const std::string name = percent_encode_blob_key(row.key);
      if (!is_storable_blob_file_name(name)) continue;
      ProvenDeletedFile file{row.key, row.sha256, blob_file_path(data_dir, name)};
      if (left_for_deleted_row(row, file.path, file.seen, fs)) proven.push_back(std::move(file));
    }
    if (page.size() < static_cast<std::size_t>(kDeletedRowPage)) break;
    after = page.back().key;
  }
  DeletedFileSweep sweep;
  // The removals go a batch per hold of the connection, so that a command waits for one batch at most. The
  // first makes the rows read stand on disk; the later ones need no checkpoint of their own, since each
  // file is checked again as it goes: a put since would have placed another file, and a row named again
  // or deleted anew would not be as read.
  constexpr std::size_t kFilesPerHold = 16;
  bool rows_on_disk = false;
  bool held_back = false;
  for (std::size_t first = 0; first < proven.size() && !held_back; first += kFilesPerHold) {
    with([&](sql::Connection& conn) {
      // The rows read may be the previous run's log, still only in the page cache after a crash: a
      // removal made durable before them would outlive a power cut that brings a row naming the file back.
      if (!rows_on_disk && !database_log_on_disk(conn)) {
        log::info(db::kStorageBlobsTarget, "{} deleted blob files left for a later start", proven.size());
        sweep.whole = false;
        held_back = true;
        return;
      }
      rows_on_disk = true;
      for (std::size_t i = first; i < std::min(proven.size(), first + kFilesPerHold); ++i) {
        const ProvenDeletedFile& file = proven[i];
        // Still deleted as it was, unclaimed, no live twin's, and the very file that was hashed: nothing has
        // named it since.
        struct stat now {};
        if (deleted_digest(conn, file.key) != file.sha256 || blob_file_name_claimed(conn, file.key) ||
            case_twin_holds_blob_file(conn, data_dir, file.key) || ::lstat(file.path.c_str(), &now) != 0 ||
            !same_file(now, file.seen)) {
          continue;
        }
        if (const std::error_code gone = fs.unlink(AT_FDCWD, file.path.c_str());
            gone && gone != std::errc::no_such_file_or_directory) {
          log::warn(db::kStorageBlobsTarget, "deleted blob file {} not removed: {}", file.path.filename().string(),
                    io_error_text(gone));
          sweep.whole = false;
          continue;
        }
        note_blob_file_removed(data_dir);
        ++sweep.removed;
      }
    });
  }
  return sweep;
}

}  // namespace

std::size_t remove_unregistered_blob_files(sql::Connection& conn, const std::filesystem::path& data_dir,
                                           FileSystem& fs) {
  return sweep_deleted_files([&](const std::function<void(sql::Connection&)>& f) { f(conn); }, data_dir, fs).removed;
}

bool sweep_deleted_blob_files(db::Db& db, const std::filesystem::path& data_dir, FileSystem& fs) {
  return sweep_deleted_files([&](const std::function<void(sql::Connection&)>& f) { db.with(f); }, data_dir, fs).whole;
}

}  // namespace qm::blobs
