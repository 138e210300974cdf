#include "blobs/blob_put_records.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>
#include <set>
#include <sstream>
#include <vector>

#include <fmt/format.h>

#include "blobs/blob_key.h"
#include "blobs/blob_store.h"
#include "blobs/file_sha256.h"
#include "core/command_error.h"
#include "core/files.h"
#include "core/log.h"
#include "core/sha256.h"
#include "db/database.h"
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

// Settles one record; true when it is done with (the record may go once the log is on disk).
bool settle_one(sql::Connection& conn, const std::filesystem::path& data_dir, const PutRecord& record,
                FileSystem& fs, std::size_t& registered) {
  const std::string key = decode_blob_file_name(record.file_name);
  if (percent_encode_blob_key(key) != record.file_name) return true;  // names no key: nothing to settle
  const std::optional<std::string> row = live_digest(conn, key, blob_storage_uri(record.file_name));
  // No live row at the blob's place: the key was deleted or moved since; nothing of this put can show.
  if (!row || *row == record.new_blob.sha256) return true;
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
  if (conn.in_transaction()) return false;
  try {
    auto st = db::prepare_statement(conn, "PRAGMA wal_checkpoint(PASSIVE)");
    return db::query_row(st, {}, [](const db::Row& r) { return r.integer(0) == 0 && r.integer(1) == r.integer(2); });
  } catch (const CommandError& e) {
    log::warn(db::kStorageBlobsTarget, "the database's log could not be checkpointed: {}", e.display());
    return false;
  }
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
      if (!record || settle_one(conn, data_dir, *record, fs, registered)) done.push_back(path);
    } catch (const CommandError& e) {
      log::warn(db::kStorageBlobsTarget, "interrupted blob write {} not settled: {}", path.filename().string(),
                e.display());
    }
  }
  if (ec && ec != std::errc::no_such_file_or_directory) {
    log::warn(db::kStorageBlobsTarget, "interrupted blob writes not settled: {}", io_error_text(ec));
  }
  // The records wait for a start whose checkpoint completes.
  if (done.empty() || !database_log_on_disk(conn)) return registered;
  for (const std::filesystem::path& path : done) (void)fs.unlink(AT_FDCWD, path.c_str());
  return registered;
}

std::size_t remove_unregistered_blob_files(sql::Connection& conn, const std::filesystem::path& data_dir,
                                           FileSystem& fs) {
  std::set<std::string> named;
  auto st = db::prepare_statement(
      conn, "SELECT storage_uri FROM blob_objects WHERE deleted_at IS NULL AND storage_uri IS NOT NULL");
  for (const std::string& location : db::query_rows(st, {}, [](const db::Row& r) { return r.text(0); })) {
    const std::vector<std::string> names = managed_location_names(location);
    if (names.size() == 2 && names[0] == kBlobsDirName) named.insert(names[1]);
  }
  std::vector<std::filesystem::path> unnamed;
  std::error_code ec;
  for (std::filesystem::directory_iterator it(blob_dir(data_dir), ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    if (!is_storable_blob_file_name(name) || named.contains(name)) continue;
    if (percent_encode_blob_key(decode_blob_file_name(name)) != name) continue;
    struct stat info {};
    if (::lstat(it->path().c_str(), &info) != 0 || !S_ISREG(info.st_mode)) continue;
    unnamed.push_back(it->path());
  }
  if (ec && ec != std::errc::no_such_file_or_directory) {
    log::warn(db::kStorageBlobsTarget, "unregistered blob files not swept: {}", io_error_text(ec));
  }
  // The rows read may be the previous run's log, still only in the page cache after a crash: a removal
  // made durable before them would outlive a power cut that brings a row naming the file back.
  if (unnamed.empty() || !database_log_on_disk(conn)) return 0;
  std::size_t removed = 0;
  for (const std::filesystem::path& path : unnamed) {
    if (const std::error_code gone = fs.unlink(AT_FDCWD, path.c_str());
        gone && gone != std::errc::no_such_file_or_directory) {
      log::warn(db::kStorageBlobsTarget, "unregistered blob file {} not removed: {}", path.filename().string(),
                io_error_text(gone));
      continue;
    }
    ++removed;
  }
  return removed;
}

}  // namespace qm::blobs
