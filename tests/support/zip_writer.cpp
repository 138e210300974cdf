#include "support/zip_writer.h"

#include <zip.h>

#include <cstring>
#include <fstream>
#include <iterator>
#include <stdexcept>

namespace qm::testing_support {
namespace {

std::uint32_t le32(const std::string& b, std::size_t at) {
  return static_cast<std::uint8_t>(b[at]) | static_cast<std::uint8_t>(b[at + 1]) << 8 |
         static_cast<std::uint8_t>(b[at + 2]) << 16 | static_cast<std::uint32_t>(static_cast<std::uint8_t>(b[at + 3])) << 24;
}
std::uint16_t le16(const std::string& b, std::size_t at) {
  return static_cast<std::uint16_t>(static_cast<std::uint8_t>(b[at]) | static_cast<std::uint8_t>(b[at + 1]) << 8);
}
void put_le32(std::string& b, std::size_t at, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) b[at + i] = static_cast<char>((v >> (8 * i)) & 0xFF);
}

}  // namespace

void write_zip(const std::filesystem::path& path, const std::vector<ZipMember>& members) {
  if (members.empty()) {
    // libzip writes no file for an archive without entries: the end record alone is a valid empty one.
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write("PK\x05\x06", 4);
    out.write(std::string(18, '\0').data(), 18);
    return;
  }
  int error = 0;
  zip_t* archive = zip_open(path.c_str(), ZIP_CREATE | ZIP_TRUNCATE, &error);
  if (!archive) throw std::runtime_error("zip_open failed");
  for (const auto& m : members) {
    zip_source_t* source = zip_source_buffer(archive, m.bytes.data(), m.bytes.size(), 0);
    const zip_int64_t index = source ? zip_file_add(archive, m.name.c_str(), source, ZIP_FL_ENC_UTF_8) : -1;
    if (index < 0) {
      if (source) zip_source_free(source);
      zip_discard(archive);
      throw std::runtime_error("zip_file_add failed for " + m.name);
    }
    if (m.stored) zip_set_file_compression(archive, static_cast<zip_uint64_t>(index), ZIP_CM_STORE, 0);
    if (m.unix_mode) {
      zip_file_set_external_attributes(archive, static_cast<zip_uint64_t>(index), 0, ZIP_OPSYS_UNIX,
                                       static_cast<zip_uint32_t>(*m.unix_mode) << 16);
    }
  }
  // The member bytes must stay alive until here: libzip reads the buffers when it closes.
  if (zip_close(archive) != 0) {
    zip_discard(archive);
    throw std::runtime_error("zip_close failed");
  }
}

void set_declared_size(const std::filesystem::path& path, std::string_view name, std::uint32_t size) {
  std::string bytes;
  {
    std::ifstream in(path, std::ios::binary);
    bytes.assign(std::istreambuf_iterator<char>(in), {});
  }
  const std::size_t eocd = bytes.rfind(std::string("PK\x05\x06", 4));
  if (eocd == std::string::npos) throw std::runtime_error("no end of central directory");
  const std::uint16_t count = le16(bytes, eocd + 10);
  std::size_t p = le32(bytes, eocd + 16);
  for (std::uint16_t i = 0; i < count; ++i) {
    if (le32(bytes, p) != 0x02014b50) throw std::runtime_error("bad central directory");
    const std::uint16_t name_len = le16(bytes, p + 28);
    const std::uint16_t extra_len = le16(bytes, p + 30);
    const std::uint16_t comment_len = le16(bytes, p + 32);
    if (std::string_view(bytes).substr(p + 46, name_len) == name) {
      put_le32(bytes, p + 24, size);
      put_le32(bytes, le32(bytes, p + 42) + 22, size);
      std::ofstream out(path, std::ios::binary | std::ios::trunc);
      out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
      return;
    }
    p += 46 + name_len + extra_len + comment_len;
  }
  throw std::runtime_error("no member named " + std::string(name));
}

}  // namespace qm::testing_support
