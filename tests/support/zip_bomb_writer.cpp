#include "support/zip_bomb_writer.h"

#include <zlib.h>

#include <fstream>
#include <stdexcept>
#include <vector>

namespace qm::testing_support {

namespace {

void put_le16_at_end(std::string& b, std::uint32_t v) {
  b.push_back(static_cast<char>(v & 0xFF));
  b.push_back(static_cast<char>((v >> 8) & 0xFF));
}
void put_le32_at_end(std::string& b, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) b.push_back(static_cast<char>((v >> (8 * i)) & 0xFF));
}

// Raw deflate of `input` ending with `flush` (Z_FULL_FLUSH: a byte-aligned piece that needs nothing
// before it; Z_FINISH: the final block).
std::string raw_deflate(const std::string& input, int flush) {
  z_stream z{};
  if (deflateInit2(&z, 9, Z_DEFLATED, -15, 9, Z_DEFAULT_STRATEGY) != Z_OK) throw std::runtime_error("deflateInit2");
  std::vector<Bytef> out(deflateBound(&z, input.size()) + 64);
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(input.data()));
  z.avail_in = static_cast<uInt>(input.size());
  z.next_out = out.data();
  z.avail_out = static_cast<uInt>(out.size());
  const int rc = deflate(&z, flush);
  deflateEnd(&z);
  if (rc != Z_OK && rc != Z_STREAM_END) throw std::runtime_error("deflate");
  return std::string(out.begin(), out.end() - z.avail_out);
}

struct RawEntry {
  std::string name;
  std::uint16_t method;  // 0 stored, 8 deflated
  std::uint32_t crc;
  std::string data;
  std::uint32_t size;
};

}  // namespace

void write_zip_bomb(const std::filesystem::path& path, const std::vector<ZipMember>& members,
                    const std::string& bomb_name, std::uint32_t inflated_mib) {
  std::vector<RawEntry> entries;
  for (const auto& m : members) {
    const auto crc = static_cast<std::uint32_t>(
        crc32(0, reinterpret_cast<const Bytef*>(m.bytes.data()), static_cast<uInt>(m.bytes.size())));
    entries.push_back({m.name, 0, crc, m.bytes, static_cast<std::uint32_t>(m.bytes.size())});
  }
  const std::string mib(std::size_t{1} << 20, '\0');
  const std::string piece = raw_deflate(mib, Z_FULL_FLUSH);
  const auto piece_crc = crc32(0, reinterpret_cast<const Bytef*>(mib.data()), static_cast<uInt>(mib.size()));
  std::string bomb;
  bomb.reserve(piece.size() * inflated_mib + 16);
  uLong crc = 0;
  for (std::uint32_t i = 0; i < inflated_mib; ++i) {
    bomb += piece;
    crc = i == 0 ? piece_crc : crc32_combine(crc, piece_crc, static_cast<z_off_t>(mib.size()));
  }
  bomb += raw_deflate("", Z_FINISH);
  entries.push_back({bomb_name, 8, static_cast<std::uint32_t>(crc), std::move(bomb),
                     static_cast<std::uint32_t>(std::uint64_t{inflated_mib} << 20)});

  std::string file, directory;
  for (const RawEntry& e : entries) {
    const auto offset = static_cast<std::uint32_t>(file.size());
    put_le32_at_end(file, 0x04034b50);
    put_le16_at_end(file, 20);
    put_le16_at_end(file, 0);
    put_le16_at_end(file, e.method);
    put_le16_at_end(file, 0);
    put_le16_at_end(file, 0x21);  // 1980-01-01
    put_le32_at_end(file, e.crc);
    put_le32_at_end(file, static_cast<std::uint32_t>(e.data.size()));
    put_le32_at_end(file, e.size);
    put_le16_at_end(file, static_cast<std::uint32_t>(e.name.size()));
    put_le16_at_end(file, 0);
    file += e.name;
    file += e.data;

    put_le32_at_end(directory, 0x02014b50);
    put_le16_at_end(directory, 3 << 8 | 20);
    put_le16_at_end(directory, 20);
    put_le16_at_end(directory, 0);
    put_le16_at_end(directory, e.method);
    put_le16_at_end(directory, 0);
    put_le16_at_end(directory, 0x21);
    put_le32_at_end(directory, e.crc);
    put_le32_at_end(directory, static_cast<std::uint32_t>(e.data.size()));
    put_le32_at_end(directory, e.size);
    put_le16_at_end(directory, static_cast<std::uint32_t>(e.name.size()));
    put_le16_at_end(directory, 0);
    put_le16_at_end(directory, 0);
    put_le16_at_end(directory, 0);
    put_le16_at_end(directory, 0);
    put_le32_at_end(directory, 0100644u << 16);
    put_le32_at_end(directory, offset);
    directory += e.name;
  }
  const auto directory_offset = static_cast<std::uint32_t>(file.size());
  file += directory;
  put_le32_at_end(file, 0x06054b50);
  put_le16_at_end(file, 0);
  put_le16_at_end(file, 0);
  put_le16_at_end(file, static_cast<std::uint32_t>(entries.size()));
  put_le16_at_end(file, static_cast<std::uint32_t>(entries.size()));
  put_le32_at_end(file, static_cast<std::uint32_t>(directory.size()));
  put_le32_at_end(file, directory_offset);
  put_le16_at_end(file, 0);
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(file.data(), static_cast<std::streamsize>(file.size()));
  if (!out) throw std::runtime_error("cannot write " + path.string());
}

}  // namespace qm::testing_support
