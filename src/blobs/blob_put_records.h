// The durable record of a put in flight over a live blob. A put replaces the key's file by a rename and
// then updates its row; a crash or a power cut between the two would leave the row's size and digest
// describing other bytes than the file's (the row's commit is not flushed: synchronous=NORMAL). So before
// the rename, a put over a row whose digest differs (a deleted one too: its delete's commit may be lost
// with the put's) writes a small record of the row as it stands and of the new content, made durable
// in "<data dir>/blob-puts" (one file per blob file name, replaced by the key's next put); the rename and
// the row follow. The record is kept until a later start has settled it: a row commit reaches the disk
// only at a later flush of the database's log, which no put waits for.
//
// settle_blob_puts runs at start-up before anything else reaches the connection. For each record whose
// row does not already hold the new digest, the key's file alone is hashed: when it holds the new content
// (or the recorded old one, should an earlier row have been lost with it) the row is registered so;
// otherwise the row already describes the file. Only the files of interrupted puts are read. The records
// go once the database's log is on disk (a checkpoint), so that no settled row can be lost after its
// record. The blob stays at "blobs/<file name>" throughout; the records hold no blob bytes.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "core/file_system.h"
#include "core/sqlite.h"

namespace qm::blobs {

// The folder of the records, inside the data directory.
inline constexpr std::string_view kBlobPutsDirName = "blob-puts";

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

// Whether every commit made on `conn` so far is on disk: a passive checkpoint of the log, which flushes it,
// that checkpointed the whole log. False inside a transaction, when a reader holds part of the log back,
// or when the checkpoint fails (logged). A blob file whose row a commit un-named is removed only once
// this holds; before, a removal could reach the disk first and a power cut bring the row back without it.
bool database_log_on_disk(sql::Connection& conn);

// Removes the files of "blobs" that no live row names: what a crash left between a delete's row mark and
// its removal of the file, a removal left for the start, or a new blob's rename without its row.
// Temporary names are the staging sweep's and stay, as do entries that are not regular files and names no
// key is written as. Nothing is removed unless the rows read are on disk (database_log_on_disk); the files
// wait for a later start. Runs at start-up before the connection is shared; answers how many it removed,
// failures logged and skipped.
std::size_t remove_unregistered_blob_files(sql::Connection& conn, const std::filesystem::path& data_dir,
                                           FileSystem& fs = posix_file_system());

}  // namespace qm::blobs
