/*
 * Reads a MOBI book as a PalmDB container: the record list gives byte ranges, record 0 holds the
 * MOBI header, and an EXTH block behind that header may add author, title and cover position. A
 * book that also carries a KF8 part takes its texts and cover offset from that part's header when
 * it can be read. The cover is then looked up among the image records. Container and record 0
 * failures are errors, while a missing cover is not.
 */
#include "metadata/mobi_metadata.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <string_view>

#include <fmt/format.h>

#include "core/files.h"
#include "core/single_byte_text.h"
#include "core/utf8.h"
#include "covers/cover_normalization.h"
#include "metadata/book_file.h"
#include "metadata/comic_metadata.h"
#include "metadata/metadata_text.h"

namespace qm::metadata {
namespace {

constexpr std::uint32_t kUtf8Encoding = 65001;

// Big-endian read; the caller must make sure that `at + 4` lies within `b`. Each byte is widened
// before the shift so that a high first byte cannot run into a sign bit.
std::uint32_t be32(std::span<const std::uint8_t> b, std::size_t at) {
  return static_cast<std::uint32_t>(b[at]) << 24 | static_cast<std::uint32_t>(b[at + 1]) << 16 |
         static_cast<std::uint32_t>(b[at + 2]) << 8 | static_cast<std::uint32_t>(b[at + 3]);
}

// Exactly `size` bytes at `offset`; false on any failure, the end of the file included (errno is 0 then).
bool read_exact_at(int fd, std::uint8_t* out, std::size_t size, std::uint64_t offset) {
  std::size_t got = 0;
  if (const std::error_code ec = pread_full(fd, offset, std::span(out, size), got)) {
    // `errno` carries the reason to `read_palmdb_record`, which builds its message from it; 0
    // stands for an early end of file.
    errno = ec.value();
    return false;
  }
  if (got < size) errno = 0;
  return got == size;
}

std::string header_text(std::span<const std::uint8_t> bytes, std::uint32_t encoding) {
  const std::string_view raw(reinterpret_cast<const char*>(bytes.data()), bytes.size());
  // Any encoding value other than 65001 is decoded as windows-1252, including the 0 used when the
  // field is absent.
  return encoding == kUtf8Encoding ? utf8_lossy(raw) : decode_windows_1252(raw);
}

std::optional<std::uint32_t> exth_number(std::span<const std::uint8_t> data) {
  if (data.size() < 4) return std::nullopt;
  return be32(data, 0);
}

void read_exth(std::span<const std::uint8_t> b, std::uint32_t header_length, std::uint32_t encoding, MobiHeader& h,
               std::optional<std::uint32_t>& thumbnail_offset) {
  const std::uint64_t size = b.size();
  // The block follows the 16 bytes before "MOBI" and the header's own length: a length of 232 puts
  // "EXTH" at 248, its record count at 256 and its first record at 260. The sums are 64-bit, so a
  // huge length cannot wrap past the bounds checks.
  const std::uint64_t e = 16 + static_cast<std::uint64_t>(header_length);
  if (e + 4 > size || std::string_view(reinterpret_cast<const char*>(b.data() + e), 4) != "EXTH" || e + 12 > size)
    return;
  const std::uint32_t count = be32(b, e + 8);
  std::uint64_t p = e + 12;
  for (std::uint32_t taken = 0; taken < count && p + 8 <= size; ++taken) {
    const std::uint32_t record_size = be32(b, p + 4);
    // The record size includes its own 8 bytes of type and size, so 13 means 5 bytes of data. A
    // smaller value than 8 would make the data length below wrap around. Records read before a bad
    // one are kept.
    if (record_size < 8 || p + record_size > size) break;
    const std::uint32_t type = be32(b, p);
    const auto data = b.subspan(p + 8, record_size - 8);
    auto cleaned = [&] { return collapse_whitespace(decode_html_entities(header_text(data, encoding))); };
    switch (type) {
      case 100:
        // The first author that is not blank wins, since a blank one leaves the field absent for
        // the next record.
        if (!h.author) h.author = cleaned();
        break;
      case 121:
        h.kf8_boundary = exth_number(data);
        break;
      case 201:
        h.cover_offset = exth_number(data);
        break;
      case 202:
        thumbnail_offset = exth_number(data);
        break;
      case 503:
        // Assigned unconditionally, so it replaces the title taken from the header's name range,
        // and the last such record counts.
        h.title = cleaned();
        break;
      default:
        break;
    }
    p += record_size;
  }
}

std::expected<PalmDbBook, std::string> open_palmdb(const std::filesystem::path& path) {
  PalmDbBook book;
  auto file = open_book_file(path);
  if (!file) return std::unexpected(file.error());
  book.file = std::move(*file);
  struct stat st;
  if (::fstat(book.file.get(), &st) != 0) return std::unexpected(system_error_text(errno));
  book.length = static_cast<std::uint64_t>(st.st_size);
  std::uint8_t header[78];
  if (!read_exact_at(book.file.get(), header, sizeof header, 0))
    return std::unexpected(std::string("File is too short to be a PalmDB book"));
  // The record count is the last two bytes of the 78-byte header; the list follows directly, 8
  // bytes per record with the start offset in the first four.
  const std::uint32_t count = static_cast<std::uint32_t>(header[76]) << 8 | header[77];
  if (count == 0) return std::unexpected(std::string("PalmDB container holds no records"));
  std::vector<std::uint8_t> list(static_cast<std::size_t>(count) * 8);
  if (!read_exact_at(book.file.get(), list.data(), list.size(), 78))
    return std::unexpected(std::string("PalmDB record list is truncated"));
  book.records.resize(count);
  for (std::uint32_t i = 0; i < count; ++i) {
    const std::uint64_t start = be32(list, static_cast<std::size_t>(i) * 8);
    // A record ends where the next begins, and the last at the end of the file. Offsets that run
    // backwards give an empty record: starts of 5000 and 4000 make the first {5000, 5000}, so `end
    // - start` never wraps.
    const std::uint64_t end = i + 1 < count ? be32(list, static_cast<std::size_t>(i + 1) * 8) : book.length;
    book.records[i] = {start, std::max(start, end)};
  }
  return book;
}

std::optional<covers::CoverImage> find_cover(const PalmDbBook& book, std::uint32_t first_image,
                                             std::optional<std::uint32_t> cover_offset) {
  if (first_image == kMobiNone) return std::nullopt;
  // The sum is tested in 64 bits before the 32-bit addition below, which could otherwise wrap
  // round to an unrelated record.
  if (cover_offset && *cover_offset != kMobiNone &&
      static_cast<std::uint64_t>(first_image) + *cover_offset <= kMobiNone) {
    if (auto bytes = read_palmdb_record(book, first_image + *cover_offset, kMobiImageRecordLimit))
      if (auto cover = cover_from_image_bytes(std::move(*bytes))) return cover;
  }
  // Reached when no cover is named or the named record gives none. The scan takes the first usable
  // image and is bounded by the record count and the budget, so a book with many records stays
  // cheap.
  const std::uint64_t scan_end =
      std::min<std::uint64_t>(book.records.size(), static_cast<std::uint64_t>(first_image) + kMobiImageScanBudget);
  for (std::uint64_t i = first_image; i < scan_end; ++i) {
    auto bytes = read_palmdb_record(book, static_cast<std::uint32_t>(i), kMobiImageRecordLimit);
    if (!bytes || !covers::is_usable_cover_image(*bytes)) continue;
    if (auto cover = cover_from_image_bytes(std::move(*bytes))) return cover;
  }
  return std::nullopt;
}

}  // namespace

std::expected<std::vector<std::uint8_t>, std::string> read_palmdb_record(const PalmDbBook& book, std::uint32_t index,
                                                                         std::uint64_t limit) {
  if (index >= book.records.size()) return std::unexpected(fmt::format("PalmDB record {} is out of range", index));
  const PalmDbRecord& record = book.records[index];
  // A record longer than `limit` is cut to it, not refused. The cap also bounds the allocation, as
  // the range comes from the file.
  std::vector<std::uint8_t> bytes(std::min(limit, record.end - record.start));
  if (!read_exact_at(book.file.get(), bytes.data(), bytes.size(), record.start))
    return std::unexpected(errno == 0 ? std::string("unexpected end of file") : system_error_text(errno));
  return bytes;
}

std::expected<MobiHeader, std::string> read_mobi_header(std::span<const std::uint8_t> b) {
  const std::uint64_t size = b.size();
  if (size < 20 || std::string_view(reinterpret_cast<const char*>(b.data() + 16), 4) != "MOBI")
    return std::unexpected(std::string("Missing MOBI header"));
  if (size < 24) return std::unexpected(std::string("Truncated MOBI header"));
  // A field beyond the end of a short record yields its fallback instead of an error, so only the
  // first 24 bytes are required.
  auto field = [&](std::size_t at, std::uint32_t fallback) { return at + 4 <= size ? be32(b, at) : fallback; };
  MobiHeader h;
  const std::uint32_t header_length = be32(b, 20);
  const std::uint32_t encoding = field(28, 0);
  h.file_version = field(36, 0);
  const std::uint64_t name_offset = field(84, 0);
  const std::uint64_t name_length = field(88, 0);
  h.first_image_index = field(108, kMobiNone);
  // Byte 131 is the low byte of the big-endian word at 128, so this tests bit 0x40 of that word.
  const bool has_exth = size >= 132 && (b[131] & 0x40) != 0;

  // Both values are 32-bit numbers held in 64 bits, so their sum cannot wrap. A name range that
  // leaves the record is ignored.
  if (size >= 32 && name_offset + name_length <= size)
    h.title = collapse_whitespace(header_text(b.subspan(name_offset, name_length), encoding));
  std::optional<std::uint32_t> thumbnail_offset;
  if (size >= 32 && has_exth) read_exth(b, header_length, encoding, h, thumbnail_offset);
  // Done after the whole block is read, so a real cover offset is preferred whichever of the two
  // records comes first.
  if (!h.cover_offset || *h.cover_offset == kMobiNone) h.cover_offset = thumbnail_offset;
  return h;
}

MetadataResult read_mobi_metadata(const std::filesystem::path& path) {
  auto book = open_palmdb(path);
  if (!book) return std::unexpected(book.error());
  auto record0 = read_palmdb_record(*book, 0, kMobiHeaderRecordLimit);
  if (!record0) return std::unexpected(record0.error());
  auto header = read_mobi_header(*record0);
  if (!header) return std::unexpected(header.error());

  MobiHeader in_use = *header;
  // The KF8 header replaces the first one as a whole, so a field it lacks stays absent and is not
  // filled from record 0. If its record cannot be read or parsed, the first header stays in use.
  if (header->file_version < 8 && header->kf8_boundary && *header->kf8_boundary != kMobiNone) {
    if (auto kf8_record = read_palmdb_record(*book, *header->kf8_boundary, kMobiHeaderRecordLimit))
      if (auto kf8 = read_mobi_header(*kf8_record)) in_use = std::move(*kf8);
  }
  // The image base comes from record 0's header even when the offset comes from the KF8 one: a
  // base of 120 and an offset of 3 select record 123.
  auto cover = find_cover(*book, header->first_image_index, in_use.cover_offset);
  return BookMetadata{bound_metadata_text(std::move(in_use.title)), bound_metadata_text(std::move(in_use.author)),
                      std::move(cover)};
}

}  // namespace qm::metadata
