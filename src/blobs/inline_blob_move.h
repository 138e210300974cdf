// The move of legacy inline blobs at database open: every row of the table blobs (schema version 1, the
// whole content in a column) becomes a blob file of the blob store, then the table is dropped, the
// database compacted and the annotation index rebuilt.
//
// Runs on the thread that opens the database, with the connection before it becomes `Db`, outside any
// transaction: every store is committed on its own, so a failure leaves the table in place and the
// next open stores every row again (the same bytes give the same digest). Failures are thrown as the
// blob store's and the database's CommandError.
#pragma once

#include <filesystem>

#include "core/file_system.h"
#include "core/sqlite.h"

namespace qm::blobs {

// `migrate_inline_blobs`: nothing when the table blobs does not exist; otherwise "SELECT key, data FROM
// blobs", each row stored with store_legacy_blob_bytes (no MIME type; a key that differs only in letter
// case from a stored one is stored and logged, not refused) while the query runs, one row's content in
// memory at a time; after the last row the table is dropped (drop_legacy_blob_table). A `data` that is
// not a BLOB is a database error. Stores through the real file system; it is the open's hook, so it
// keeps the hook's two parameters.
void migrate_inline_blobs(sql::Connection& conn, const std::filesystem::path& data_dir);
// migrate_inline_blobs with every file call through `fs`.
void migrate_inline_blobs_through(sql::Connection& conn, const std::filesystem::path& data_dir, FileSystem& fs);

}  // namespace qm::blobs
