/*
 * Takes a tar stream apart in one forward pass, driven by the caller. next_header() skips what the
 * last entry left unread, checks the next block and sets the counts of data and padding bytes
 * still to come; read_data() and read_long_name() then draw on the data count. Every method moves
 * the same source onward, so a name or data passed over cannot be read again. finish() may follow
 * only when next_header() has answered nullopt. The field parsers answer nullopt for what they
 * cannot read, and next_header() turns that into the error.
 */
#include "backup/tar_reader.h"

#include <algorithm>
#include <array>
#include <cstring>

#include "core/command_error.h"
#include "core/utf8.h"

namespace qm::backup {
namespace {

[[noreturn]] void structure_error(std::string_view why) {
  std::string msg = "invalid archive structure: ";
  msg += why;
  throw CommandError::backup_invalid_archive(std::move(msg));
}

// For messages that stand as they are, without the prefix structure_error() puts in front.
[[noreturn]] void refuse(std::string_view message) { throw CommandError::backup_invalid_archive(std::string(message)); }

// An octal field as tar writers write it: optional leading spaces, digits, then NULs or spaces to the
// end of the field. Nothing else; no digits at all is unreadable.
std::optional<std::uint64_t> parse_octal(const TarBlock& block, std::size_t offset, std::size_t width) {
  std::size_t i = offset;
  const std::size_t end = offset + width;
  while (i < end && block[i] == ' ') ++i;
  std::uint64_t value = 0;
  std::size_t digits = 0;
  for (; i < end && block[i] >= '0' && block[i] <= '7'; ++i, ++digits) {
    // The next shift by three would push set bits out. The fields read here are at most 12 bytes
    // wide, 36 bits, so only a wider field could get this far.
    if (value >> 61) return std::nullopt;
    value = value << 3 | (block[i] - '0');
  }
  if (digits == 0) return std::nullopt;
  // Digits may not resume after the filler: "12 3" is refused, not read as 12.
  for (; i < end; ++i)
    if (block[i] != 0 && block[i] != ' ') return std::nullopt;
  return value;
}

// The size: octal, or the GNU base-256 form (first byte 0x80, the rest big-endian); a value beyond 63
// bits, and the negative form, are unreadable.
std::optional<std::uint64_t> parse_size(const TarBlock& block) {
  // A negative size starts with 0xFF, so it goes on to parse_octal(), which finds no digit and
  // refuses it.
  if (block[kTarSizeOffset] == 0x80) {
    std::uint64_t value = 0;
    for (std::size_t i = 1; i < kTarSizeSize; ++i) {
      // With at most 55 bits held, taking in 8 more stays within 63. The 8 GiB size, 2^33, arrives
      // as a byte 2 followed by four zero bytes.
      if (value >> 55) return std::nullopt;
      value = value << 8 | block[kTarSizeOffset + i];
    }
    if (value >> 63) return std::nullopt;
    return value;
  }
  return parse_octal(block, kTarSizeOffset, kTarSizeSize);
}

// A field filled to its last byte has no NUL, so the width bounds the search.
std::string field_text(const TarBlock& block, std::size_t offset, std::size_t width) {
  const auto* begin = reinterpret_cast<const char*>(block.data() + offset);
  return std::string(begin, strnlen(begin, width));
}

}  // namespace

// Uses up the data first, then the padding, never both in one read, so that a stream that ends
// early is reported for the right part. A 700-byte entry of which 500 were read leaves 200 bytes
// of data and 324 of padding. The source may give less than asked, hence the loop.
void TarReader::skip_rest_of_entry() {
  std::array<std::uint8_t, 4096> scratch;
  while (data_left_ > 0 || padding_left_ > 0) {
    const bool in_data = data_left_ > 0;
    const std::uint64_t left = in_data ? data_left_ : padding_left_;
    const std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(left, scratch.size()));
    const std::size_t n = in_.read(std::span(scratch).first(want));
    if (n == 0) structure_error(in_data ? "tar entry data cut short" : "tar entry padding cut short");
    if (in_data) {
      data_left_ -= n;
    } else {
      padding_left_ -= n;
    }
  }
}

