// The value digest encoding: how SQLite values, byte strings and the callers' own markers enter a
// running SHA-256, byte for byte, so that the same data always gives the same digest (the target
// database digest, the row digests of the row scan, the event digests of planning).
//
// A value is hashed in the storage class SQLite reports for it, straight from the statement's column
// buffer: no numeric conversion, no collation, no text normalisation, and text that is not UTF-8 keeps
// its bytes. Texts and blobs go in slices of at most 1 MiB with the caller's checkpoint before each, so
// a digest over large values stays cancellable. The hasher belongs to the caller, who starts it, adds
// its markers and finishes it; on a checkpoint failure the hasher holds a partial stream that the caller
// drops. Runs on the thread that holds the statement's connection.
#pragma once

#include <cstdint>
#include <span>
#include <string_view>

#include "backup/capture_checkpoint.h"
#include "core/sha256.h"
#include "core/sqlite.h"

namespace qm::restore {

// The checkpoint (backup/capture_checkpoint.h) never changes the bytes hashed.

// One byte; one u64 as 8 little-endian bytes. No checkpoint.
void digest_u8(Sha256& hasher, std::uint8_t byte);
void digest_u64_le(Sha256& hasher, std::uint64_t value);

// The byte count as u64 (before any checkpoint), then the bytes in slices of at most 1 MiB with the
// checkpoint before every slice, the first included. An empty string runs no checkpoint.
void digest_sized_bytes(Sha256& hasher, std::span<const std::uint8_t> bytes, const backup::Checkpoint& checkpoint);
void digest_sized_bytes(Sha256& hasher, std::string_view bytes, const backup::Checkpoint& checkpoint);

// Column `col` of the statement's current row: the tag byte of its storage class, then the body (8 bytes
// for an integer or a real, sized bytes for a text or a blob, nothing for a null).
void digest_sql_value(Sha256& hasher, const sql::Statement& row, int col, const backup::Checkpoint& checkpoint);

}  // namespace qm::restore
