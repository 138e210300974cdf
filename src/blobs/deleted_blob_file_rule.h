// The rule for removing a file at a deleted blob row's place that the program itself did not get to
// remove (a crash between a delete's mark and the removal, a clean-up that never ran). It asks for proof
// that the file is the one the program left for that row, because a file found there may equally be the
// only copy of bytes that a newer database, now lost, named: a database put back from an older copy marks
// deleted a key that was stored again after the copy was taken, even with the very same bytes.
//
// The proof: a regular file holding the row's size and SHA-256, made no later than the delete's mark. Every
// file the store places is one made for that write (a staging file written and renamed into its name, a
// file made unnamed and linked there, or an import's staged file moved to the book it turns out to
// belong to), so a put after the delete, of the same bytes too, places a file made after the mark. "Made" is the file's birth time, which no rename, link, change of mode or of times
// moves (so a name a power cut gives back keeps it); on a file system that keeps none, its change time,
// which is never earlier. Both are compared to the millisecond: the mark is SQLite's clock in whole
// milliseconds, truncated, and the kernel stamps these times from a clock that may lag the real time by a
// tick but never leads it, so a file made before the delete always passes. A put that follows the delete
// within that tick, or a clock set back between them, could pass too; either holds the very bytes the row
// describes. A mark that is not a date proves nothing: the file stays.
//
// Then the letter-case twin: a live key whose file name differs from the deleted key's only in the case
// of ASCII letters may have its file at the very same file, on a file system that folds case. Such a file
// is the live key's and stays.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "core/file_system.h"
#include "core/files.h"
#include "core/sqlite.h"
#include "db/query.h"

namespace qm::blobs {

// What a deleted row says of the file it had.
struct DeletedBlobRow {
  std::string key;
  std::string sha256;
  std::optional<std::int64_t> byte_size;
  std::optional<std::int64_t> deleted_at_ms;  // the mark, in milliseconds since the epoch; absent: not a date
};

// The columns of blob_objects a DeletedBlobRow is read from, in order, for a select of the caller's, and
// the reading of one row of it.
inline constexpr std::string_view kDeletedBlobRowColumns =
    "key, sha256, byte_size, CAST(round((julianday(deleted_at) - 2440587.5) * 86400000.0) AS INTEGER)";
DeletedBlobRow read_deleted_blob_row(const db::Row& r);

// The key's row when it is marked deleted and keeps a digest.
std::optional<DeletedBlobRow> query_deleted_blob_row(sql::Connection& conn, std::string_view key);

// Whether the file at `path` is the one the program left for `row`, as described above; `seen` is the file
// as it was looked at, for the caller to check that it is still the same one before it removes it. A file
// that cannot be read proves nothing. The file is looked at once, without following a link, before it is
// hashed.
bool left_for_deleted_row(const DeletedBlobRow& row, const std::filesystem::path& path, FileStamp& seen,
                          FileSystem& fs = posix_file_system());

// Whether "blobs/<file name of key>" in `data_dir` may be a live letter-case twin's file: the twin
// (query_blob_key_case_twin) exists and its own name reaches the same file (for a file system in user
// space, whose inode numbers may follow the name, any file), or the names cannot be looked at. Where the
// names reach two files (a file system that keeps case apart), the deleted key's file is its own.
bool case_twin_holds_blob_file(sql::Connection& conn, const std::filesystem::path& data_dir, std::string_view key);

}  // namespace qm::blobs
