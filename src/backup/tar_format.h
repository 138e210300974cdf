// The GNU tar format as the backup archive uses it: regular members with mode 600, owner 0 and time 0, a
// "././@LongLink" entry before a member whose path is longer than the 100-byte name field, sizes from
// 8 GiB on in the base-256 form, and two zero blocks at the end. The one place of its constants, shared
// by the writer and the reader.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string_view>

namespace qm::backup {

inline constexpr std::size_t kTarBlockSize = 512;
using TarBlock = std::array<std::uint8_t, kTarBlockSize>;

// Header fields: offset and width.
inline constexpr std::size_t kTarNameOffset = 0, kTarNameSize = 100;
inline constexpr std::size_t kTarModeOffset = 100, kTarModeSize = 8;
inline constexpr std::size_t kTarUidOffset = 108, kTarUidSize = 8;
inline constexpr std::size_t kTarGidOffset = 116, kTarGidSize = 8;
inline constexpr std::size_t kTarSizeOffset = 124, kTarSizeSize = 12;
inline constexpr std::size_t kTarMtimeOffset = 136, kTarMtimeSize = 12;
inline constexpr std::size_t kTarChecksumOffset = 148, kTarChecksumSize = 8;
inline constexpr std::size_t kTarTypeOffset = 156;
inline constexpr std::size_t kTarMagicOffset = 257;
inline constexpr std::size_t kTarPrefixOffset = 345, kTarPrefixSize = 155;

// "ustar " and the version " \0": the GNU form. POSIX ustar headers have "ustar\0" and "00".
inline constexpr std::string_view kGnuMagic{"ustar  \0", 8};
inline constexpr std::string_view kUstarMagic{"ustar\0", 6};

inline constexpr std::string_view kTarMemberMode = "0000600";
inline constexpr std::string_view kTarLongNameMode = "0000644";
inline constexpr std::string_view kGnuLongNameEntry = "././@LongLink";

inline constexpr char kTarTypeRegular = '0';
inline constexpr char kTarTypeRegularOld = '\0';
inline constexpr char kTarTypeLongName = 'L';

// Sizes below 8^11 are 11 octal digits and a NUL; from there on: 0x80, three zero bytes, 8 bytes
// big-endian.
inline constexpr std::uint64_t kTarBase256Threshold = 8589934592;

// Reader bounds: 100,000 members each with a long-name entry, and the manifest; a long name of at most
// 8,192 bytes and its NUL; after the first zero block at least one more (the writer's second) and at
// most 4,096 zero bytes.
inline constexpr std::uint64_t kMaxTarHeaders = 200001;
inline constexpr std::uint64_t kMaxLongNameSize = 8193;
inline constexpr std::uint64_t kMinTrailingBytes = 512;
inline constexpr std::uint64_t kMaxTrailingBytes = 4096;

// The zero padding after `size` bytes of entry data, up to the next block.
constexpr std::size_t tar_padding(std::uint64_t size) {
  return static_cast<std::size_t>((kTarBlockSize - size % kTarBlockSize) % kTarBlockSize);
}

// The header checksum: the sum of the block's bytes with its own field counted as eight spaces.
constexpr std::uint64_t tar_header_sum(const TarBlock& block) {
  std::uint64_t sum = 8 * ' ';
  for (std::size_t i = 0; i < kTarBlockSize; ++i)
    if (i < kTarChecksumOffset || i >= kTarChecksumOffset + kTarChecksumSize) sum += block[i];
  return sum;
}

}  // namespace qm::backup
