// The MOBI and AZW3 metadata reader: reads the PalmDB container's header and record list, parses record 0
// as a MOBI header with its EXTH block, prefers the KF8 header of a joint MOBI/KF8 file, and looks for the
// cover among the image records. It never touches the text records, never decompresses anything and never
// loads the whole file: every read is one record under a byte limit. Plain blocking functions.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "core/unique_fd.h"
#include "metadata/book_metadata.h"

namespace qm::metadata {

inline constexpr std::uint64_t kMobiHeaderRecordLimit = 262'144;  // record 0 and the KF8 header record
inline constexpr std::uint64_t kMobiImageRecordLimit = 20'971'520;
inline constexpr std::uint32_t kMobiImageScanBudget = 48;  // image records the cover scan looks at
inline constexpr std::uint32_t kMobiNone = 0xFFFFFFFF;     // "no record" in header and EXTH fields

// One record's byte range: from its data offset to the next record's (the last to the file's end); an
// end below the start is raised to the start, so such a record is empty.
struct PalmDbRecord {
  std::uint64_t start = 0;
  std::uint64_t end = 0;
};

struct PalmDbBook {
  UniqueFd file;
  std::uint64_t length = 0;
  std::vector<PalmDbRecord> records;
};

struct MobiHeader {
  std::optional<std::string> title;
  std::optional<std::string> author;
  std::optional<std::uint32_t> kf8_boundary;  // index of the record holding the KF8 header
  std::optional<std::uint32_t> cover_offset;  // from the first image record
  std::uint32_t file_version = 0;
  std::uint32_t first_image_index = kMobiNone;
};

// The reader for the format words "mobi" and "azw3".
MetadataResult read_mobi_metadata(const std::filesystem::path& path);

// At most `limit` bytes of record `index` (a longer record is cut, not refused); "PalmDB record <i> is out
// of range" or the system's error text.
std::expected<std::vector<std::uint8_t>, std::string> read_palmdb_record(const PalmDbBook& book, std::uint32_t index,
                                                                         std::uint64_t limit);

// A header record parsed: "Missing MOBI header", "Truncated MOBI header", or the header. A malformed EXTH
// block ends EXTH parsing without an error.
std::expected<MobiHeader, std::string> read_mobi_header(std::span<const std::uint8_t> record);

}  // namespace qm::metadata
