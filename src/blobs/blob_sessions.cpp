#include "blobs/blob_sessions.h"

#include <algorithm>
#include <limits>
#include <utility>

#include <fmt/format.h>

#include "blobs/blob_key_rule.h"
#include "blobs/blob_store.h"
#include "blobs/private_blob_keys.h"
#include "core/base64.h"

namespace qm::blobs {

namespace {

CommandError no_open_session(std::string_view command, std::string_view key) {
  return internal_error(fmt::format("{}: no open session for {}", command, key));
}

// Appends under the session's own lock, taken while the table lock is still held (see the header).
template <class Bytes>
void append_to_session(BlobWriteSessions& writes, std::string_view command, std::string_view key, Bytes&& bytes) {
  std::unique_lock<std::mutex> held;
  const std::shared_ptr<BlobWriteSession> session = writes.sessions.with([&](BlobWriteTable& table) {
    const auto it = table.find(key);
    if (it == table.end()) throw no_open_session(command, key);
    held = std::unique_lock(it->second->mu);
    return it->second;
  });
  if (session->faulted) throw db_error_poisoned();
  try {
    session->buffer.append(std::forward<Bytes>(bytes));
  } catch (const CommandError&) {
    throw;
  } catch (...) {
    session->faulted = true;
    throw;
  }
}

}  // namespace

void blob_write_open_blocking(BlobWriteSessions& writes, std::string_view key) {
  check_writable_blob_key(key);
  // A name that no backup could take takes no chunk at all; the commit asks the whole rule again.
  refuse_unportable_blob_key(key);
  auto session = std::make_shared<BlobWriteSession>();
  writes.sessions.with([&](BlobWriteTable& table) { table.insert_or_assign(std::string(key), std::move(session)); });
}

void blob_write_chunk_blocking(BlobWriteSessions& writes, std::string_view key, std::string_view chunk_base64) {
  std::optional<std::vector<std::uint8_t>> bytes = base64_decode(chunk_base64);
  if (!bytes)
    throw internal_error(fmt::format("blob_write_chunk: invalid base64: {}", describe_base64_fault(chunk_base64)));
  append_to_session(writes, "blob_write_chunk", key, std::move(*bytes));
}

void blob_write_chunk_raw_blocking(BlobWriteSessions& writes, std::string_view key, std::vector<std::uint8_t> bytes) {
  append_to_session(writes, "blob_write_chunk_raw", key, std::move(bytes));
}

BlobWriteBuffer take_write_session(BlobWriteSessions& writes, std::string_view command, std::string_view key) {
  const std::shared_ptr<BlobWriteSession> session = writes.sessions.with([&](BlobWriteTable& table) {
    const auto it = table.find(key);
    if (it == table.end()) throw no_open_session(command, key);
    std::shared_ptr<BlobWriteSession> taken = std::move(it->second);
    table.erase(it);
    return taken;
  });
  // A chunk that took the table lock before this did is appended first.
  std::lock_guard wait(session->mu);
  if (session->faulted) throw db_error_poisoned();
  return std::move(session->buffer);
}

void blob_write_abort_blocking(BlobWriteSessions& writes, std::string_view key) {
  writes.sessions.with([&](BlobWriteTable& table) {
    if (const auto it = table.find(key); it != table.end()) table.erase(it);
  });
}

BlobDigest blob_write_commit_blocking(BlobWriteSessions& writes, db::Db& db, const db::DataDir& data_dir,
                                      std::string_view key, std::optional<std::string_view> mime_type,
                                      FileSystem& fs) {
  // Out of the table before the store: a failed store loses the session, and the web application starts over.
  BlobWriteBuffer buffer = take_write_session(writes, "blob_write_commit", key);
  // The digest was taken as the chunks arrived: the store writes the content once and hashes nothing.
  const std::string digest = buffer.finish_sha256_hex();
  // `Db` is taken here, once the session has left its table: no body holds a session lock and `Db` at once.
  return db.with([&](sql::Connection& conn) {
    if (buffer.memory_file() >= 0)
      return store_hashed_blob_file(conn, data_dir.path(), key, mime_type, buffer.memory_file(), buffer.size(), digest,
                                    fs);
    return store_hashed_blob_pieces(conn, data_dir.path(), key, mime_type, buffer.pieces(), digest, fs);
  });
}

std::uint64_t keep_read_session(BlobReadSessions& reads, std::string_view key, std::vector<std::uint8_t> content) {
  if (content.empty()) return 0;
  const auto size = static_cast<std::uint64_t>(content.size());
  reads.sessions.with([&](BlobBuffers& table) { table.insert_or_assign(std::string(key), std::move(content)); });
  return size;
}

std::uint64_t blob_read_open_blocking(BlobReadSessions& reads, db::Db& db, const db::DataDir& data_dir,
                                      std::string_view key) {
  // `Db` is held for the read alone and let go before the copy enters the session table.
  std::vector<std::uint8_t> content =
      db.with([&](sql::Connection& conn) { return read_blob_bytes(conn, data_dir.path(), key); });
  return keep_read_session(reads, key, std::move(content));
}

std::vector<std::uint8_t> blob_read_chunk_blocking(BlobReadSessions& reads, std::string_view key,
                                                   std::uint64_t offset, std::uint64_t length) {
  return reads.sessions.with([&](BlobBuffers& table) {
    const auto it = table.find(key);
    if (it == table.end()) throw no_open_session("blob_read_chunk", key);
    const std::vector<std::uint8_t>& buffer = it->second;
    const auto n = static_cast<std::uint64_t>(buffer.size());
    const std::uint64_t end_wanted =
        length > std::numeric_limits<std::uint64_t>::max() - offset ? std::numeric_limits<std::uint64_t>::max()
                                                                    : offset + length;
    const std::uint64_t start = std::min(offset, n);
    const std::uint64_t end = std::max(start, std::min(n, end_wanted));
    return std::vector<std::uint8_t>(buffer.begin() + static_cast<std::ptrdiff_t>(start),
                                     buffer.begin() + static_cast<std::ptrdiff_t>(end));
  });
}

void blob_read_close_blocking(BlobReadSessions& reads, std::string_view key) {
  reads.sessions.with([&](BlobBuffers& table) {
    if (const auto it = table.find(key); it != table.end()) table.erase(it);
  });
}

}  // namespace qm::blobs
