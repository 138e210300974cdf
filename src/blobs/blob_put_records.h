// The durable record of a put in flight over a live blob. A put replaces the key's file by a rename and
// then updates its row; a crash or a power cut between the two would leave the row's size and digest
// describing other bytes than the file's (the row's commit is not flushed: synchronous=NORMAL). So before
// the rename, a put over a row whose digest differs (a deleted one too: its delete's commit may be lost
// with the put's) writes a small record of the row as it stands and of the new content, made durable
// in "<data dir>/blob-puts" (one file per blob file name, replaced by the key's next put); the rename and
// the row follow. The record goes once the row's commit is on disk, by the database's own course (a
// checkpoint of the log SQLite makes anyway, core/sqlite_commits_on_disk.h), so a run keeps only the
// records of puts whose rows are not yet flushed, and the next start reads only those.
//
// settle_blob_puts runs at start-up before anything else reaches the connection. For each record whose
// row does not already hold the new digest, the key's file alone is hashed: when it holds the new content
// (or the recorded old one, should an earlier row have been lost with it) the row is registered so;
// otherwise the row already describes the file. A put cut before its row over a deleted row that still
// stands as the record found it leaves a file no row will name: the record proves it the put's own, and it
// goes. Only the files of interrupted puts are read. The records go once the database's log is on disk (a
// checkpoint), so that no settled row can be lost after its record. The blob stays at "blobs/<file name>"
// throughout; the records hold no blob bytes.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "core/file_system.h"
#include "core/sqlite.h"
#include "db/db.h"

namespace qm::blobs {

// The folder of the records, inside the data directory.
inline constexpr std::string_view kBlobPutsDirName = "blob-puts";

// The bound of a record, which the writer keeps and within which the start reads records back: a file of
// the folder larger than this is no record of this program's. It holds the longest blob file name, two
// digests, two sizes and two MIME types of at most kMaxRecordedMimeBytes; a longer MIME type is recorded as
// none, and the start then keeps the row's stored type (a registration without one keeps it), while the
// digest and the size, which the record is there for, are whole.
inline constexpr std::size_t kMaxPutRecordBytes = 65'536;
inline constexpr std::size_t kMaxRecordedMimeBytes = 16'384;

// One side of a record: what the row says (or will say) of the key's content.
struct RecordedBlob {
  std::string sha256;  // empty: the row held no digest
  std::int64_t byte_size = 0;
  std::optional<std::string> mime_type;
  friend bool operator==(const RecordedBlob&, const RecordedBlob&) = default;
};

// Writes the record of a put of `new_blob` at blobs/<file_name> over the row `old_blob`, durable in
// its folder (the folder made durable too when it is new) before it returns. Throws the mapped CommandError.
void record_blob_put(const std::filesystem::path& data_dir, std::string_view file_name, const RecordedBlob& old_blob,
                     const RecordedBlob& new_blob, FileSystem& fs = posix_file_system());

// Settles the records earlier runs left, as described above; answers how many rows it registered. Runs
// before the connection is shared. A record that cannot be read or settled is logged and kept. A record is
// one JSON object whose texts hold their bytes in Base64, so that a MIME type or a file name of any bytes
// comes back whole; the start reads only regular files of a record's size bound in the folder, opened
// without following a link and without blocking, and logs what else it finds there and leaves it.
std::size_t settle_blob_puts(sql::Connection& conn, const std::filesystem::path& data_dir,
                             FileSystem& fs = posix_file_system());

// The record of the put of blobs/<file_name> whose row has just been registered goes once every commit so
// far is on disk (it is kept when the run ends first, or `fs` is gone by then, for the next start to read).
// It is kept too when the key's row then still holds `replaced_sha256`, the digest of the row the put was
// recorded over: the registration was rolled back with its transaction, and the file holds other bytes than
// the row describes.
void release_blob_put_record(sql::Connection& conn, const std::filesystem::path& data_dir, std::string_view file_name,
                             std::string_view replaced_sha256, FileSystem& fs = posix_file_system());
// Before a put writes the record of blobs/<file_name>: the release still waiting for the last put's record
// of that name is dropped, since the new record takes its place and guards a row not yet registered.
void keep_blob_put_record(sql::Connection& conn, const std::filesystem::path& data_dir, std::string_view file_name);

// Whether every commit made on `conn` so far is on disk: a passive checkpoint of the log, which flushes it,
// that checkpointed the whole log (the work waiting for it then runs). False inside a transaction, when a
// reader holds part of the log back, or when the checkpoint fails (logged). A flush forced by name: for
// the recovery of a start after a run that did not end cleanly, never for an everyday write.
bool database_log_on_disk(sql::Connection& conn);

// The files of rows marked deleted that the last run left in place, what a crash or a power cut leaves
// between a delete's row mark and the removal of its file: each deleted row that keeps its digest is
// looked up at its key's place, "blobs/<file name>", and the file there is removed when it is proven the
// one the program left for the row (blobs/deleted_blob_file_rule.h: the row's size and SHA-256, placed
// before the delete, no live letter-case twin's). No other file is touched: not one that no row names (a
// new put cut before its row, the files beside a database lost or put back from an older copy, what a
// restore rolled back), nor one stored again after the delete, nor a temporary name (the staging
// sweep's), nor a file a row or a store's claim may still name. Nothing is removed unless the rows read are on disk (database_log_on_disk,
// one for the sweep); the files otherwise wait for a later start. For a start whose last run did not end
// cleanly, or that cannot tell. Answers how many it removed; failures logged and skipped.
std::size_t remove_unregistered_blob_files(sql::Connection& conn, const std::filesystem::path& data_dir,
                                           FileSystem& fs = posix_file_system());
// The same beside the commands (the background recovery of a start): the rows are read a page at a time
// and the files removed in one hold of the lock; the files are hashed without it. Answers whether every
// file it proved the deleted rows' is gone (false when its checkpoint could not take the whole log or a
// removal failed: the rest waits for a later start).
bool sweep_deleted_blob_files(db::Db& db, const std::filesystem::path& data_dir, FileSystem& fs = posix_file_system());

}  // namespace qm::blobs
