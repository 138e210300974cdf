// The blob store: opaque byte objects kept as files in the data directory's "blobs" folder, one file per
// key (see blob_key.h), each registered in `blob_objects` with its kind, MIME type, size and SHA-256, and
// with a push state in `blob_sync_state` for the kinds that sync uploads.
//
// Synchronous functions, no state between calls. Every function that takes a connection needs exclusive
// use of it for the whole call (a command body holds the `Db` lock, which also covers the file work; the
// database open owns its connection outright), so the steps of two stores, reads or deletes never
// interleave. New content becomes visible under its final name only through a rename. Every failure is
// thrown as CommandError: file errors through map_io_error, SQL errors through map_db_error, a location
// outside the blob folder as "internal" "Invalid managed blob path for <key>".
//
// Files are reached through the folders of D without following links: each operation opens the "blobs"
// folder (or the folders of a stored location) once with O_NOFOLLOW and works relative to it. A folder
// that is a link fails with "Not a directory (os error 20)"; a blob file that is a link or not a regular
// file fails as reading it would ("Too many levels of symbolic links (os error 40)", "Is a directory (os
// error 21)", "Invalid argument (os error 22)"). Every open, read, write, flush, rename, removal and folder
// creation goes through the file-system seam (`fs`, the real file system unless a test fails a call).
//
// Behind a closed write gate (db/write_gate.h) every store and delete answers "backup/recovery-required"
// before it touches a file or a row; reads still answer, without storing a digest they computed.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "blobs/blob_key_rule.h"
#include "blobs/blob_put_records.h"
#include "blobs/blob_records.h"
#include "core/file_system.h"
#include "core/sqlite.h"
#include "core/unique_fd.h"

namespace qm::blobs {

// A live blob whose file is present.
struct ResolvedBlob {
  std::filesystem::path path;            // the data directory joined with the stored location
  std::optional<std::string> mime_type;  // from the row
  std::string sha256;                    // from the row, or computed from the file and stored
  std::uint64_t byte_size = 0;           // the file's size as the file system reports it