std::optional<TarHeader> TarReader::next_header() {
  if (ended_) return std::nullopt;
  skip_rest_of_entry();
  long_name_pending_ = false;
  TarHeader header;
  const std::size_t got = read_full(in_, header.block);
  // The block starts zeroed, so a short run of zeros at the stream's end passes this test too; the
  // length check inside refuses it.
  if (got == 0 || std::all_of(header.block.begin(), header.block.end(), [](std::uint8_t b) { return b == 0; })) {
    if (got != 0 && got < kTarBlockSize) structure_error("tar header block cut short");
    ended_ = true;
    // False when the stream just stops. finish() then counts no trailing bytes and reports the
    // missing end markers.
    ended_by_zero_block_ = got == kTarBlockSize;
    return std::nullopt;
  }
  if (++headers_ > kMaxTarHeaders) refuse("too many tar headers");
  if (got < kTarBlockSize) structure_error("tar header block cut short");
  const auto checksum = parse_octal(header.block, kTarChecksumOffset, kTarChecksumSize);
  if (!checksum) structure_error("unreadable tar header checksum");
  if (*checksum != tar_header_sum(header.block)) structure_error("tar header checksum mismatch");
  const auto size = parse_size(header.block);
  if (!size) structure_error("unreadable tar size field");
  const char type = static_cast<char>(header.block[kTarTypeOffset]);
  if (type != kTarTypeRegular && type != kTarTypeRegularOld && type != kTarTypeLongName)
    refuse("backup may contain only regular files");
  // The old NUL type is folded into the regular one, so callers have two types to tell apart.
  header.type = type == kTarTypeLongName ? kTarTypeLongName : kTarTypeRegular;
  header.size = *size;
  header.name = field_text(header.block, kTarNameOffset, kTarNameSize);
  // GNU headers have a space where this magic has its NUL, so their bytes at the prefix offset are
  // not taken for a path. For a POSIX header, prefix "a" and name "b" give "a/b".
  if (std::memcmp(header.block.data() + kTarMagicOffset, kUstarMagic.data(), kUstarMagic.size()) == 0) {
    std::string prefix = field_text(header.block, kTarPrefixOffset, kTarPrefixSize);
    if (!prefix.empty()) header.name = prefix + "/" + header.name;
  }
  // Set only once the header has passed every check; from here on these counts say where the next
  // header begins.
  data_left_ = header.size;
  padding_left_ = tar_padding(header.size);
  long_name_pending_ = header.type == kTarTypeLongName;
  return header;
}

std::size_t TarReader::read_data(std::span<std::uint8_t> out) {
  const std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(out.size(), data_left_));
  if (want == 0) return 0;
  // A stream that ends inside the data answers 0 early: the caller's count falls short of the size.
  const std::size_t n = in_.read(out.first(want));
  data_left_ -= n;
  return n;
}

// The flag is cleared first, so a second call for the same entry is an internal error. The size is
// bounded before the buffer is made. The padding stays for the next next_header() to skip.
std::string TarReader::read_long_name() {
  if (!long_name_pending_) throw CommandError::internal("no long-name entry to read");
  long_name_pending_ = false;
  const std::uint64_t size = data_left_;
  if (size < 1 || size > kMaxLongNameSize) refuse("invalid long-name metadata");
  std::string name(static_cast<std::size_t>(size), '\0');
  const std::size_t got = read_full(in_, std::span(reinterpret_cast<std::uint8_t*>(name.data()), name.size()));
  data_left_ -= got;
  if (got != size || name.back() != '\0') refuse("invalid long-name encoding");
  name.pop_back();
  if (name.find('\0') != std::string::npos) refuse("invalid long-name encoding");
  if (!is_valid_utf8(name)) refuse("non-UTF8 archive path");
  return name;
}

// The first zero block was consumed by next_header() and is not counted here. The writer's second
// one makes the total 512, just the minimum.
void TarReader::finish() {
  if (!ended_) throw CommandError::internal("tar trailing data read before the entries ended");
  std::uint64_t total = 0;
  if (ended_by_zero_block_) {
    std::array<std::uint8_t, 4096> scratch;
    for (;;) {
      // One byte more than may follow, so that a surplus shows.
      const std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(scratch.size(), kMaxTrailingBytes + 1 - total));
      const std::size_t n = in_.read(std::span(scratch).first(std::max<std::size_t>(want, 1)));
      if (n == 0) break;
      total += n;
      if (total > kMaxTrailingBytes || !std::all_of(scratch.begin(), scratch.begin() + static_cast<std::ptrdiff_t>(n),
                                                    [](std::uint8_t b) { return b == 0; }))
        refuse("unexpected trailing archive data");
    }
  }
  if (total < kMinTrailingBytes) refuse("tar end markers are missing");
}

}  // namespace qm::backup
