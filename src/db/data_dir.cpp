/*
 * Creates the data directory and recovers its path from an open connection's main file.
 */
#include "db/data_dir.h"

#include <sqlite3.h>

#include "core/files.h"

namespace qm::db {

void create_data_dir(const std::filesystem::path& path) { create_private_directories(path); }

std::optional<std::filesystem::path> data_dir_of(sql::Connection& conn) {
  const char* file = sqlite3_db_filename(conn.handle(), "main");
  // For a database without a file, SQLite may answer null or an empty string.
  if (file == nullptr || *file == '\0') return std::nullopt;
  return std::filesystem::path(file).parent_path();
}

}  // namespace qm::db
