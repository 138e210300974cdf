#include "blobs/blob_file_removals.h"

#include "blobs/blob_store.h"
#include "core/command_error.h"
#include "core/log.h"

namespace qm::blobs {

namespace {
constexpr std::string_view kBlobsTarget = "quire_mark_desktop_lib::storage::blobs";
}

void BlobFileRemovals::detach(sql::Connection& conn, const std::filesystem::path& data_dir, std::string_view key) {
  if (auto path = detach_blob_object(conn, data_dir, key)) files_.push_back(std::move(*path));
}

void BlobFileRemovals::remove_files() noexcept {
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
