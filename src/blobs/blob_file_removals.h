// BlobFileRemovals: blob deletions whose files wait for the commit. A step that deletes blobs inside a
// transaction that may still roll back detaches their rows here (the rows change in the transaction) and
// the files are removed only after the transaction has committed, so a rollback never brings back a row
// whose file is gone. Nor before the commit is on disk: the removal could reach it first, and a power cut
// then bring back the rows without their files; so remove_files makes the log durable once for the whole
// batch (database_log_on_disk) and, when it cannot, leaves the files to the next start's sweep. Dropping
// the collection without calling remove_files (the rollback path) keeps every file.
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

  // Removes the remembered files, after the commit, once it is on disk. The rows already say the blobs are gone, so a file
  // that cannot be removed is only logged (warn, blob store target) and the rest are still removed.
  void remove_files() noexcept;

  const std::vector<std::filesystem::path>& files() const { return files_; }

 private:
  FileSystem* fs_;
  sql::Connection* conn_ = nullptr;  // the connection of the detaching transaction
  std::vector<std::filesystem::path> files_;
};

}  // namespace qm::blobs
