// BlobWriteBuffer: the bytes of one chunked write session in their order of arrival, with the SHA-256
// of everything appended so far. Commit writes the content once, with the digest already taken.
//
// Two forms, both only in memory. A small content is kept in pieces of this process's memory: a chunk
// handed over as a buffer of its own is kept as it is, so a large chunk costs no copy and the bytes
// already held are never moved again as the session grows; small chunks are gathered into pieces of
// kGatherPieceSize. Once the content grows past kMemoryFileMinimum it moves, once, into a memory file
// (memfd_create(2): a file that lives in memory only and goes with its last descriptor), and every later
// chunk is appended to that file's end. Its pages are the kernel's: chunks are spliced in
// (write_all_from_pages, core/files.h) and the kernel copies the file into the blob's file at commit, so
// an upload of hundreds of MiB does not fault in as many fresh pages of the process. (A page fault is
// dear on some virtual machines: 256 MiB of session chunks kept as buffers cost 74,500 faults and most
// of a 12-17 s upload there.) Should no memory file be had, the content stays in pieces.
//
// Not thread-safe: its write session's lock guards it (blob_sessions.h).
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "core/sha256.h"
#include "core/unique_fd.h"

namespace qm::blobs {

class BlobWriteBuffer {
 public:
  // Chunks of at least this size that arrive as a buffer of their own are kept without a copy.
  static constexpr std::size_t kWholePieceMinimum = std::size_t{64} << 10;
  // The size of the pieces that gather smaller chunks.
  static constexpr std::size_t kGatherPieceSize = std::size_t{1} << 20;
  // A content larger than this is kept in a memory file.
  static constexpr std::uint64_t kMemoryFileMinimum = std::uint64_t{4} << 20;

  // Copies the bytes in. A failure (no memory left) throws, and the buffer may then hold part of them.
  void append(std::span<const std::uint8_t> bytes);
  // Keeps the buffer itself when it is large enough and the content is in pieces; copies it in otherwise.
  void append(std::vector<std::uint8_t>&& bytes);

  std::uint64_t size() const { return size_; }
  // The memory file that holds the whole content from its offset 0 on, or -1 while the content is in
  // pieces. The descriptor stays the buffer's.
  int memory_file() const { return file_.get(); }
  // The content while it is in pieces, as consecutive pieces (none for an empty buffer or one kept in a
  // memory file); valid until the next append.
  std::vector<std::span<const std::uint8_t>> pieces() const;
  // The SHA-256 of the whole content, 64 lower-case hexadecimal digits. Ends the buffer's hashing:
  // call once, after the last append.
  std::string finish_sha256_hex();

 private:
  // Moves the pieces into a new memory file when `more` bytes would take the content past
  // kMemoryFileMinimum; true when the content is (now) in a memory file. A session whose memory file
  // could not be had or filled keeps its pieces from then on rather than copying them again each chunk.
  bool in_memory_file_for(std::uint64_t more);
  void append_to_pieces(std::span<const std::uint8_t> bytes);

  std::vector<std::vector<std::uint8_t>> pieces_;
  UniqueFd file_;
  bool no_memory_file_ = false;
  std::uint64_t size_ = 0;
  Sha256 hash_;
};

}  // namespace qm::blobs
