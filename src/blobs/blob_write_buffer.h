// BlobWriteBuffer: the bytes of one chunked write session in their order of arrival, with the SHA-256
// of everything appended so far. A chunk handed over as a buffer of its own is kept as it is, so a large
// chunk costs no copy and the bytes already held are never moved again as the session grows; small
// chunks are gathered into pieces of kGatherPieceSize. Commit writes the pieces in order, in one pass,
// with the digest already taken.
//
// Not thread-safe: its write session's lock guards it (blob_sessions.h).
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "core/sha256.h"

namespace qm::blobs {

class BlobWriteBuffer {
 public:
  // Chunks of at least this size that arrive as a buffer of their own are kept without a copy.
  static constexpr std::size_t kWholePieceMinimum = std::size_t{64} << 10;
  // The size of the pieces that gather smaller chunks.
  static constexpr std::size_t kGatherPieceSize = std::size_t{1} << 20;

  // Copies the bytes in.
  void append(std::span<const std::uint8_t> bytes);
  // Keeps the buffer itself when it is large enough; copies it in otherwise.
  void append(std::vector<std::uint8_t>&& bytes);

  std::uint64_t size() const { return size_; }
  // The content, as consecutive pieces (none for an empty buffer); valid until the next append.
  std::vector<std::span<const std::uint8_t>> pieces() const;
  // The SHA-256 of the whole content, 64 lower-case hexadecimal digits. Ends the buffer's hashing:
  // call once, after the last append.
  std::string finish_sha256_hex();

 private:
  std::vector<std::vector<std::uint8_t>> pieces_;
  std::uint64_t size_ = 0;
  Sha256 hash_;
};

}  // namespace qm::blobs
