// The book file an import hashes and copies (`StagedBookFile`): a file the user picked, opened in place,
// or a copy of a handed-over file in the import cache ("book-imports" in the application's local data
// folder), which is deleted when the StagedBookFile goes. Also book_file_size, which reads a picked
// file's size the same way. Blocking calls for the blocking pool; they take no lock and share nothing.
//
// A picked file is opened once, read-only and without blocking, and must be a regular file: a FIFO or a
// device would otherwise hold the call (or read endless bytes); the digest and the copy are then both
// made through that one open file, so what is hashed is what is stored.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "core/files.h"
#include "core/unique_fd.h"

namespace qm::import {

// The folder of the import cache inside the application's local data folder.
inline constexpr std::string_view kImportCacheDirName = "book-imports";
// The refusal of a picked path that names a FIFO, a device, a folder or a socket.
using qm::kNotARegularFileText;

class StagedBookFile {
 public:
  // The user's own file, read in place; never changed or deleted.
  StagedBookFile(UniqueFd file, std::filesystem::path path);
  // A staging file `name` inside the open folder `cache`, deleted with this object.
  StagedBookFile(UniqueFd file, UniqueFd cache, std::filesystem::path path, std::string name);
  StagedBookFile(StagedBookFile&&) = default;
  StagedBookFile& operator=(StagedBookFile&&) = delete;
  ~StagedBookFile();

  // Open for reading; the digest and the copy read it through this descriptor.
  int fd() const { return file_.get(); }
  const std::filesystem::path& path() const { return path_; }
  bool is_staging_copy() const { return !staging_name_.empty(); }
  // Deletes the staging file now (nothing for the user's own file); also what the destructor does.
  void release();

 private:
  UniqueFd file_;
  UniqueFd cache_;
  std::filesystem::path path_;
  std::string staging_name_;
};

// The "path" source: `location` is a file path or a "file:" URL (core/file_url.h), opened in place.
// Failures are "Failed to open selected book: " followed by the reason: the URL refusals and "not a
// regular file" with code "internal", the system's open errors with their mapped code.
StagedBookFile open_selected_book_file(std::string_view location);

// Copies an open file, from its offset to its end, into a new staging file ".tmp" + six random letters
// and digits of `local_data_dir`/"book-imports" (created with its parents when missing). Failures:
// "Failed to create the import cache: …", "Failed to create an import staging file: …" and "Failed to
// stage selected book: …", with the mapped code; a failed copy leaves no file behind.
StagedBookFile stage_into_import_cache(const std::filesystem::path& local_data_dir, int source);

// The size of the file a location names, opened as open_selected_book_file opens it, or the text
// "Failed to open <location>: <reason>" / "Failed to inspect selected book <location>: <reason>".
std::expected<std::uint64_t, std::string> book_file_size(std::string_view location);

}  // namespace qm::import
