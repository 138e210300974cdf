#include "blobs/blob_put_records.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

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
#include "core/base64.h"
#include "core/command_error.h"
#include "core/directory_listing.h"
#include "core/files.h"
#include "core/hex.h"
#include "core/log.h"
#include "core/sha256.h"
#include "core/sqlite_commits_on_disk.h"
#include "core/unique_fd.h"
#include "core/utf8.h"
#include "db/database.h"
#include "db/db.h"
#include "db/query.h"
#include "json/decode.h"
#include "json/encode.h"

namespace qm::blobs {

namespace {

// A record's name: the digest of the blob's file name, so that any file name fits.
std::string record_name(std::string_view file_name) { return sha256_hex(file_name); }

// The record as it is written: one JSON object whose texts hold their bytes in Base64, so that every
// field comes back whatever its bytes (line feeds, NUL, bytes that are not UTF-8).
struct SideText {
  std::string sha256;
  std::int64_t byte_size = 0;
  std::optional<std::string> mime_type;
};

constexpr auto describe_record(json::RecordTag<SideText>) {
  using namespace qm::json;
  return record<SideText>("BlobPutSide", Unknown::refuse, member("sha256", &SideText::sha256),
                          member("byteSize", &SideText::byte_size), member("mimeType", &SideText::mime_type));
}

struct RecordText {
  std::string file_name;
  SideText old_blob;
  SideText new_blob;
};

constexpr auto describe_record(json::RecordTag<RecordText>) {
  using namespace qm::json;
  return record<RecordText>("BlobPutRecord", Unknown::refuse, member("fileName", &RecordText::file_name),
                            member("old", &RecordText::old_blob), member("new", &RecordText::new_blob));
}

std::string base64_text(std::string_view bytes) {
  return base64_encode(as_bytes(bytes));
}

std::optional<std::string> text_of_base64(std::string_view encoded) {
  const std::optional<std::vector<std::uint8_t>> bytes = base64_decode(encoded);
  if (!bytes) return std::nullopt;
  return std::string(bytes->begin(), bytes->end());
}

// A digest is 64 hexadecimal digits; a row's text longer than that names no file's content, so it is
// recorded as no digest (a side the start never registers), which keeps the record within its bound too.
constexpr std::size_t kMaxRecordedDigestBytes = 64;

SideText side_text(const RecordedBlob& b) {
  SideText side{b.sha256.size() <= kMaxRecordedDigestBytes ? base64_text(b.sha256) : std::string(), b.byte_size,
                std::nullopt};
  if (b.mime_type && b.mime_type->size() <= kMaxRecordedMimeBytes) side.mime_type = base64_text(*b.mime_type);
  return side;
}

std::optional<RecordedBlob> parse_side(const SideText& side) {
  RecordedBlob b{std::string(), side.byte_size, std::nullopt};
  std::optional<std::string> sha = text_of_base64(side.sha256);
  if (!sha) return std::nullopt;
  b.sha256 = std::move(*sha);
  if (side.mime_type) {
    b.mime_type = text_of_base64(*side.mime_type);
    if (!b.mime_type) return std::nullopt;
  }
  return b;
}

struct PutRecord {
  std::string file_name;
  RecordedBlob old_blob;
  RecordedBlob new_blob;
};

std::string record_text(std::string_view file_name, const RecordedBlob& old_blob, const RecordedBlob& new_blob) {
  return json::encode_json_text(RecordText{base64_text(file_name), side_text(old_blob), side_text(new_blob)});
}

// The record of the lines an earlier version wrote: the file name, then each side as "<sha256 or -> <size>
// <m and the MIME type, or ->". Read so that a put cut just before an upgrade is still settled.
std::optional<RecordedBlob> parse_side_line(const std::string& line) {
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

std::optional<PutRecord> parse_line_record(const std::string& text) {
  std::istringstream in(text);
  std::string name, old_line, new_line, more;
  if (!std::getline(in, name) || !std::getline(in, old_line) || !std::getline(in, new_line) || std::getline(in, more))
    return std::nullopt;
  auto old_blob = parse_side_line(old_line);
  auto new_blob = parse_side_line(new_line);
  if (!old_blob || !new_blob || name.empty()) return std::nullopt;
  return PutRecord{std::move(name), std::move(*old_blob), std::move(*new_blob)};
}

std::optional<PutRecord> parse_record(const std::string& text) {
  if (!text.starts_with('{')) return parse_line_record(text);
  RecordText parsed;
  try {
    parsed = json::decode_json<RecordText>(text);
  } catch (const std::exception&) {
    return std::nullopt;
  }
  std::optional<std::string> name = text_of_base64(parsed.file_name);
  auto old_blob = parse_side(parsed.old_blob);
  auto new_blob = parse_side(parsed.new_blob);
  if (!name || name->empty() || !old_blob || !new_blob) return std::nullopt;
  return PutRecord{std::move(*name), std::move(*old_blob), std::move(*new_blob)};
}

// The largest record the writer writes: the record's text around its values as encode_json_text gives it
// (no white space), the longest blob file name, two digests, two sizes of 20 characters at most and two
// MIME types of kMaxRecordedMimeBytes, each text in Base64. The writer refuses what would be larger, and
// the start passes larger files by, so both sides hold one bound.
constexpr std::size_t base64_size(std::size_t bytes) { return (bytes + 2) / 3 * 4; }
constexpr std::string_view kRecordFrame =
    R"({"fileName":"","old":{"sha256":"","byteSize":,"mimeType":""},"new":{"sha256":"","byteSize":,"mimeType":""}})";
constexpr std::size_t kMaxSizeCharacters = 20;  // -9223372036854775808
constexpr std::size_t kLargestRecordBytes =
    kRecordFrame.size() + base64_size(kMaxBlobFileNameBytes) +
    2 * (base64_size(kMaxRecordedDigestBytes) + kMaxSizeCharacters + base64_size(kMaxRecordedMimeBytes));
static_assert(kLargestRecordBytes <= kMaxPutRecordBytes, "the start must read back every record the writer writes");

// Why the start passes an entry of the records' folder by, logged with its name; the entry stays.
void pass_by(std::string_view name, std::string_view why) {
  log::warn(db::kStorageBlobsTarget, "interrupted blob write {} not settled: {}", item_text(name), why);
}

// The record `name` in the records' folder open as `dir`, read as the start reads one: only a regular file
// of at most kMaxPutRecordBytes, opened without following a link and without blocking (a named pipe there
// cannot hold the start) and read no further than the bound. What it passes by (a link, a pipe, a folder,
// a device, a file over the bound, a record that does not parse) is logged and left where it is.
std::optional<PutRecord> read_put_record(int dir, const std::string& name) {
  const RegularFileOpen kept{.dir = dir, .follow_links = false, .fs = nullptr};
  std::expected<UniqueFd, RegularFileFailure> fd = open_regular_file(name.c_str(), kept);
  if (!fd) {
    const bool link = fd.error().system == std::errc::too_many_symbolic_link_levels;
    pass_by(name, link ? std::string_view("a link, not a record") : std::string_view(fd.error().reason));
    return std::nullopt;
  }
  // One byte past the bound, so that a file grown since its size was read is caught too.
  std::string text(kMaxPutRecordBytes + 1, '\0');
  std::size_t got = 0;
  if (const std::error_code ec =
          pread_full(fd->get(), 0, {reinterpret_cast<std::uint8_t*>(text.data()), text.size()}, got)) {
    pass_by(name, io_error_text(ec));
    return std::nullopt;
  }
  if (got > kMaxPutRecordBytes) {
    pass_by(name, fmt::format("larger than {} bytes", kMaxPutRecordBytes));
    return std::nullopt;
  }
  text.resize(got);
  std::optional<PutRecord> record = parse_record(text);
  if (!record) pass_by(name, "not a record this program reads");
  return record;
}

// Whether `name` is one a record takes (record_name: a SHA-256 in lower-case hexadecimal).
bool is_record_name(std::string_view name) { return is_lower_hex(name, 64); }

std::optional<std::string> live_digest(sql::Connection& conn, std::string_view key, std::string_view storage_uri) {
  auto st = db::prepare_cached_statement(
      conn, "SELECT sha256 FROM blob_objects WHERE key = ?1 AND deleted_at IS NULL AND storage_uri = ?2");
  auto row = db::query_row_optional(*st, {key, storage_uri}, [](const db::Row& r) { return r.optional_text(0); });
  if (!row) return std::nullopt;
  return row->value_or("");
}

// The digest of the key's row, live or deleted ("" for a row without one); none without a row.
std::optional<std::string> row_digest(sql::Connection& conn, std::string_view key) {
  auto st = db::prepare_cached_statement(conn, "SELECT sha256 FROM blob_objects WHERE key = ?1");
  return db::query_row_optional(*st, {key}, [](const db::Row& r) { return r.optional_text(0).value_or(""); });
}

// Whether the key's row is marked deleted and keeps the digest `sha256`.
bool deleted_with_digest(sql::Connection& conn, std::string_view key, std::string_view sha256) {
  const std::optional<DeletedBlobRow> row = query_deleted_blob_row(conn, key);
  return row && row->sha256 == sha256;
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
    if (record.old_blob.sha256.empty() || !deleted_with_digest(conn, key, record.old_blob.sha256)) return true;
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
    log::warn(db::kStorageBlobsTarget, "blob {} settled after an interrupted write: its row now holds {}",
              item_text(key), held.sha256);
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
                             std::string_view replaced_sha256, FileSystem& fs) {
  const std::filesystem::path path = data_dir / kBlobPutsDirName / record_name(file_name);
  conn.commits_on_disk().after_commits_on_disk(
      path.string(), [path, key = decode_blob_file_name(file_name), replaced = std::string(replaced_sha256), &fs,
                      alive = fs.lifetime()](sql::Connection& c) {
        if (alive.expired()) return;
        // A row that still holds the replaced digest is one whose registration did not stand (its
        // transaction rolled back): the file holds the put's bytes, and the record stays for the next start
        // to settle. A record left in place is only read again by the next start.
        if (row_digest(c, key) == replaced) return;
        (void)fs.unlink(AT_FDCWD, path.c_str());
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
  const std::string text = record_text(file_name, old_blob, new_blob);
  // Never met by a blob file name the store admits: the bound the start reads records within.
  if (file_name.size() > kMaxBlobFileNameBytes || text.size() > kLargestRecordBytes)
    throw internal_error(fmt::format("The record of a put of {} bytes of file name exceeds {} bytes", file_name.size(),
                                     kMaxPutRecordBytes));
  write_file_atomic(dir / record_name(file_name), text,
                    AtomicWriteOptions{static_cast<std::filesystem::perms>(0600), true, &fs});
}

std::size_t settle_blob_puts(sql::Connection& conn, const std::filesystem::path& data_dir, FileSystem& fs) {
  const std::filesystem::path dir = data_dir / kBlobPutsDirName;
  // The folder itself is not followed either: a link in its place is passed by, never read through.
  UniqueFd folder;
  if (const std::error_code ec =
          fs.open(AT_FDCWD, dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC, 0, folder)) {
    if (ec != std::errc::no_such_file_or_directory)
      log::warn(db::kStorageBlobsTarget, "interrupted blob writes not settled: {}", io_error_text(ec));
    return 0;
  }
  std::vector<std::string> done;
  std::vector<std::filesystem::path> unreached;
  std::size_t registered = 0;
  std::optional<DirectoryReader> listing;
  try {
    listing.emplace(std::move(folder));
    while (const std::optional<ListedEntry> entry = listing->next()) {
      const std::string& name = entry->name;
      // The kind the listing gives decides before anything is opened: a link, a pipe, a device or a folder
      // is passed by unopened.
      if (entry->kind != EntryKind::regular) {
        pass_by(name, entry->kind == EntryKind::link ? "a link, not a record" : "not a regular file");
        continue;
      }
      if (name.starts_with('.')) {
        // The write of a record that never took its name goes; any other dot file is not this program's.
        const std::optional<std::string_view> target = atomic_write_target_of(name);
        if (target && is_record_name(*target)) {
          done.push_back(name);
        } else {
          pass_by(name, "not a record this program reads");
        }
        continue;
      }
      try {
        const std::optional<PutRecord> record = read_put_record(listing->fd(), name);
        if (record && settle_one(conn, data_dir, *record, fs, registered, unreached)) done.push_back(name);
      } catch (const CommandError& e) {
        pass_by(name, e.display());
      }
    }
  } catch (const CommandError& e) {
    log::warn(db::kStorageBlobsTarget, "interrupted blob writes not settled: {}", e.display());
  }
  // The records, and the files of the puts they prove cut, wait for a start whose checkpoint completes:
  // the rows read may be the last run's log, not yet on disk.
  if (!listing || done.empty() || !database_log_on_disk(conn)) return registered;
  for (const std::filesystem::path& path : unreached) {
    if (const std::error_code gone = fs.unlink(AT_FDCWD, path.c_str());
        gone && gone != std::errc::no_such_file_or_directory) {
      note_blob_files_left(data_dir);
      log::warn(db::kStorageBlobsTarget, "blob file {} of an interrupted write not removed: {}",
                item_text(path.filename().string()), io_error_text(gone));
    } else {
      note_blob_file_removed(data_dir);
    }
  }
  for (const std::string& name : done) (void)fs.unlink(listing->fd(), name.c_str());
  return registered;
}

namespace {

// A deleted row whose key's file is still in the blob folder and holds, by size and digest, the very
// bytes the row described when it was deleted.
struct ProvenDeletedFile {
  std::string key;
  std::string sha256;
  std::filesystem::path path;
  FileStamp seen{};  // the file when it was hashed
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
        if (!deleted_with_digest(conn, file.key, file.sha256) || blob_file_name_claimed(conn, file.key) ||
            case_twin_holds_blob_file(conn, data_dir, file.key) || ::lstat(file.path.c_str(), &now) != 0 ||
            file_stamp_of(now) != file.seen) {
          continue;
        }
        if (const std::error_code gone = fs.unlink(AT_FDCWD, file.path.c_str());
            gone && gone != std::errc::no_such_file_or_directory) {
          log::warn(db::kStorageBlobsTarget, "deleted blob file {} not removed: {}",
                    item_text(file.path.filename().string()), io_error_text(gone));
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
