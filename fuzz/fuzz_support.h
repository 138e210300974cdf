// What the archive codecs' fuzz targets share: the input as a source handed out in pieces, and a cheap
// key derivation (scrypt at the real cost would leave the fuzzer no time for anything else).
#pragma once

#include <algorithm>
#include <cstdint>
#include <span>
#include <string_view>

#include "backup/age_format.h"
#include "backup/byte_stream.h"
#include "core/sha256.h"

namespace qm::fuzz {

class PieceSource final : public backup::ByteSource {
 public:
  PieceSource(std::span<const std::uint8_t> data, std::size_t piece) : data_(data), piece_(std::max<std::size_t>(piece, 1)) {}
  std::size_t read(std::span<std::uint8_t> out) override {
    const std::size_t n = std::min({out.size(), data_.size() - at_, piece_});
    std::copy_n(data_.begin() + static_cast<std::ptrdiff_t>(at_), n, out.begin());
    at_ += n;
    return n;
  }

 private:
  std::span<const std::uint8_t> data_;
  std::size_t piece_;
  std::size_t at_ = 0;
};

inline backup::AeadKey cheap_scrypt(std::string_view passphrase, std::span<const std::uint8_t> salt, int factor) {
  Sha256 h;
  h.update(passphrase).update(salt).update(std::string_view(reinterpret_cast<const char*>(&factor), sizeof factor));
  return h.finish();
}

}  // namespace qm::fuzz
