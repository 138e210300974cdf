// The storage side of "backup_import_open": the chosen file checked and opened, the archive unpacked into
// a stage and preflighted, the task parked as ImportOpened with everything the plan takes over, and the
// summary the page is answered with.
//
// Runs on one blocking-pool thread under the task registered by the handler; never takes `Db`. The
// source is opened O_RDONLY|O_NONBLOCK|O_CLOEXEC (links followed) and kept only when fstat says it is a
// regular file, so a FIFO or a device never blocks the open. The passphrase is wiped on every path. On
// any failure the stage is removed and the guard ends unparked, which empties the registry slot.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <string_view>

#include "backup/age_crypto.h"
#include "backup/backup_progress.h"
#include "backup/backup_staging.h"
#include "backup/backup_tasks.h"
#include "backup/passphrase.h"
#include "json/record.h"

namespace qm::backup {

// The answer of "backup_import_open" (OpenedBackupSummary).
struct ImportOpenResult {
  std::string task_id;
  std::uint32_t format = 0;
  std::int64_t schema_version = 0;
  std::map<std::string, std::uint64_t> tables;
  std::uint64_t events = 0;
  std::uint64_t blobs = 0;
  std::uint64_t credentials = 0;
  std::uint64_t plugin_programs = 0;
  friend bool operator==(const ImportOpenResult&, const ImportOpenResult&) = default;
};

constexpr auto describe_record(json::RecordTag<ImportOpenResult>) {
  return json::record<ImportOpenResult>(
      "ImportOpenResult", json::Unknown::refuse, json::member("taskId", &ImportOpenResult::task_id),
      json::member("format", &ImportOpenResult::format), json::member("schemaVersion", &ImportOpenResult::schema_version),
      json::member("tables", &ImportOpenResult::tables), json::member("events", &ImportOpenResult::events),
      json::member("blobs", &ImportOpenResult::blobs), json::member("credentials", &ImportOpenResult::credentials),
      json::member("pluginPrograms", &ImportOpenResult::plugin_programs));
}

// The JSON text of the answer, keys in the order above.
std::string encode_import_open_json(const ImportOpenResult& result);

// The source path must be absolute and name a regular file: else "backup/invalid-archive" "Backup source
// must be an absolute regular file"; a failed open through map_io_error ("fs/not-found" for a missing
// file). Then open_backup_archive, the checkpoint of "checkingSource", preflight_backup_database (with
// the registry's clock), and the park; the park's error when it fails.
ImportOpenResult check_backup_source(const BackupTasks& tasks, BackupTaskGuard guard, std::string_view task_id,
                                     std::string_view source, Passphrase passphrase, const BackupStaging& staging,
                                     ProgressSink progress, const ScryptFunction& scrypt = age_scrypt);

}  // namespace qm::backup
