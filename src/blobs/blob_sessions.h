// Chunked blob sessions: the two managed tables through which the web application moves blobs of any
// size in pieces, and the steps of the session commands on them, the two that reach the store (commit
// and read open) among them.
//
// `BlobWriteSessions` maps a blob key (compared byte for byte) to the bytes appended since its open and
// their running SHA-256 (blob_write_buffer.h); commit stores them whole, in one write and without a
// second pass for the digest. `BlobReadSessions` maps a key to a copy of the blob's whole content taken
// at open, from which chunks are served without touching the disk again.
// Each table is its own poisonable lock (core/locked.h), held only for the table operation (and, for
// reads, the copy out). A write session has a lock of its own for appending and hashing: a chunk takes
// it while it still holds the table lock and only then lets the table go, so chunks are appended in the
// order in which they took the table lock, and taking a session out of the table waits for a chunk
// already appending. No body ever holds a session lock and `Db` at once (commit takes its buffer out
// before it locks `Db`; read open releases `Db` before it keeps the copy). Nothing bounds the number or
// the size of sessions, and sessions never expire: they end by close, abort, commit, a replacing open,
// or with the program. A session is known by its key alone, so callers that use one key share one
// session.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "blobs/blob_records.h"
#include "blobs/blob_write_buffer.h"
#include "core/file_system.h"
#include "core/locked.h"
#include "db/data_dir.h"
#include "db/db.h"

namespace qm::blobs {

// Keys are looked up by string_view without building a std::string.
struct BlobKeyHash {
  using is_transparent = void;
  std::size_t operator()(std::string_view key) const noexcept { return std::hash<std::string_view>{}(key); }
};
using BlobBuffers = std::unordered_map<std::string, std::vector<std::uint8_t>, BlobKeyHash, std::equal_to<>>;

// One open write session. `faulted` is set when an append failed with anything but a CommandError (the
// buffer may then not hold what was sent): every later chunk or commit of the session fails as a
// poisoned lock does.
struct BlobWriteSession {
  std::mutex mu;
  BlobWriteBuffer buffer;
  bool faulted = false;
};
using BlobWriteTable = std::unordered_map<std::string, std::shared_ptr<BlobWriteSession>, BlobKeyHash, std::equal_to<>>;

// Managed state: the open write sessions, key -> the bytes appended so far, in order of arrival.
struct BlobWriteSessions {
  Locked<BlobWriteTable> sessions;
};

// Managed state: the open read sessions, key -> the blob's content as it was at open.
struct BlobReadSessions {
  Locked<BlobBuffers> sessions;
};

// ---- write sessions ------------------------------------------------------------------------------------

// Starts the key's session with an empty buffer, dropping one that was open (its bytes are lost). A key
// whose file the backup or the file system would refuse (refuse_unportable_blob_key, blob_key_rule.h) is
// refused first and opens nothing.
void blob_write_open_blocking(BlobWriteSessions& writes, std::string_view key);

// Decodes the strict standard Base64 chunk first (so a bad chunk is reported as such even without a
// session): "internal" "blob_write_chunk: invalid base64: <fault>". Then appends it to the open session,
// or fails with "internal" "blob_write_chunk: no open session for <key>". A failure appends nothing.
void blob_write_chunk_blocking(BlobWriteSessions& writes, std::string_view key, std::string_view chunk_base64);

// Appends raw bytes to the open session: "internal" "blob_write_chunk_raw: no open session for <key>".
// The buffer is kept as it is when it is large (no copy).
void blob_write_chunk_raw_blocking(BlobWriteSessions& writes, std::string_view key, std::vector<std::uint8_t> bytes);

// Takes the key's buffer out of the table, once a chunk already appending has finished, and answers it
// with its running digest; the session is gone. No session: "internal" "<command>: no open session for
// <key>"; a session whose append failed half-way: the poisoned-lock failure.
BlobWriteBuffer take_write_session(BlobWriteSessions& writes, std::string_view command, std::string_view key);

// Drops the key's session if there is one.
void blob_write_abort_blocking(BlobWriteSessions& writes, std::string_view key);

// Takes the key's buffer out of the write sessions ("internal" "blob_write_commit: no open session for
// <key>") and stores it with store_blob_bytes under `Db`, through `fs`. The session is gone whatever the
// store's outcome.
BlobDigest blob_write_commit_blocking(BlobWriteSessions& writes, db::Db& db, const db::DataDir& data_dir,
                                      std::string_view key, std::optional<std::string_view> mime_type,
                                      FileSystem& fs = posix_file_system());

// ---- read sessions -------------------------------------------------------------------------------------

// Makes `content` the key's read session (replacing an earlier one) when it has at least one byte, and
// answers its length; empty content answers 0 and leaves the table as it was.
std::uint64_t keep_read_session(BlobReadSessions& reads, std::string_view key, std::vector<std::uint8_t> content);

// Reads the whole blob under `Db`; when it has at least one byte, makes it the key's read session
// (replacing an earlier one) and answers its length. An absent or empty blob answers 0 and leaves the
// table as it was. A failure of the read touches no session.
std::uint64_t blob_read_open_blocking(BlobReadSessions& reads, db::Db& db, const db::DataDir& data_dir,
                                      std::string_view key);

// The bytes [min(offset, n), min(n, offset + length)) of the session's copy (the sum saturating instead
// of wrapping); "internal" "blob_read_chunk: no open session for <key>". The session stays open.
std::vector<std::uint8_t> blob_read_chunk_blocking(BlobReadSessions& reads, std::string_view key,
                                                   std::uint64_t offset, std::uint64_t length);

// Drops the key's session if there is one.
void blob_read_close_blocking(BlobReadSessions& reads, std::string_view key);

}  // namespace qm::blobs
