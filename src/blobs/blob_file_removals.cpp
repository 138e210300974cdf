/*
 * Gathers the files of blobs detached during a transaction and hands them over as one batch
 * afterwards: detach fills the list that files reads and remove_files empties, so a second
 * remove_files does nothing.
 */
#include "blobs/blob_file_removals.h"

#include "blobs/blob_key.h"
#include "blobs/blob_settled_mark.h"
#include "blobs/blob_store.h"
#include "core/command_error.h"
#include "core/log.h"

namespace qm::blobs {

namespace {
constexpr std::string_view kBlobsTarget = "quire_mark_desktop_lib::storage::blobs";
}

void BlobFileRemovals::detach(sql::Connection& conn, const std::filesystem::path& data_dir, std::string_view key) {
  if (auto location = detach_blob_object(conn, data_dir, key, *fs_)) {
    // Every remembered location is joined to this one folder, which only the first remembered file
    // sets.
    if (detached_.empty()) data_dir_ = data_dir;
    detached_.push_back({std::string(key), std::move(*location)});
  }
  conn_ = &conn;
}

void BlobFileRemovals::remove_files() noexcept {
  if (detached_.empty()) return;
  // The function is noexcept, so an exception from the removal that left it would end the process.
  try {
    remove_deleted_blob_files(*conn_, data_dir_, std::move(detached_), *fs_);
  } catch (const std::exception& e) {
    note_blob_files_left(data_dir_);
    log::warn(kBlobsTarget, "{} deleted blob files left for a later start: {}", detached_.size(), e.what());
  } catch (...) {
    note_blob_files_left(data_dir_);
  }
  detached_.clear();
}

std::vector<std::filesystem::path> BlobFileRemovals::files() const {
  std::vector<std::filesystem::path> out;
  for (const DeletedBlobFile& d : detached_) out.push_back(join_managed_location(data_dir_, d.location));
  return out;
}

}  // namespace qm::blobs
