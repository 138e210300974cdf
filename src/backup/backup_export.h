// The two steps around the export capture: the catalog of live registered blobs that have no file (the
// blobs a capture would fail on), and the export write, which checks the task and the destination and
// hands the parked snapshot to the archive writer. The catalog runs with `Db` held; the write never
// touches the database and ends the export task whatever its outcome.
#pragma once

#include <cstddef>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "backup/backup_archive.h"
#include "backup/backup_tasks.h"
#include "backup/passphrase.h"
#include "core/sqlite.h"

namespace qm::backup {

// Live blob rows one catalog reads at most.
inline constexpr std::size_t kMaxBlobCatalogRows = 100'000;

// The keys, in key order, of the live blobs without a storage location or whose file is missing.
// Errors: "backup/incomplete" "Backup blob catalog exceeds its bound" (a 100,001st live blob), "Invalid
// registered blob location" (a location other than "blobs/" and the encoded key), "Registered blob is
// not a regular file" (a directory or a link there), each followed by ": " and the key; SQLite's and the
// file system's mapped errors.
std::vector<std::string> collect_backup_blob_catalog(sql::Connection& conn, const std::filesystem::path& data_dir);

// Whether `inner` is `outer` or lies below it, compared component by component (both canonical).
bool path_is_or_lies_within(const std::filesystem::path& inner, const std::filesystem::path& outer);

// Checks out the window's export task, refuses a cancelled task, a relative destination ("backup/
// invalid-archive" "Backup destination must be absolute"), one without a parent ("backup/changed" "Backup
// task is no longer available"), a missing folder (its mapped error) and a folder that is or lies in the
// data directory ("Backup destination overlaps managed application data"), then writes the archive.
// Whatever happens after the checkout, the snapshot is dropped (its stage removed) and the task ends;
// the passphrase is wiped on every exit.
void check_backup_destination(BackupTaskRef task, Passphrase passphrase, const std::filesystem::path& destination,
                              const std::filesystem::path& data_dir, const ArchiveWriteOptions& options = {});

}  // namespace qm::backup
