// A small PalmDB writer for the MOBI reader's tests: the container header and record list, a record 0
// (or KF8 header record) with the PalmDOC and MOBI headers, EXTH records and the full name, and any other
// record given as bytes. Offsets and lengths can be set to damaged values on purpose.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace qm::testing_support {

inline constexpr std::uint32_t kNoRecord = 0xFFFFFFFF;

struct ExthRecord {
  std::uint32_t type;
  std::string data;
};

// EXTH data holding one big-endian 32-bit number (types 121, 201, 202).
std::string exth_number(std::uint32_t value);

struct MobiHeaderRecord {
  std::uint32_t encoding = 65001;  // 65001 UTF-8, 1252 windows-1252
  std::uint32_t file_version = 6;
  std::string full_name = "A Title";
  std::uint32_t first_image_index = kNoRecord;
  std::optional<std::vector<ExthRecord>> exth = std::nullopt;  // written, and flagged, when present
  std::uint32_t header_length = 232;
};

// Record 0 (or a KF8 header record): PalmDOC header, MOBI header, EXTH, then the full name.
std::string mobi_header_record(const MobiHeaderRecord& header);

// A PalmDB file: 78-byte header with the record count, the record list, then the records in order.
std::string palmdb_file(const std::vector<std::string>& records);

}  // namespace qm::testing_support
