#include "blobs/blob_write_buffer.h"

#include <algorithm>
#include <utility>

namespace qm::blobs {

void BlobWriteBuffer::append(std::span<const std::uint8_t> bytes) {
  while (!bytes.empty()) {
    if (pieces_.empty() || pieces_.back().size() == pieces_.back().capacity()) {
      pieces_.emplace_back();
      pieces_.back().reserve(kGatherPieceSize);
    }
    std::vector<std::uint8_t>& tail = pieces_.back();
    const std::size_t n = std::min(bytes.size(), tail.capacity() - tail.size());
    const std::span<const std::uint8_t> part = bytes.first(n);
    tail.insert(tail.end(), part.begin(), part.end());  // within the reserved capacity: no reallocation
    hash_.update(part);
    size_ += n;
    bytes = bytes.subspan(n);
  }
}

void BlobWriteBuffer::append(std::vector<std::uint8_t>&& bytes) {
  if (bytes.size() < kWholePieceMinimum) {
    append(std::span<const std::uint8_t>(bytes));
    return;
  }
  pieces_.push_back(std::move(bytes));
  // Small chunks that follow may fill its spare capacity: that moves nothing already held.
  hash_.update(pieces_.back());
  size_ += pieces_.back().size();
}

std::vector<std::span<const std::uint8_t>> BlobWriteBuffer::pieces() const {
  std::vector<std::span<const std::uint8_t>> out;
  out.reserve(pieces_.size());
  for (const auto& piece : pieces_)
    if (!piece.empty()) out.emplace_back(piece);
  return out;
}

std::string BlobWriteBuffer::finish_sha256_hex() { return hash_.finish_hex(); }

}  // namespace qm::blobs
