// BlobFileRemovals: blob deletions whose files wait for the commit. A step that deletes blobs inside a
// transaction that may still roll back detaches their rows here (the rows change in the transaction) and
// the files are removed only after the transaction has committed, so a rollback never brings back a row
// whose file is gone. Dropping the collection without calling remove_files (the rollback path) keeps
// every file.
//
// Owned by one store call on the thread that holds the connection; not shared.
#pragma once

#include <filesystem>
#include <string_view>
#include <vector>

#include "core/file_system.h"
#include "core/sqlite.h"

namespace qm::blobs {

class BlobFileRemovals {
 public:
  // The files are removed through `fs`, which must outlive the collection.
  explicit BlobFileRemovals(FileSystem& fs = posix_file_system()) : fs_(&fs) {}

  // detach_blob_object for `key`, remembering its file. Throws CommandError.
  void detach(sql::Connection& conn, const std::filesystem::path& data_dir, std::string_view key);

  // Removes the remembered files, after the commit. The rows already say the blobs are gone, so a file
  // that cannot be removed is only logged (warn, blob store target) and the rest are still removed.
  void remove_files() noexcept;

  const std::vector<std::filesystem::path>& files() const { return files_; }

 private:
  FileSystem* fs_;
  std::vector<std::filesystem::path> files_;
};

}  // namespace qm::blobs
