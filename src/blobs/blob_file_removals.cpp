#include "blobs/blob_file_removals.h"

#include "blobs/blob_key.h"
#include "blobs/blob_store.h"
#include "core/command_error.h"
#include "core/log.h"

namespace qm::blobs {

namespace {
constexpr std::string_view kBlobsTarget = "quire_mark_desktop_lib::storage::blobs";
}

void BlobFileRemovals::detach(sql::Connection& conn, const std::filesystem::path& data_dir, std::string_view key) {
  if (auto location = detach_blob_object(conn, data_dir, key, *fs_))
    detached_.push_back({data_dir, std::string(key), std::move(*location)});
  conn_ = &conn;
}

void BlobFileRemovals::remove_files() noexcept {
  for (const Detached& d : detached_) {
    try {
      remove_deleted_blob_file(*conn_, d.data_dir, d.key, d.location, *fs_);
    } catch (const std::exception& e) {
      log::warn(kBlobsTarget, "deleted blob file {} left for a later start: {}", d.location, e.what());
    } catch (...) {
    }
  }
  detached_.clear();
}

std::vector<std::filesystem::path> BlobFileRemovals::files() const {
  std::vector<std::filesystem::path> out;
  for (const Detached& d : detached_) out.push_back(join_managed_location(d.data_dir, d.location));
  return out;
}

}  // namespace qm::blobs
