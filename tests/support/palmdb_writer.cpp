/*
 * Builds book files in memory as strings of bytes, with big-endian numbers set at fixed offsets or
 * appended. A test makes record 0 from a header description, adds further records as plain bytes,
 * and joins them into one container whose list gives each record's offset from the start of the
 * file. Values are not checked, so damaged ones go into the result as given.
 */
#include "support/palmdb_writer.h"

namespace qm::testing_support {
namespace {

// Grows the string with zeros when the four bytes do not fit, so writing at the current size
// appends.
void put_be32(std::string& b, std::size_t at, std::uint32_t v) {
  if (b.size() < at + 4) b.resize(at + 4, '\0');
  for (int i = 0; i < 4; ++i) b[at + i] = static_cast<char>((v >> (24 - 8 * i)) & 0xFF);
}

void append_be32(std::string& b, std::uint32_t v) { put_be32(b, b.size(), v); }

}  // namespace

std::string exth_number(std::uint32_t value) {
  std::string data;
  append_be32(data, value);
  return data;
}

std::string mobi_header_record(const MobiHeaderRecord& h) {
  std::string r(16, '\0');  // PalmDOC header: no compression, the counts are not read
  r += "MOBI";
  put_be32(r, 20, h.header_length);
  put_be32(r, 24, 2);  // book
  put_be32(r, 28, h.encoding);
  put_be32(r, 36, h.file_version);
  put_be32(r, 108, h.first_image_index);
  put_be32(r, 128, h.exth ? 0x40 : 0);
  // Pads or cuts to the stated length: with the default 232, EXTH starts at 16 + 232 = 248.
  r.resize(16 + h.header_length, '\0');
  if (h.exth) {
    std::string block = "EXTH";
    std::string records;
    for (const auto& e : *h.exth) {
      append_be32(records, e.type);
      append_be32(records, static_cast<std::uint32_t>(8 + e.data.size()));
      records += e.data;
    }
    // The length includes these 12 bytes of tag, length and count: one record with 4 bytes of data
    // gives 12 + 12 = 24.
    append_be32(block, static_cast<std::uint32_t>(12 + records.size()));
    append_be32(block, static_cast<std::uint32_t>(h.exth->size()));
    r += block + records;
  }
  // Set this late because the name starts where the header and EXTH end.
  put_be32(r, 84, static_cast<std::uint32_t>(r.size()));
  put_be32(r, 88, static_cast<std::uint32_t>(h.full_name.size()));
  r += h.full_name;
  r.append(4 - r.size() % 4, '\0');
  return r;
}

std::string palmdb_file(const std::vector<std::string>& records) {
  std::string file(76, '\0');
  file.replace(0, 9, "test-book");
  file.replace(60, 8, "BOOKMOBI");
  file += static_cast<char>((records.size() >> 8) & 0xFF);
  file += static_cast<char>(records.size() & 0xFF);
  // For two records the first starts at 78 + 16 + 2 = 96; the 2 is the gap written below.
  std::uint32_t offset = static_cast<std::uint32_t>(78 + 8 * records.size() + 2);
  for (std::size_t i = 0; i < records.size(); ++i) {
    append_be32(file, offset);
    append_be32(file, static_cast<std::uint32_t>(i) * 2);  // attributes 0, unique id
    offset += static_cast<std::uint32_t>(records[i].size());
  }
  file += std::string(2, '\0');  // the customary gap after the record list
  for (const auto& r : records) file += r;
  return file;
}

}  // namespace qm::testing_support
