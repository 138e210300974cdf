// The side databases of a restore plan, in the plan's own stage directory: "target.sqlite", the frozen
// copy of the live database (restore/1_plan/target_snapshot.h), and "event-plan.sqlite", the plan database
// that the planning fills and the review, the row choices, the structural check and the apply read and
// extend. This header fixes the plan database's tables and the codes of the plan records.
//
// Each side connection belongs to the planned task state that opened it and is used by one thread at a
// time (the command that has the task checked out).
#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "core/command_error.h"
#include "core/sqlite.h"
#include "json/record.h"

namespace qm::restore {

inline constexpr std::string_view kTargetSnapshotName = "target.sqlite";
inline constexpr std::string_view kEventPlanName = "event-plan.sqlite";

// Creates the file at `path` when missing: 0600, never through a link, as every file of the plan stage
// (they hold library data). Throws the mapped I/O error.
void create_private_plan_file(const std::filesystem::path& path);

// How the stage's own databases (the plan database, the target review snapshot while it is copied) write:
// the rollback journal in memory and nothing waited for on the disk. A stage lives only as long as this
// process uses it (a stage left by a killed process is removed at the next start), so what a crash does
// to its files never matters, while every transaction on them stays all or nothing inside the process.
// (The row candidate waits for no disk either, but journals to a file: its transaction rewrites whole
// tables, restore/3_check/row_candidate.cpp.)
inline constexpr std::string_view kStageDatabaseWrites = "PRAGMA journal_mode=MEMORY; PRAGMA synchronous=OFF;";
void set_stage_database_writes(sql::Connection& conn);

// Creates "event-plan.sqlite" at `path` (0600, never through a link) and opens it read-write, writing as
// kStageDatabaseWrites says.
sql::Connection open_event_plan_database(const std::filesystem::path& path);

// The plan tables as planning creates them, in this order: event_matches, row_matches with its index
// row_matches_page, row_decision_state, row_structure_state and row_structure_issues.
void create_event_plan_tables(sql::Connection& plan);
// backup_review, created in the last phase of planning.
void create_backup_review_table(sql::Connection& plan);
// Writes the single row of row_decision_state with a new random version-4 UUID and answers it.
std::string insert_row_decision_revision(sql::Connection& plan);

// "SELECT revision FROM row_decision_state WHERE id=1": the revision of the stored row choices. The
// planning always writes the row, so a missing one fails ("db/error" "Query returned no rows").
std::string query_row_decision_revision(sql::Connection& plan);

// The stored outcome of a structural check: how many chosen source rows it laid over the target and
// how many issues it recorded.
struct RowStructureState {
  std::uint64_t selected_source_rows = 0;
  std::uint64_t issues = 0;
  friend bool operator==(const RowStructureState&, const RowStructureState&) = default;
};
// "SELECT selected_source_rows,issues FROM row_structure_state WHERE revision=?1": absent when no check
// was recorded for that revision (not an error).
std::optional<RowStructureState> query_row_structure_state(sql::Connection& plan, std::string_view revision);

// "backup/changed" "Row constraint evidence is missing or stale": the choices are no longer those of the
// revision named, or no structural check of that revision was recorded.
inline CommandError stale_row_evidence_error() {
  return CommandError::backup_changed("Row constraint evidence is missing or stale");
}
// "backup/invalid-archive" "Invalid backup row decision": a stored choice or an edit of one the row
// choices cannot stand for.
inline CommandError invalid_row_decision_error() {
  return CommandError::backup_invalid_archive("Invalid backup row decision");
}
// "internal" "empty backup row comparison": a row_matches row with neither digest, which the row scan
// never writes.
inline CommandError empty_row_comparison_error() { return internal_error("empty backup row comparison"); }

// "SELECT entry_id FROM row_matches WHERE table_name=?1 AND row_key=?2": absent when the row is not part
// of the plan.
std::optional<std::int64_t> query_row_match_entry_id(sql::Connection& plan, std::string_view table,
                                                     std::span<const std::uint8_t> row_key);

// How a backup event meets the live log (event_matches.kind).
enum class EventMatchKind : std::uint8_t { New = 0, Existing = 1, IdConflict = 2, ClockConflict = 3, IdAndClockConflict = 4 };

// The kind from the two lookups: the digest of the live event with the same id (none: unknown id), and
// the id of the live event holding the same clock stamp (none: the stamp is free).
EventMatchKind decide_event_match_kind(std::string_view source_id, std::string_view source_digest,
                                       const std::optional<std::string>& id_target_digest,
                                       const std::optional<std::string>& clock_target_id);

// The restore policy of a table, stored in row_matches.policy by name.
enum class RowPolicy : std::uint8_t {
  DomainState = 0,
  ConversationState = 1,
  PluginData = 2,
  LegacyData = 3,
  ReviewSettings = 4,
  VirtualBindings = 5,
  RoamingPreferences = 6,
  ResealCredential = 7,
  TranslateRoamingSecret = 8,
  PreserveDevice = 9,
  RecoverReading = 10,
  ReviewRuntimeHistory = 11,
  Rebuild = 12,
  Schema = 13,
  EventIdentity = 14,
  PluginJournal = 15,
  BlobFiles = 16,
};
std::string_view row_policy_name(RowPolicy policy);
// Whether the tables of this policy are compared row by row.
bool row_policy_compares_rows(RowPolicy policy);
// Whether rows of this policy take a user's choice: the six policies the review offers, the row check
// lays over the target and the apply writes.
bool is_applicable_row_policy(RowPolicy policy);

// How a managed file is restored, decided by its archive-style path.
enum class FilePolicy : std::uint8_t { Blob = 0, ProgramTree = 1, Preserve = 2 };
FilePolicy file_policy_of_path(std::string_view path);
// The policy's name in the plan's JSON: "blob", "programTree", "preserveCredentialKey".
std::string_view file_policy_name(FilePolicy policy);

// How a file or a program tree of the backup meets the live data.
enum class FileMatchKind : std::uint8_t { SourceOnly = 0, TargetOnly = 1, Same = 2, Different = 3, Unavailable = 4 };
// The kind's name in the plan's JSON: "sourceOnly", "targetOnly", "same", "different", "unavailable".
std::string_view file_match_kind_name(FileMatchKind kind);

struct ComparisonCounts {
  std::uint64_t source_only = 0;
  std::uint64_t target_only = 0;
  std::uint64_t same = 0;
  std::uint64_t different = 0;
  std::uint64_t unavailable = 0;
  friend bool operator==(const ComparisonCounts&, const ComparisonCounts&) = default;
};

struct TablePlan {
  std::uint64_t source_rows = 0;
  std::uint64_t target_rows = 0;
  std::optional<ComparisonCounts> comparisons;  // none for a table that is not compared row by row
  std::uint64_t generated_only = 0;
  friend bool operator==(const TablePlan&, const TablePlan&) = default;
};

struct ImportPlanSummary {
  std::string task_id;
  std::uint64_t new_events = 0;
  std::uint64_t existing_events = 0;
  std::uint64_t conflicting_events = 0;
  std::map<std::string, TablePlan> tables;
  ComparisonCounts files;
  std::uint64_t plugin_programs = 0;
};

constexpr auto describe_record(json::RecordTag<ComparisonCounts>) {
  return json::record<ComparisonCounts>("ComparisonCounts", json::Unknown::ignore,
                                  json::member("sourceOnly", &ComparisonCounts::source_only),
                                  json::member("targetOnly", &ComparisonCounts::target_only),
                                  json::member("same", &ComparisonCounts::same),
                                  json::member("different", &ComparisonCounts::different),
                                  json::member("unavailable", &ComparisonCounts::unavailable));
}
constexpr auto describe_record(json::RecordTag<TablePlan>) {
  return json::record<TablePlan>("TablePlan", json::Unknown::ignore, json::member("sourceRows", &TablePlan::source_rows),
                           json::member("targetRows", &TablePlan::target_rows),
                           json::member("comparisons", &TablePlan::comparisons),
                           json::member("generatedOnly", &TablePlan::generated_only));
}
constexpr auto describe_record(json::RecordTag<ImportPlanSummary>) {
  return json::record<ImportPlanSummary>("ImportPlanSummary", json::Unknown::ignore,
                                   json::member("taskId", &ImportPlanSummary::task_id),
                                   json::member("newEvents", &ImportPlanSummary::new_events),
                                   json::member("existingEvents", &ImportPlanSummary::existing_events),
                                   json::member("conflictingEvents", &ImportPlanSummary::conflicting_events),
                                   json::member("tables", &ImportPlanSummary::tables),
                                   json::member("files", &ImportPlanSummary::files),
                                   json::member("pluginPrograms", &ImportPlanSummary::plugin_programs));
}

}  // namespace qm::restore
