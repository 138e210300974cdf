// BlobFileRemovals: blob deletions whose files wait for the commit. A step that deletes blobs inside a
// transaction that may still roll back detaches their rows here (the rows change in the transaction) and
// hands the files over only after the transaction has committed, so a rollback never brings back a row
// whose file is gone. Nor do they go before the commit is on disk: remove_files leaves them to the
// database's own course (remove_deleted_blob_files), with no flush forced for the batch. Dropping the
// collection without calling remove_files (the rollback path) keeps every file.
//
// Owned by one store call on the thread that holds the connection; not shared.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "blobs/blob_store.h"
#include "core/file_system.h"
#include "core/sqlite.h"

namespace qm::blobs {

class BlobFileRemovals {
 public:
  // The files are removed through `fs` (once it is gone, they wait for a later start).
  explicit BlobFileRemovals(FileSystem& fs = posix_file_system()) : fs_(&fs) {}

  // detach_blob_object for `key`, remembering its file. Every detach of one collection is of the same
  // data folder. Throws CommandError.
  void detach(sql::Connection& conn, const std::filesystem::path& data_dir, std::string_view key);

  // After the commit: the remembered files go once it is on disk. The rows already say the blobs are
  // gone, so a file that cannot be removed then is only logged (warn, blob store target).
  void remove_files() noexcept;

  // The remembered files, in the order detached.
  std::vector<std::filesystem::path> files() const;

 private:
  FileSystem* fs_;
  sql::Connection* conn_ = nullptr;  // the connection of the detaching transaction
  std::filesystem::path data_dir_;
  std::vector<DeletedBlobFile> detached_;
};

}  // namespace qm::blobs
