// The blob tests' library, planned for real: a library with four cover blobs is staged as its backup,
// then changed the way a device changes after a backup (one blob's metadata edited, one re-stored with
// other bytes, one deleted with its file, one added), and planned against. The plan's file kinds come
// out as the restore sees them: "cover:same" same, "cover:changed" different, "cover:gone" source only,
// "cover:new" target only.
#pragma once

#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <string_view>

#include "blobs/blob_key.h"
#include "restore/1_plan/plan_fixture.h"

namespace qm::restore::testing {

inline std::string blob_path(std::string_view key) { return blobs::blob_storage_uri(blobs::percent_encode_blob_key(key)); }

inline const std::string kSameBlob = blob_path("cover:same");
inline const std::string kChangedBlob = blob_path("cover:changed");
inline const std::string kGoneBlob = blob_path("cover:gone");
inline const std::string kNewBlob = blob_path("cover:new");

struct BlobPlanFixture : PlanFixture {
  // A file of the live data directory at `path` ("plugins/<id>/…").
  void live_file(const std::string& path, std::string_view text) {
    std::filesystem::create_directories((library.data / path).parent_path());
    std::ofstream(library.data / path, std::ios::binary | std::ios::trunc) << text;
  }
  // The backup's side of the four blobs.
  void put_backup_blobs() {
    library.put_blob("cover:same", "same bytes");
    library.put_blob("cover:changed", "backup bytes");
    library.put_blob("cover:gone", "gone bytes");
    library.live.exec(
        "UPDATE blob_objects SET created_at='2024-01-01T00:00:00.000Z', last_accessed_at='2024-02-02T00:00:00.000Z', "
        "mime_type='image/png' WHERE key='cover:same'");
  }
  // What the device did after the backup.
  void change_live_blobs() {
    library.live.exec(
        "UPDATE blob_objects SET created_at='2030-01-01T00:00:00.000Z', last_accessed_at=NULL, mime_type='image/jpeg' "
        "WHERE key='cover:same'");
    library.put_blob("cover:changed", "live bytes, longer");
    library.live.exec("DELETE FROM blob_sync_state WHERE blob_key='cover:gone'; DELETE FROM blob_objects WHERE key='cover:gone'");
    std::filesystem::remove(library.data / kGoneBlob);
    library.put_blob("cover:new", "new bytes");
  }
  // The four blobs backed up, changed, and planned; `edit_stage` may change the staged backup first.
  void plan_changed_blobs(const std::function<void(StagedBackup&)>& edit_stage = {}) {
    put_backup_blobs();
    StagedBackup staged = library.stage_backup();
    if (edit_stage) edit_stage(staged);
    change_live_blobs();
    park(std::move(staged));
    plan();
  }
};

}  // namespace qm::restore::testing