  // The reply record of get_blob_info: this without the path.
  BlobInfo info() const { return {byte_size, mime_type, sha256}; }
};

struct CopiedBookFile {
  std::uint64_t bytes_copied = 0;
  std::string file_name;
};

// Writes `bytes` to blobs/<name>.tmp (created afresh after a stale one is removed), flushes it, renames it
// onto blobs/<name>, flushes the blob folder (core/folder_flushes.h) and registers the blob with the
// SHA-256 of the bytes. The file is durable in place before the rows describe it. Over a live row of other
// content, the durable record of the put (blob_put_records.h) is written before the rename, so that a
// crash between the rename and the row is settled at the next start. A failed flush of the folder after
// the rename is answered once the rows describe the new file. A failed write, flush or rename removes the staging file and changes nothing else;
// a failed registration leaves the new file with the old rows. A key whose file name is "", ".", ".." or
// ends in ".tmp" is refused before anything is touched. For a large blob the digest is taken on a helper
// thread while this one writes, and the helper has ended before the call returns. A key with a case
// twin, or a file name the archive or the file system refuses, is refused before anything is touched
// (admit_blob_key, blob_key_rule.h).
BlobDigest store_blob_bytes(sql::Connection& conn, const std::filesystem::path& data_dir, std::string_view key,
                            std::optional<std::string_view> mime_type, std::span<const std::uint8_t> bytes,
                            FileSystem& fs = posix_file_system());

// store_blob_bytes for the moves of legacy inline content at open (blobs, covers), where a refusal would
// stop the start: a key with a case twin is stored all the same and the pair is logged as a warning
// naming both keys, so that the user can remove one (on a file system that folds case the new file has
// taken the other's).
BlobDigest store_legacy_blob_bytes(sql::Connection& conn, const std::filesystem::path& data_dir, std::string_view key,
                                   std::optional<std::string_view> mime_type, std::span<const std::uint8_t> bytes,
                                   FileSystem& fs = posix_file_system());

// store_blob_bytes for content held in consecutive pieces whose digest the caller already has (a write
// session hashes its chunks as they arrive): the pieces are written in order, in one pass, and not
// hashed again. `sha256` must be the lower-case hexadecimal SHA-256 of the pieces' concatenation. A key
// with a case twin is refused as store_blob_bytes refuses it.
BlobDigest store_hashed_blob_pieces(sql::Connection& conn, const std::filesystem::path& data_dir, std::string_view key,
                                    std::optional<std::string_view> mime_type,
                                    std::span<const std::span<const std::uint8_t>> pieces, std::string_view sha256,
                                    FileSystem& fs = posix_file_system());

// store_hashed_blob_pieces for content held in the file `source` (from its offset 0 on, `size` bytes):
// the kernel copies it into the staging file, in one pass and without hashing it. The descriptor stays
// the caller's and its offset does not move. A source shorter than `size` fails with "Input/output
// error (os error 5)" and stores nothing.
BlobDigest store_hashed_blob_file(sql::Connection& conn, const std::filesystem::path& data_dir, std::string_view key,
                                  std::optional<std::string_view> mime_type, int source, std::uint64_t size,
                                  std::string_view sha256, FileSystem& fs = posix_file_system());

// Records a blob whose file the caller has already put at blobs/<file_name> (file_name is what
// percent_encode_blob_key gives for the key). Upserts the `blob_objects` row (created_at kept, a missing
// MIME type keeps the stored one, a soft-deleted row revived) and, for synced kinds, the push state:
// "pending" for new or changed content, "synced" kept for the same digest, "unverified" otherwise. Two
// statements without a transaction: a failing second one leaves the first one's change.
BlobDigest register_blob_object(sql::Connection& conn, std::string_view key, std::optional<std::string_view> mime_type,
                                std::int64_t byte_size, std::string_view sha256, std::string_view file_name);

// A put of new content under a key, as the record written before its rename holds it: the key's row
// (live or deleted: a delete's commit may be lost with the put's) when it describes other content than
// `content`, and the new content's side. Every road that gives a blob's name new content renames through
// the one step that writes this record first; a road that renames without the connection reads the put
// while it holds it, and holds the key (admitted or claimed) until its row is registered. A put that
// records drops the release still waiting for the name's last record (keep_blob_put_record), since its
// own record takes that name.
struct BlobPut {
  std::optional<RecordedBlob> replaced;  // none: nothing to record (a new key, or the same content again)
  RecordedBlob content;
};
BlobPut blob_put_over(sql::Connection& conn, const std::filesystem::path& data_dir, std::string_view key,
                      RecordedBlob content);

// register_blob_object for a road that renamed the file into place through `put` (a move, a copy): the
// put's record, when it wrote one, goes once the row is on disk (release_blob_put_record).
BlobDigest register_put_blob(sql::Connection& conn, const std::filesystem::path& data_dir, std::string_view key,
                             std::optional<std::string_view> mime_type, std::int64_t byte_size,
                             std::string_view sha256, std::string_view file_name, const BlobPut& put,
                             FileSystem& fs = posix_file_system());

// Copies a picked book file to blobs/<name>.tmp and renames it onto blobs/<name>, durable in the blob
// folder, with `put`'s record written before the rename; the caller registers it, and has admitted the key
// before (admit_blob_key, or claim_blob_key when it copies without holding the connection; blob_key_rule.h). A key whose file name may not be written is
// refused before anything is (refuse_unstorable_blob_key). A failed copy or rename removes the staging
// file and fails with "internal" "Failed to copy selected book <source>: <error>" ("fs/no-space" with that
// text when the disk is full). Takes no connection and locks nothing.
CopiedBookFile copy_book_file_to_blobs(const std::filesystem::path& data_dir, std::string_view key, const BlobPut& put,
                                       const std::filesystem::path& source, FileSystem& fs = posix_file_system());

// The two halves of copy_book_file_to_blobs, for a caller that copies without the connection and then, in
// one hold of it, checks again what the key may take, reads the put and renames and registers: the copy
// into blobs/<name>.tmp, flushed (its failure thrown as the copy's), and its rename through the put's
// record. A staged copy dropped before it is installed removes its staging file.
class StagedBookFileCopy {
 public:
  StagedBookFileCopy(StagedBookFileCopy&&) noexcept = default;
  StagedBookFileCopy& operator=(StagedBookFileCopy&&) = delete;
  ~StagedBookFileCopy();

