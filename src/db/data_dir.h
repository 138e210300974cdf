// DataDir: the absolute path of the application data directory, where the database file and every
// other per-user file of the engine lives ("blobs", "plugins", "secret.key" …). The shell layer
// resolves it (XDG data home plus the application identifier) and hands it to open_database.
//
// A plain immutable value, managed for the life of the application; safe to read from any thread.
#pragma once

#include <filesystem>
#include <optional>
#include <string_view>

#include "core/sqlite.h"

namespace qm::db {

class DataDir {
 public:
  explicit DataDir(std::filesystem::path path) : path_(std::move(path)) {}

  const std::filesystem::path& path() const { return path_; }
  // A file or folder directly inside the data directory.
  std::filesystem::path join(std::string_view name) const { return path_ / name; }

 private:
  std::filesystem::path path_;
};

// Creates the data directory `path` and every missing parent with mode 0700 (create_private_directories
// of core/files.h): an existing directory keeps its mode; a failure is the mapped file-system error.
void create_data_dir(const std::filesystem::path& path);

// The data directory of a connection open_database opened: the folder of its main database file, which
// open_database always places directly inside it. Absent for a database without a file (in memory or
// temporary).
std::optional<std::filesystem::path> data_dir_of(sql::Connection& conn);

}  // namespace qm::db