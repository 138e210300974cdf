/*
 * Finds the live blobs whose files are not there, and checks an export before its archive is
 * written. The catalog compares a stored location with the one its key encodes to before it looks
 * on disk. The export write checks out the task, takes the snapshot out of it, examines the
 * destination and only then calls the archive writer, so a refusal here leaves the destination
 * untouched.
 */
#include "backup/backup_export.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <memory>
#include <optional>
#include <utility>

#include "backup/backup_snapshot.h"
#include "core/directory_listing.h"
#include "blobs/blob_key.h"
#include "core/command_error.h"
#include "db/query.h"

namespace qm::backup {

namespace {

namespace fs = std::filesystem;

// Whether the blob's file is missing; anything other than a regular file there is refused, naming the key.
bool blob_file_missing(const fs::path& data_dir, const std::string& key, const std::string& storage_uri) {
  const fs::path path = data_dir / storage_uri;
  const std::optional<struct stat> st = stat_if_present(AT_FDCWD, path.c_str());
  if (!st) return true;
  if (S_ISDIR(st->st_mode) || S_ISLNK(st->st_mode)) {
    throw naming_item(CommandError::backup_incomplete("Registered blob is not a regular file"), key);
  }
  return false;
}

fs::path canonical_or_error(const fs::path& path) {
  std::error_code ec;
  fs::path resolved = fs::canonical(path, ec);
  if (ec) throw map_io_error(ec);
  return resolved;
}

}  // namespace

// Whole components are compared, so "/data/app2" does not lie within "/data/app", although its
// text starts the same.
bool path_is_or_lies_within(const fs::path& inner, const fs::path& outer) {
  auto i = inner.begin();
  for (auto o = outer.begin(); o != outer.end(); ++o) {
    if (o->empty()) continue;  // the empty last component of a trailing separator
    if (i == inner.end() || *i != *o) return false;
    ++i;
  }
  return true;
}

std::vector<std::string> collect_backup_blob_catalog(sql::Connection& conn, const fs::path& data_dir) {
  // The limit is one row over kMaxBlobCatalogRows: that extra row shows that the table is too
  // large, without reading the rest.
  sql::Statement rows = db::prepare_statement(
      conn, "SELECT key,storage_uri FROM blob_objects WHERE deleted_at IS NULL ORDER BY key LIMIT 100001");
  std::vector<std::string> catalog;
  std::size_t seen = 0;
  while (rows.step()) {
    const db::Row row(rows);
    std::string key = row.text(0);
    const std::optional<std::string> storage_uri = row.optional_text(1);
    if (++seen > kMaxBlobCatalogRows) throw CommandError::backup_incomplete("Backup blob catalog exceeds its bound");
    if (!storage_uri) {
      catalog.push_back(std::move(key));
      continue;
    }
    // Must come before the disk check, which joins the location to the data directory as it
    // stands: only a location derived from the key may get there.
    if (*storage_uri != blobs::blob_storage_uri(blobs::percent_encode_blob_key(key))) {
      throw naming_item(CommandError::backup_incomplete("Invalid registered blob location"), key);
    }
    if (blob_file_missing(data_dir, key, *storage_uri)) catalog.push_back(std::move(key));
  }
  return catalog;
}

void check_backup_destination(BackupTaskRef task, Passphrase passphrase, const fs::path& destination,
                              const fs::path& data_dir, const ArchiveWriteOptions& options) {
  BackupTaskGuard guard = checkout_backup_task(task, BackupTaskPhase::ExportCaptured);
  // Declared after the guard, so that the snapshot (with its stage) goes before the task is released.
  std::unique_ptr<BackupTaskState::Contents> contents;
  if (std::optional<BackupTaskState> state = guard.take_state()) contents = state->release_contents();
  const auto* snapshot = dynamic_cast<const BackupSnapshot*>(contents.get());
  // A task without state leaves `contents` null, and dynamic_cast of null is null, so absent and
  // foreign contents end in the same error.
  if (snapshot == nullptr) throw backup_task_unavailable();
  if (guard.cancelled()) throw backup_task_cancelled();
  if (!destination.is_absolute()) throw CommandError::backup_invalid_archive("Backup destination must be absolute");
  if (!destination.has_relative_path()) throw backup_task_unavailable();
  // Only the folder is resolved, as the destination itself need not exist yet. With links resolved
  // on both sides, a folder that reaches the data directory through a link is still recognised.
  const fs::path folder = canonical_or_error(destination.parent_path());
  if (path_is_or_lies_within(folder, canonical_or_error(data_dir))) {
    throw CommandError::backup_invalid_archive("Backup destination overlaps managed application data");
  }
  write_backup_archive(*snapshot, std::move(passphrase), destination, guard, options);
}

}  // namespace qm::backup