 private:
  StagedBookFileCopy() = default;
  friend StagedBookFileCopy stage_book_file_copy_from(const std::filesystem::path&, std::string_view, int,
                                                      std::string_view, FileSystem&, std::error_code);
  friend CopiedBookFile install_book_file_copy(StagedBookFileCopy staged, const BlobPut& put);
  std::filesystem::path data_dir_;
  std::string file_name_;
  std::string tmp_;  // empty once installed (or moved from)
  std::string source_name_;
  UniqueFd blobs_;
  FileSystem* fs_ = nullptr;
  std::uint64_t bytes_copied_ = 0;
};
StagedBookFileCopy stage_book_file_copy(const std::filesystem::path& data_dir, std::string_view key, int source,
                                        std::string_view source_name, FileSystem& fs = posix_file_system());
CopiedBookFile install_book_file_copy(StagedBookFileCopy staged, const BlobPut& put);

// The live blob of a key whose file exists, or nothing (no live row, no location, or the file is gone;
// the row is then left as it is). A row without a digest gets the file's digest stored. A file that is a
// link or not a regular file is refused.
std::optional<ResolvedBlob> resolve_blob_file(sql::Connection& conn, const std::filesystem::path& data_dir,
                                              std::string_view key, FileSystem& fs = posix_file_system());
// The reply of get_blob_info: the resolved blob without its path; nothing when the blob is not live.
std::optional<BlobInfo> resolve_blob_info(sql::Connection& conn, const std::filesystem::path& data_dir,
                                          std::string_view key);

// The whole content; empty when the blob is not live (an absent and an empty blob look the same).
std::vector<std::uint8_t> read_blob_bytes(sql::Connection& conn, const std::filesystem::path& data_dir,
                                          std::string_view key, FileSystem& fs = posix_file_system());

// The bytes [offset, offset + length) clamped to the file; empty when the blob is not live or the range
// is empty, without opening the file. A file that has become shorter gives fewer bytes, never an error.
std::vector<std::uint8_t> read_blob_range(sql::Connection& conn, const std::filesystem::path& data_dir,
                                          std::string_view key, std::uint64_t offset, std::uint64_t length,
                                          FileSystem& fs = posix_file_system());

// Soft-deletes the row (deleted_at now, storage_uri NULL) and removes its push state in one transaction
// (the caller's, when one is open), then leaves the file's removal to the database's own course
// (remove_deleted_blob_files): no flush is forced for it. A key without a row succeeds.
void delete_blob_object(sql::Connection& conn, const std::filesystem::path& data_dir, std::string_view key,
                        FileSystem& fs = posix_file_system());

// A deleted key and the stored location its row named.
struct DeletedBlobFile {
  std::string key;
  std::string location;
};

// Removes the files at the stored locations of the deleted keys once every commit made on `conn` so far
// (the open transaction's too) is on disk, by the database's own course (core/sqlite_commits_on_disk.h):
// a removal made durable before the mark could outlive a power cut that brings the row back live. By then
// a file is removed only if nothing names it again (the key's live row at the location, another live row
// at a location outside the key's own, a store's claim on the key); a failure is logged (warn) and the
// file left for a later start (sweep_deleted_blob_files), as a crash before the release leaves it.
// Should `fs` be gone by then (a test's double), the files wait for a later start.
void remove_deleted_blob_files(sql::Connection& conn, const std::filesystem::path& data_dir,
                               std::vector<DeletedBlobFile> files, FileSystem& fs = posix_file_system());

// Renames the flushed file `from` (another key's blob file, or a staging file the caller wrote) onto the
// key's file, with `put`'s record written before the rename, durable in the blob folder before it returns,
// for a caller that then registers it under the key. Throws the mapped CommandError; the key's file name
// is checked as a store checks it.
void move_blob_file(const std::filesystem::path& data_dir, const std::filesystem::path& from, std::string_view key,
                    const BlobPut& put, FileSystem& fs = posix_file_system());

// The row half of delete_blob_object, for callers inside a transaction that may still roll back: soft-
// deletes the row and removes its push state, and returns the row's stored location, whose file the caller
// hands to remove_deleted_blob_files once its transaction has committed (absent when the row names no file).
// A location outside the blob folder is refused before anything changes.
std::optional<std::string> detach_blob_object(sql::Connection& conn, const std::filesystem::path& data_dir,
                                              std::string_view key, FileSystem& fs = posix_file_system());
// Removes one blob file; a missing file is fine, any other failure is the mapped errno.
void remove_blob_file(const std::filesystem::path& path, FileSystem& fs = posix_file_system());

}  // namespace qm::blobs
