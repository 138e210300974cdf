/*
 * Builds the inventory in two layers: a file capture whose source and destination are the same
 * root yields the managed files, then the live blob rows of the database are laid over them. Files
 * under the blob prefix first get keyless entries, which the rows overwrite or add to. The rows
 * come last because each is judged against the finished file map. The inventory is a local until
 * it is returned, so a throw at any step discards it whole.
 */
#include "restore/base/file_inventory.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <set>

#include "backup/archive_member_path.h"
#include "core/directory_listing.h"
#include "backup/file_capture.h"
#include "blobs/blob_key.h"
#include "blobs/blob_queries.h"
#include "core/command_error.h"
#include "core/unicode_case.h"
#include "secrets/secret_rows.h"

namespace qm::restore {
namespace {

CommandError inventory_refused(std::string_view message) { return CommandError::backup_incomplete(std::string(message)); }

void require_owned_target_root(const std::filesystem::path& root) {
  if (entry_kind(stat_no_follow(AT_FDCWD, root.c_str()).st_mode) != EntryKind::directory) {
    throw inventory_refused("backup target root is not an owned directory");
  }
}

// Presence is tested first, then size, then digest, and a column the row leaves null is not
// compared. A row stating 10 bytes against a file of 12 is a registry_mismatch even without a
// storage_uri, while a row with a storage_uri but neither size nor digest counts as local.
BlobAvailability availability_of(const backup::CapturedFile* file, const std::optional<std::string>& storage_uri,
                                 std::optional<std::int64_t> byte_size, const std::optional<std::string>& sha256) {
  if (!file) return storage_uri ? BlobAvailability::missing_local_file : BlobAvailability::unavailable;
  // The cast cannot wrap, because the caller has already refused a negative byte_size.
  if (byte_size && static_cast<std::uint64_t>(*byte_size) != file->byte_size) return BlobAvailability::registry_mismatch;
  if (sha256 && *sha256 != file->sha256) return BlobAvailability::registry_mismatch;
  return storage_uri ? BlobAvailability::local : BlobAvailability::unregistered_file;
}

void check_registered_blobs(sql::Connection& conn, BackupFileInventory& inventory,
                            const backup::Checkpoint& checkpoint) {
  std::set<std::string> accepted;
  blobs::for_each_live_blob_row(conn, [&](blobs::LiveBlobRow& row) {
    backup::pass_checkpoint(checkpoint);
    // The count is tested before the insert, so the 100,000th row still passes with 99,999
    // accepted and the next one is refused.
    if (row.key.empty() || row.key.size() > kMaxInventoryBlobKeyBytes || accepted.size() >= kMaxInventoryBlobRows) {
      throw inventory_refused("invalid or excessive target blob identities");
    }
    std::string path = blobs::blob_storage_uri(blobs::percent_encode_blob_key(row.key));
    backup::check_registered_member_path(path);
    // The set holds encoded paths, not keys, so two keys that encode to one path are refused as
    // well.
    if (!accepted.insert(path).second || (row.storage_uri && *row.storage_uri != path) ||
        (row.byte_size && *row.byte_size < 0)) {
      throw inventory_refused("invalid target blob registration");
    }
    const auto file = inventory.files.find(path);
    const BlobAvailability availability = availability_of(file == inventory.files.end() ? nullptr : &file->second,
                                                          row.storage_uri, row.byte_size, row.sha256);
    // Assigning replaces the keyless entry made from the file walk; a plain emplace would keep
    // that entry and lose the row's key and state.
    inventory.blobs.insert_or_assign(std::move(path), TargetBlob{std::move(row.key), availability});
  });
}

}  // namespace

BackupFileInventory walk_backup_file_inventory(sql::Connection& conn, const std::filesystem::path& root,
                                               const backup::BundledProgramSource& program_source,
                                               const backup::Checkpoint& checkpoint, FileSystem& fs) {
  backup::pass_checkpoint(checkpoint);
  require_owned_target_root(root);
  backup::FileCapture capture;
  capture.source_root = root;
  capture.destination_root = root;
  capture.checkpoint = checkpoint;
  capture.program_source = program_source;
  capture.file_system = &fs;
  backup::capture_managed_blobs(capture);
  backup::capture_installed_plugins(capture, "plugins");
  backup::capture_installed_plugins(capture, "bundled-plugins");
  backup::capture_key_file_if_present(capture, root);

  BackupFileInventory inventory;
  for (backup::CapturedFile& file : backup::collect_captured_files(capture)) {
    std::string path = file.path;
    // The end hint saves a search when paths arrive in ascending order; any other order still
    // gives a correct map. The path is copied out first, so the stored file keeps its own.
    inventory.files.emplace_hint(inventory.files.end(), std::move(path), std::move(file));
  }
  // Paths one lower case apart would land on one file of a case-insensitive disk.
  std::set<std::string> lowered;
  for (const auto& [path, file] : inventory.files) {
    backup::pass_checkpoint(checkpoint);
    backup::check_archive_member_path(path);
    if (!lowered.insert(unicode_lower(path)).second) throw inventory_refused("case-colliding target managed paths");
  }
  for (const auto& [path, file] : inventory.files) {
    // The default TargetBlob has no key and reads unregistered_file, which remains the answer for
    // a file that no row claims.
    if (path.starts_with(blobs::kStorageUriPrefix)) inventory.blobs.emplace(path, TargetBlob{});
  }
  check_registered_blobs(conn, inventory, checkpoint);
  // Every stored secret must open with the target's key file; each plaintext is wiped and dropped at once.
  secrets::open_every_stored_secret(conn, root, [&](std::string_view) { backup::pass_checkpoint(checkpoint); });
  return inventory;
}

}  // namespace qm::restore
