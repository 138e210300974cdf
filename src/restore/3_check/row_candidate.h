// The row candidate of a restore: a private copy of the target review snapshot with every row the user
// chose from the backup laid over it, on which the structural check (and later the apply) finds out
// whether the chosen mix keeps the schema's constraints and the program's relation rules. Problems are
// data, not errors: each becomes one row of row_structure_issues through the RowIssueSink, and only a
// failure of the check itself throws.
//
// The candidate lives in a "row-candidate-" directory of its own (0700) inside the plan stage and goes
// with the RowCandidate that holds it; a crash leaves it to the removal of the stale plan stage. Runs on
// the one thread of the command that has the task checked out; the stage's connections are lent to it.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string_view>

#include "backup/backup_tasks.h"
#include "backup/capture_checkpoint.h"
#include "core/sqlite.h"
#include "restore/base/planned_restore.h"

namespace qm::restore {

inline constexpr std::string_view kRowCandidateDirPrefix = "row-candidate-";
inline constexpr std::string_view kRowCandidateDatabaseName = "rows.sqlite";
inline constexpr std::string_view kRowCandidateTarget = "quire_mark_desktop_lib::storage::backup_row_candidate";

// "backup/cancelled" "Row constraint check cancelled".
CommandError row_check_cancelled_error();

// The check's cancellation probe: the task's flag read through the stage's reference ("Row constraint
// check cancelled"), then once more through the checkout ("Backup task cancelled"), for a cancellation
// that landed in between.
void check_row_check_cancelled(const backup::BackupTaskControl& stage_flag, const backup::BackupTaskGuard& checkout);
// check_row_check_cancelled as the probe the candidate and the relation checks call once per step. The
// apply hands its own probe to the same operations. Both references must outlive the probe.
backup::Checkpoint row_check_probe(const PlannedRestore& planned, const backup::BackupTaskGuard& checkout);


// The recorder of every issue of one check, on "event-plan.sqlite" inside the caller's open transaction:
// issue ids run 1, 2, 3 … in the order found, and the last one is the number of issues. Unbounded.
class RowIssueSink {
 public:
  // `plan` must outlive the sink and be inside the transaction that the issues belong to.
  explicit RowIssueSink(sql::Connection& plan) : plan_(&plan) {}

  // "INSERT INTO row_structure_issues(id,kind,table_name,entry_id,related_table) VALUES (?1,?2,?3,?4,?5)"
  // with the next id. Throws the mapped database error (the counter is left as it was).
  void record_row_issue(std::string_view kind, std::string_view table, std::optional<std::int64_t> entry_id,
                        std::optional<std::string_view> related_table);
  // A "constraint" issue: an insert of a chosen row broke a constraint of its table.
  void record_constraint_issue(std::string_view table, std::optional<std::int64_t> entry_id) {
    record_row_issue("constraint", table, entry_id, std::nullopt);
  }
  std::uint64_t count() const { return count_; }

 private:
  sql::Connection* plan_;
  std::uint64_t count_ = 0;
};

// The candidate's own directory: removed with everything in it when this goes (a failure is logged at
// warn level and left to the plan stage's removal). Move-only.
class RowCandidateDirectory {
 public:
  explicit RowCandidateDirectory(std::filesystem::path path) : path_(std::move(path)) {}
  RowCandidateDirectory(RowCandidateDirectory&& other) noexcept : path_(std::exchange(other.path_, {})) {}
  RowCandidateDirectory& operator=(RowCandidateDirectory&&) = delete;
  RowCandidateDirectory(const RowCandidateDirectory&) = delete;
  RowCandidateDirectory& operator=(const RowCandidateDirectory&) = delete;
  ~RowCandidateDirectory();

  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

// A built candidate. The connection is declared after the directory, so it closes before the directory
// is removed. It carries the cancel flag probe of the task (every 1000 steps) for as long as it is open.
struct RowCandidate {
  RowCandidateDirectory directory;
  sql::Connection connection;  // read-write on directory/"rows.sqlite"; foreign keys off, no triggers
  std::uint64_t selected_source_rows = 0;
  bool inserts_passed = true;  // no chosen row broke a constraint
};

// Builds the candidate: a new "row-candidate-XXXXXX" directory (0700) in the plan stage; the target
// snapshot copied into its "rows.sqlite" by SQLite's online backup, 256 pages a step with the probe
// before every step and after the last; every trigger dropped by its quoted name; then, in one
// transaction, every row chosen "source" deleted by key (when the target snapshot has a version of it)
// and inserted from the source snapshot, in table and entry order, the deletions of all rows before any
// insertion (so two rows may swap a unique value). An insert that breaks a constraint records a "constraint" issue in `sink` and clears
// inserts_passed. Throws "backup/changed" "Invalid selected row in candidate" (a chosen row outside the
// plan, of a policy that takes no choice, without a source digest, equal to the target, or of a table or
// column the candidate does not have), "backup/changed" "Selected source row disappeared", "internal"
// "unknown backup row policy", "internal" "Unexpected candidate insert receipt", "db/locked" "Target
// review snapshot is locked", the probe's error, the mapped I/O or database error. Nothing of the
// candidate survives a failure.
RowCandidate build_row_candidate(PlannedRestore& planned, const backup::Checkpoint& probe, RowIssueSink& sink);

// The apply's rebuild of a checked mix: build_row_candidate without issues, where the first insert that
// breaks a constraint fails with "backup/changed" "Selected restore rows no longer form a valid
// candidate". The candidate is handed back open for the apply's later steps to read.
RowCandidate rebuild_row_candidate(PlannedRestore& planned, const backup::Checkpoint& probe);

}  // namespace qm::restore
