#include "blobs/blob_file_removals.h"

#include "blobs/blob_put_records.h"
#include "blobs/blob_store.h"
#include "core/command_error.h"
#include "core/log.h"

namespace qm::blobs {

namespace {
constexpr std::string_view kBlobsTarget = "quire_mark_desktop_lib::storage::blobs";
}

void BlobFileRemovals::detach(sql::Connection& conn, const std::filesystem::path& data_dir, std::string_view key) {
  if (auto path = detach_blob_object(conn, data_dir, key)) files_.push_back(std::move(*path));
  conn_ = &conn;
}

void BlobFileRemovals::remove_files() noexcept {
  try {
    if (!files_.empty() && !database_log_on_disk(*conn_)) {
      log::info(kBlobsTarget, "{} deleted blob files left for the next start", files_.size());
      files_.clear();
      return;
    }
  } catch (...) {
    files_.clear();
    return;
  }
  for (const auto& path : files_) {
    try {
      remove_blob_file(path, *fs_);
    } catch (const CommandError& e) {
      log::warn(kBlobsTarget, "deleted blob file could not be removed: {} {}", path.string(), e.display());
    } catch (...) {
    }
  }
  files_.clear();
}

}  // namespace qm::blobs
