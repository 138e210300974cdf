// The program review of a restore plan: for every plugin known to either side, the program trees it has
// in the backup (the source) and in the live installation (the target) with each tree's manifest and
// entry module, the counts of its stored data on both sides, and whether the live installation ships it.
// Planning stores one entry per plugin in backup_review (kind "programs"); the program choices of the
// restore are later checked against a fresh review: the check that turns the reader's program and data
// choice per plugin into the SelectedProgram list that program staging and the apply consume, over
// reviews built afresh (bracketed by the same target and member checks, with the plan's shipped program
// root), so a tree that changed after planning no longer matches the reference the reader chose.
//
// Read-only; runs on the planning task's thread with the task checked out and the `Db` lock held, on
// the plan's source connection and the live connection inside the caller's read transaction. The
// checkpoint (the caller's progress phase) runs per program tree side and per catalogued row.
#pragma once

#include <nlohmann/json_fwd.hpp>

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "backup/bundled_programs.h"
#include "backup/capture_checkpoint.h"
#include "core/sqlite.h"
#include "json/record.h"
#include "backup/backup_tasks.h"
#include "restore/base/planned_restore.h"
#include "restore/base/requests.h"
#include "restore/base/side.h"

namespace qm::restore {


// Longest plugin storage key, and the manifests one run may read. (A review holds at most
// backup::kMaxPluginRestoreOwners plugins, as the archive check allows.)
inline constexpr std::size_t kMaxPluginDataKeyBytes = 8192;
inline constexpr std::uint64_t kMaxReviewManifestBytes = 16 * 1024 * 1024;

struct ProgramStorageData {
  std::optional<std::uint64_t> schema;  // "quire-mark-plugin-host.schema.<id>"
  std::uint64_t kv_rows = 0;            // app_kv keys "quire-mark-plugin.<id>.…"
  std::uint64_t documents = 0;          // plugin_documents rows of the plugin
  friend bool operator==(const ProgramStorageData&, const ProgramStorageData&) = default;
};

struct ProgramCandidate {
  std::string root;
  std::string sha256;  // the tree's program-tree digest on that side
  std::string manifest;
  std::string main;  // the entry module the manifest names, "main.js" when it names none
  Side side = Side::source;
  bool main_present = false;
  friend bool operator==(const ProgramCandidate&, const ProgramCandidate&) = default;
};

struct ProgramReview {
  std::string id;
  bool builtin = false;  // the live installation ships the plugin
  std::vector<ProgramCandidate> candidates;
  ProgramStorageData source_data;
  ProgramStorageData target_data;
  friend bool operator==(const ProgramReview&, const ProgramReview&) = default;
};

// The review entry's JSON value (keys in byte order at every level).
nlohmann::json program_review_json(const ProgramReview& review);

// The entry module a manifest names: its "main" string trimmed of Unicode white space, or "main.js" when
// it is missing, not a string, or blank.
std::string manifest_entry_module(const nlohmann::json& manifest);

// The reviews by plugin id, looked up by a view of the id.
using ProgramReviewMap = std::map<std::string, ProgramReview, std::less<>>;

// Adds the plugin storage of one side's database to `reviews`. Throws "backup/incomplete" "plugin data key
// exceeds restore limit", "invalid plugin KV owner", "invalid plugin storage version", "invalid or
// excessive plugin restore owners", or the mapped database error.
void read_plugin_kv_catalog(sql::Connection& conn, Side side, ProgramReviewMap& reviews,
                            const backup::Checkpoint& checkpoint);

// The reviews of every plugin of either side, in id order, bracketed by the plan's target and member
// checks. Reads each planned manifest through read_plugin_manifest_checked. Throws besides the above
// "backup/incomplete" "missing program manifest" and "plugin review manifests exceed limit" (the
// manifests of the run above 16 MiB), "internal" for a manifest that is no JSON, the checks' errors.
std::vector<ProgramReview> review_backup_programs(PlannedRestore& planned, sql::Connection& live,
                                                  const std::filesystem::path& data_dir,
                                                  const backup::BundledProgramSource& shipped,
                                                  const backup::Checkpoint& checkpoint);

// One accepted choice.
struct SelectedProgram {
  std::string id;
  ProgramStorageData storage;              // the counts of the chosen data side
  std::optional<ProgramRef> program;       // none for a data-only choice
  std::optional<std::string> destination;  // the root the program occupies after the restore
  Side data = Side::source;
  friend bool operator==(const SelectedProgram&, const SelectedProgram&) = default;
};

// The selection check over fresh reviews: "every plugin requires an explicit program and data choice",
// "backup/changed" "selected program no longer matches its tree", "current bundled plugin code must be
// retained", "selected plugin entry module is missing". The checkpoint runs per plugin.
std::vector<SelectedProgram> check_program_choices(const std::vector<ProgramReview>& reviews,
                                                   const ProgramChoices& choices, const backup::Checkpoint& checkpoint);

// The review as the apply's program selection reads it (its restore progress as the checkpoint), with the
// plan's shipped program root.
std::vector<ProgramReview> select_backup_programs(PlannedRestore& planned, sql::Connection& target,
                                                  const std::filesystem::path& data_dir,
                                                  const backup::Checkpoint& checkpoint);

// The review and the selection check of the restore request's programs, for the apply.
std::vector<SelectedProgram> restore_backup_programs(PlannedRestore& planned, sql::Connection& target,
                                                     const std::filesystem::path& data_dir,
                                                     const ProgramChoices& choices,
                                                     const backup::Checkpoint& checkpoint);

// The same for program staging, whose only checkpoint is the cancel flag ("backup/cancelled" "Backup
// task cancelled").
std::vector<SelectedProgram> prepare_selected_programs(PlannedRestore& planned, sql::Connection& target,
                                                       const std::filesystem::path& data_dir,
                                                       const ProgramChoices& choices,
                                                       const backup::BackupTaskControl& cancel);

}  // namespace qm::restore
