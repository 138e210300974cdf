// Program staging of a restore review: the program the reader picked for one plugin is copied, file by
// file against its recorded digests, into a fresh restore candidate "plugins/.candidates/.restore-<token>"
// of the data directory (where the plugin scheme serves it under the candidate path while the stage holds
// the token) and given a private in-memory database with the full schema and a copy of the plugin's
// chosen data, so that it can bring that data to the schema it expects without touching the live
// library. Then the program's storage requests, answered from that private database.
//
// Both operations run in the frame of restore/base/planned_task_step.h: the backup task is checked out for
// its planned phase and parked again whatever the operation answers (its own error, else the park's, else
// the result); a failure seen once the cancel flag is raised answers "Backup task cancelled". Staging
// runs with `Db` held and the live connection inside a read transaction the caller never commits;
// storage requests take no database lock. The staged program list changes only under the checked-out task.
#pragma once

#include <filesystem>
#include <map>
#include <string>
#include <string_view>

#include "backup/backup_tasks.h"
#include "core/file_system.h"
#include "core/sqlite.h"
#include "json/record.h"
#include "plugin_data/program_stage_query.h"
#include "restore/base/requests.h"

namespace qm::restore {

// The answer of staging: the stage's token and the plugin's key-value data given to it (own key to its
// stored JSON text). Exactly these two members.
struct ProgramStorage {
  std::string token;
  std::map<std::string, std::string> storage;
  friend bool operator==(const ProgramStorage&, const ProgramStorage&) = default;
};
constexpr auto describe_record(json::RecordTag<ProgramStorage>) {
  using namespace qm::json;
  return record<ProgramStorage>("ProgramStorage", Unknown::refuse, member("token", &ProgramStorage::token),
                                member("storage", &ProgramStorage::storage));
}

// The keys a staged program never receives nor reads back: the host's own schedule of the plugin.
inline constexpr std::string_view kStagedScheduleStateKey = "schedule-state";
inline constexpr std::string_view kStagedScheduleRunsKey = "schedule-runs";

// Stages the program of request.id. Refusals besides the checkout's: "backup/changed" "Backup task is no
// longer available" (the task holds no planned restore; it is not parked again), "backup/cancelled"
// "Backup task cancelled", the target check's, the member verification's and the selection check's,
// "backup/incomplete" "Unknown staged restore plugin", "Data-only selection has no executable stage",
// "Source program requires user consent before loading", "backup/changed" "Plugin staging directory is
// not owned" ("plugins" or "plugins/.candidates" not a real directory), the verified copy's
// "backup/changed" texts, file and database errors. A failure once the stage directory exists removes
// it; an earlier stage of the plugin is replaced only by a complete new one. The folders and copies of
// the stage are made through `disk`.
ProgramStorage stage_backup_programs(backup::BackupTaskRef task, const std::filesystem::path& data_dir,
                                     sql::Connection& live, const ProgramStageRequest& request,
                                     FileSystem& disk = posix_file_system());

// One storage request of the stage `token`: its compact JSON answer. Refusals besides the checkout's:
// "backup/changed" "Backup task is no longer available", "backup/cancelled" "Backup task cancelled"
// (before the query, or once it ran: its writes stay in the stage), "backup/incomplete" "Unknown restore
// program stage", the query's own.
std::string run_program_stage_storage(backup::BackupTaskRef task, std::string_view token,
                                      plugin_data::ProgramStageQuery query);

}  // namespace qm::restore
