#include "blobs/blob_write_buffer.h"

#include <sys/mman.h>

#include <algorithm>
#include <cerrno>
#include <system_error>
#include <utility>

#include "core/files.h"

#ifndef MFD_NOEXEC_SEAL
#define MFD_NOEXEC_SEAL 0x0008U
#endif

namespace qm::blobs {

namespace {

// A new memory file, or an empty descriptor when none can be had (no descriptors left, or a system
// without memory files). Its content is never run: sealed against execution where the kernel knows how.
UniqueFd create_memory_file() {
  int fd = ::memfd_create("blob write session", MFD_CLOEXEC | MFD_NOEXEC_SEAL);
  if (fd < 0 && errno == EINVAL) fd = ::memfd_create("blob write session", MFD_CLOEXEC);
  return UniqueFd(fd);
}

}  // namespace

bool BlobWriteBuffer::in_memory_file_for(std::uint64_t more) {
  if (file_.get() >= 0) return true;
  if (no_memory_file_ || size_ + more <= kMemoryFileMinimum) return false;
  no_memory_file_ = true;
  UniqueFd file = create_memory_file();
  if (file.get() < 0) return false;
  for (const auto& piece : pieces_) {
    // The pieces stay where they are and the file goes: the content is still whole in memory.
    if (write_all_from_pages(file.get(), piece)) return false;
  }
  no_memory_file_ = false;
  file_ = std::move(file);
  pieces_ = {};
  return true;
}

void BlobWriteBuffer::append(std::span<const std::uint8_t> bytes) {
  if (!in_memory_file_for(bytes.size())) {
    append_to_pieces(bytes);
    return;
  }
  if (const std::error_code ec = write_all_from_pages(file_.get(), bytes))
    throw std::system_error(ec, "blob write session");
  hash_.update(bytes);
  size_ += bytes.size();
}

void BlobWriteBuffer::append(std::vector<std::uint8_t>&& bytes) {
  if (bytes.size() < kWholePieceMinimum || in_memory_file_for(bytes.size())) {
    append(std::span<const std::uint8_t>(bytes));
    return;
  }
  pieces_.push_back(std::move(bytes));
  // Small chunks that follow may fill its spare capacity: that moves nothing already held.
  hash_.update(pieces_.back());
  size_ += pieces_.back().size();
}

void BlobWriteBuffer::append_to_pieces(std::span<const std::uint8_t> bytes) {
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

std::vector<std::span<const std::uint8_t>> BlobWriteBuffer::pieces() const {
  std::vector<std::span<const std::uint8_t>> out;
  out.reserve(pieces_.size());
  for (const auto& piece : pieces_)
    if (!piece.empty()) out.emplace_back(piece);
  return out;
}

std::string BlobWriteBuffer::finish_sha256_hex() { return hash_.finish_hex(); }

}  // namespace qm::blobs
