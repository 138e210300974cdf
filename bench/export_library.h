// The data folders of the export benchmarks: the database with the shipped plugins and one installed
// plugin, and book files cut from a pool of random bytes (no two alike, none compressible), each with its
// digest for its registered row.
#pragma once

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <span>
#include <string>

#include "core/sha256.h"
#include "core/sqlite.h"
#include "db/database.h"
#include "plugins/bundled_plugins.h"

namespace qm::bench {

// The database of `data` (made when missing), the shipped plugins and the installed plugin "reader".
inline sql::Connection open_export_data_folder(const std::filesystem::path& data) {
  sql::Connection conn = db::open_database(data).connection;
  plugins::extract_bundled_plugins(data, "bench", plugins::embedded_bundled_plugins());
  std::filesystem::create_directories(data / "plugins/reader/lib");
  std::ofstream(data / "plugins/reader/manifest.json") << R"({"id":"reader","name":"Reader","schemaVersion":1})";
  std::ofstream(data / "plugins/reader/lib/main.js") << std::string(200'000, 'j');
  std::filesystem::create_directories(data / "blobs");
  return conn;
}

// A file of `size` bytes of `pool`, its pieces taken from `start` on; answers its SHA-256.
inline std::string write_pool_file(const std::filesystem::path& path, std::uint64_t size,
                                   std::span<const std::uint8_t> pool, std::uint64_t start) {
  std::ofstream out(path, std::ios::binary);
  Sha256 digest;
  for (std::uint64_t left = size, at = start; left > 0;) {
    const std::uint64_t offset = at % (pool.size() / 2);
    const std::uint64_t n = std::min<std::uint64_t>(left, pool.size() / 2);
    const std::span<const std::uint8_t> piece(pool.data() + offset, n);
    out.write(reinterpret_cast<const char*>(piece.data()), static_cast<std::streamsize>(n));
    digest.update(piece);
    left -= n;
    at += n + 1;
  }
  return digest.finish_hex();
}

}  // namespace qm::bench
