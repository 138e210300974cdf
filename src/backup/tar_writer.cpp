/*
 * Builds tar headers field by field and writes members to a sink in order. Calls must run
 * begin_member(), write() as often as needed, end_member(), and finish() after the last member; a
 * call out of turn throws an internal error. The declared size goes into the header before any
 * data, so the writer counts down the bytes still owed and ends the member only at zero.
 */
#include "backup/tar_writer.h"

#include <algorithm>
#include <cstring>

#include "core/command_error.h"

namespace qm::backup {
namespace {

// Source of all padding and end blocks. The longest piece taken for a member is one whole block: a
// 512-byte path needs its NUL and 511 bytes of padding.
constexpr TarBlock kZeroBlock{};

// Does not check the length: the caller passes text that fits its field. The rest of the field
// stays zero from the fresh block.
void put(TarBlock& block, std::size_t offset, std::string_view text) {
  std::memcpy(block.data() + offset, text.data(), text.size());
}

// `width - 1` octal digits, zero-padded, and a NUL.
void put_octal(TarBlock& block, std::size_t offset, std::size_t width, std::uint64_t value) {
  // Fills from the right, lowest digit first: 420 in a field of 8 gives "0000644". Digits that do
  // not fit are dropped, which is why base_header() switches form at 8 GiB.
  for (std::size_t i = width - 1; i-- > 0;) {
    block[offset + i] = static_cast<std::uint8_t>('0' + (value & 7));
    value >>= 3;
  }
  block[offset + width - 1] = 0;
}

// The fields both kinds of header share; the checksum is set last.
TarBlock base_header(std::string_view name, std::string_view mode, std::uint64_t size, char type) {
  TarBlock block{};
  put(block, kTarNameOffset, name.substr(0, kTarNameSize));
  put(block, kTarModeOffset, mode);
  put_octal(block, kTarUidOffset, kTarUidSize, 0);
  put_octal(block, kTarGidOffset, kTarGidSize, 0);
  if (size < kTarBase256Threshold) {
    put_octal(block, kTarSizeOffset, kTarSizeSize, size);
  } else {
    block[kTarSizeOffset] = 0x80;
    // The lowest byte lands at the field's end, the highest at its fifth byte; the three between
    // it and the 0x80 are still zero.
    for (int i = 0; i < 8; ++i) block[kTarSizeOffset + 11 - i] = static_cast<std::uint8_t>(size >> (8 * i));
  }
  put_octal(block, kTarMtimeOffset, kTarMtimeSize, 0);
  block[kTarTypeOffset] = static_cast<std::uint8_t>(type);
  put(block, kTarMagicOffset, kGnuMagic);
  // Written as seven octal digits and a NUL.
  put_octal(block, kTarChecksumOffset, kTarChecksumSize, tar_header_sum(block));
  return block;
}

}  // namespace

// With a three-byte character at bytes 98 to 100, the cut steps back from 100 to 98.
TarBlock tar_member_header(std::string_view path, std::uint64_t size) {
  std::size_t keep = std::min(path.size(), kTarNameSize);
  // A character cut by the field's end is left out whole.
  if (path.size() > kTarNameSize)
    while (keep > 0 && (static_cast<unsigned char>(path[keep]) & 0xC0) == 0x80) --keep;
  return base_header(path.substr(0, keep), kTarMemberMode, size, kTarTypeRegular);
}

TarBlock tar_long_name_header(std::size_t path_size) {
  return base_header(kGnuLongNameEntry, kTarLongNameMode, path_size + 1, kTarTypeLongName);
}

// A path of exactly 100 bytes fits the field and gets no long-name entry. The entry goes before
// the member's header because it names the header that follows.
void TarWriter::begin_member(std::string_view path, std::uint64_t size) {
  if (in_member_) throw CommandError::internal("tar member started before the previous one ended");
  if (path.size() > kTarNameSize) {
    out_.write(tar_long_name_header(path.size()));
    out_.write(std::span(reinterpret_cast<const std::uint8_t*>(path.data()), path.size()));
    // The NUL after the name and the padding.
    out_.write(std::span(kZeroBlock).first(1 + tar_padding(path.size() + 1)));
  }
  out_.write(tar_member_header(path, size));
  in_member_ = true;
  remaining_ = size_ = size;
}

void TarWriter::write(std::span<const std::uint8_t> bytes) {
  if (!in_member_ || bytes.size() > remaining_)
    throw CommandError::internal("tar member data beyond its declared size");
  out_.write(bytes);
  remaining_ -= bytes.size();
}

void TarWriter::end_member() {
  if (!in_member_ || remaining_ != 0) throw CommandError::internal("tar member shorter than its declared size");
  // Computed from the size kept at the start, since remaining_ is 0 by now. 700 bytes get 324 of
  // padding; 0 or 1024 get none.
  out_.write(std::span(kZeroBlock).first(tar_padding(size_)));
  in_member_ = false;
}

void TarWriter::finish() {
  if (in_member_) throw CommandError::internal("tar stream finished inside a member");
  out_.write(kZeroBlock);
  out_.write(kZeroBlock);
}

}  // namespace qm::backup
