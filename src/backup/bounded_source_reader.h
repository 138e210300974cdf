// The archive file as the decryption layer sees it: a source with a ceiling on the bytes it will hand out
// from the start of the file. While the age header is read the ceiling is 65,536 bytes, so a header that
// never ends cannot make the reader buffer without bound; once the header is accepted it is raised to
// the largest archive there can be. Asking for more at the ceiling fails, so a larger file never reads
// to its end.
#pragma once

#include <cstdint>

#include "backup/byte_stream.h"

namespace qm::backup {

class BoundedSourceReader final : public ByteSource {
 public:
  BoundedSourceReader(ByteSource& inner, std::uint64_t limit) : inner_(inner), limit_(limit) {}

  // Each read asks the file for at most the limit minus the bytes consumed; a read of at least one byte
  // with nothing left below the limit throws "backup/invalid-archive" "encrypted backup exceeds limit".
  std::size_t read(std::span<std::uint8_t> out) override;
  void set_limit(std::uint64_t limit) { limit_ = limit; }
  std::uint64_t consumed() const { return consumed_; }

 private:
  ByteSource& inner_;
  std::uint64_t limit_;
  std::uint64_t consumed_ = 0;
};

}  // namespace qm::backup
