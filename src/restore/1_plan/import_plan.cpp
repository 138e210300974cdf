/*
 * Compares an opened backup with the live database and data directory, and hands the result on as
 * a PlannedRestore. stage_backup_restore drives the work: it takes the opened state out of the
 * task, fills one PlannedRestore phase by phase and parks it under the next task phase. The phases
 * depend on their order, because the review entries are built from the file and program
 * comparisons made before them. The live and plan connections are shared by all phases, so a throw
 * in between has to close whichever transactions are open. The smaller functions build the file
 * plan, its JSON, the review rows and the final counts.
 */
#include "restore/1_plan/import_plan.h"

#include <nlohmann/json.hpp>

#include <memory>
#include <set>
#include <utility>

#include "backup/backup_members.h"
#include "restore/base/file_inventory.h"
#include "backup/opened_backup.h"
#include "restore/base/target_digest.h"
#include "core/command_error.h"
#include "core/transaction.h"
#include "core/unicode_case.h"
#include "db/query.h"
#include "json/encode.h"
#include "reading/reading_backup_closure.h"
#include "restore/base/target_checks.h"
#include "restore/1_plan/credential_plan.h"
#include "restore/1_plan/event_matching.h"
#include "restore/1_plan/program_review.h"
#include "restore/1_plan/program_trees.h"
#include "restore/1_plan/row_scan.h"
#include "restore/1_plan/target_snapshot.h"

namespace qm::restore {

namespace {

// Files counted between two cancel checks in build_import_plan_summary: a plan of 250 files is
// counted as 100, 100 and 50, with three checks.
constexpr std::size_t kFilePlanPage = 100;

void count_file_kind(ComparisonCounts& counts, FileMatchKind kind) {
  switch (kind) {
    case FileMatchKind::SourceOnly: ++counts.source_only; break;
    case FileMatchKind::TargetOnly: ++counts.target_only; break;
    case FileMatchKind::Same: ++counts.same; break;
    case FileMatchKind::Different: ++counts.different; break;
    case FileMatchKind::Unavailable: ++counts.unavailable; break;
  }
}

// The live read transaction, begun and ended by the phases; a failure anywhere rolls back what is open.
void begin_transaction(sql::Connection& conn) { conn.exec("BEGIN"); }
void commit_transaction(sql::Connection& conn) { conn.exec("COMMIT"); }

// The checked-out ImportOpened record, or "Backup task is no longer available".
std::unique_ptr<backup::OpenedBackup> take_opened(backup::BackupTaskGuard& guard) {
  std::optional<backup::BackupTaskState> state = guard.take_state();
  if (!state || state->phase() != backup::BackupTaskPhase::ImportOpened) throw backup::backup_task_unavailable();
  std::unique_ptr<backup::BackupTaskState::Contents> contents = state->release_contents();
  // The cast is tested while `contents` still owns the object, so a record of another type is
  // freed when the throw unwinds.
  auto* opened = dynamic_cast<backup::OpenedBackup*>(contents.get());
  if (opened == nullptr) throw backup::backup_task_unavailable();
  // Ownership passes from the base pointer to the derived one. Nothing between the two lines can
  // throw, so the record has one owner and cannot leak.
  contents.release();
  return std::unique_ptr<backup::OpenedBackup>(opened);
}

}  // namespace

void insert_backup_review_entry(sql::Connection& plan, std::string_view kind, std::string_view id, std::string json) {
  const std::string entry = std::move(json);
  // Sizes are in bytes, not characters, and the limits themselves pass: an id of 8192 bytes is
  // stored, one of 8193 throws before any statement is prepared.
  if (id.size() > kMaxReviewEntryIdBytes || entry.size() > kMaxReviewEntryJsonBytes)
    throw CommandError::backup_incomplete("Backup review entry exceeds its bounds");
  sql::Statement st = db::prepare_statement(plan, "INSERT INTO backup_review(kind,id,json) VALUES (?1,?2,?3)");
  db::execute(st, {kind, id, std::string_view(entry)});
}

FilePlanEntry make_file_plan_entry(std::string path, std::optional<backup::CapturedFile> source,
                                   std::optional<backup::CapturedFile> target,
                                   std::optional<TargetBlob> target_blob) {
  FilePlanEntry entry;
  // Has to read `path` before it is moved into the entry further down.
  entry.policy = file_policy_of_path(path);
  if (source && target) {
    // Size and digest must both agree. Files of 10 and 12 bytes are Different without their
    // digests being compared.
    entry.kind = source->byte_size == target->byte_size && source->sha256 == target->sha256 ? FileMatchKind::Same
                                                                                          : FileMatchKind::Different;
  } else if (source) {
    entry.kind = FileMatchKind::SourceOnly;
  } else if (target) {
    entry.kind = FileMatchKind::TargetOnly;
  } else {
    entry.kind = FileMatchKind::Unavailable;  // known only from a live registration
  }
  entry.path = std::move(path);
  entry.source = std::move(source);
  entry.target = std::move(target);
  entry.target_blob = std::move(target_blob);
  return entry;
}

std::map<std::string, FilePlanEntry> build_file_plan(const std::vector<backup::CapturedFile>& members,
                                                     const BackupFileInventory& inventory,
                                                     const backup::Checkpoint& checkpoint) {
  std::map<std::string, std::optional<backup::CapturedFile>> staged;
  // The database member is left out because its content is compared as events and rows, not as a
  // file.
  for (const backup::CapturedFile& member : members)
    if (member.path != backup::kBackupDatabaseMember) staged.emplace(member.path, member);
  // The union of three sources. A path known to several of them is planned once, and the set fixes
  // the order in which paths are visited.
  std::set<std::string> paths;
  for (const auto& [path, _] : staged) paths.insert(path);
  for (const auto& [path, _] : inventory.files) paths.insert(path);
  for (const auto& [path, _] : inventory.blobs) paths.insert(path);

  std::map<std::string, FilePlanEntry> plan;
  // Lower-cased forms of the paths seen so far. `paths` already dropped exact repeats, so a clash
  // means two spellings: "files/A.txt" and "files/a.txt" share one form and the second one throws.
  std::set<std::string> folded;
  for (const std::string& path : paths) {
    backup::pass_checkpoint(checkpoint);
    // Two paths one lower case apart would be one file on a case-insensitive disk, whichever side has them.
    if (!folded.insert(unicode_lower(path)).second)
      throw CommandError::backup_incomplete("source and target file paths alias on a portable filesystem");
    std::optional<backup::CapturedFile> source;
    if (const auto it = staged.find(path); it != staged.end()) source = it->second;
    std::optional<backup::CapturedFile> target;
    if (const auto it = inventory.files.find(path); it != inventory.files.end()) target = it->second;
    std::optional<TargetBlob> blob;
    if (const auto it = inventory.blobs.find(path); it != inventory.blobs.end()) blob = it->second;
    // A side without the path stays empty. The path came from the union, so at least one of the
    // three values is set; with the blob alone the entry becomes Unavailable.
    plan.emplace(path, make_file_plan_entry(path, std::move(source), std::move(target), std::move(blob)));
  }
  return plan;
}

nlohmann::json file_plan_entry_json(const FilePlanEntry& entry) {
  const auto optional_file = [](const std::optional<backup::CapturedFile>& file) {
    // A default-constructed json is null, so an absent side is written as null and its key stays
    // in the object.
    return file ? json::encode_json_value(*file) : nlohmann::json();
  };
  nlohmann::json out = nlohmann::json::object();
  out["path"] = entry.path;
  out["source"] = optional_file(entry.source);
  out["target"] = optional_file(entry.target);
  if (entry.target_blob) {
    nlohmann::json blob = nlohmann::json::object();
    // Absence has two levels: a null "targetBlob" means no live registration, while a null "key"
    // inside it means a registration that carries no key.
    blob["key"] = entry.target_blob->key ? nlohmann::json(*entry.target_blob->key) : nlohmann::json();
    blob["availability"] = json::encode_json_value(entry.target_blob->availability);
    out["targetBlob"] = std::move(blob);
  } else {
    out["targetBlob"] = nullptr;
  }
  out["policy"] = file_policy_name(entry.policy);
  out["kind"] = file_match_kind_name(entry.kind);
  return out;
}

ImportPlanSummary build_import_plan_summary(std::string_view task_id, const PlannedRestore& planned,
                                            const backup::BackupTaskGuard& guard) {
  ImportPlanSummary summary;
  summary.task_id = std::string(task_id);
  summary.new_events = planned.new_events;
  summary.existing_events = planned.existing_events;
  summary.conflicting_events = planned.conflicting_events;
  for (const auto& [name, table] : planned.tables) summary.tables.emplace(name, table.plan);
  auto it = planned.files.begin();
  // The check comes first in a do-while, so cancelling is noticed even when the plan has no files.
  // Both loops advance the same iterator; the inner one stops at a full page or at the end.
  do {
    backup::backup_cancelled_error(guard);
    for (std::size_t n = 0; n < kFilePlanPage && it != planned.files.end(); ++n, ++it) count_file_kind(summary.files, it->second.kind);
  } while (it != planned.files.end());
  summary.plugin_programs = planned.programs.size();
  return summary;
}

ImportPlanSummary stage_backup_restore(backup::BackupTaskRef task, sql::Connection& live,
                                       const std::filesystem::path& data_dir,
                                       const std::filesystem::path& shipped_programs_dir,
                                       const backup::BackupStaging& staging, backup::ProgressSink progress) {
  backup::BackupTaskGuard guard = backup::checkout_backup_task(task, backup::BackupTaskPhase::ImportOpened);
  std::unique_ptr<backup::OpenedBackup> opened = take_opened(guard);
  // Declared outside the try so that the catch block can still reach the plan connection.
  std::unique_ptr<PlannedRestore> planned;
  backup::PhaseReporter reporter = backup::start_phase_reporter(task.tasks, std::move(progress));
  const SnapshotProgress snapshot_progress{reporter, guard};
  // The checkpoints hold `reporter` and `guard` by reference and the phase by value. They must not
  // outlive this call, nor run once `guard` has been moved into the park call.
  const auto in_phase = [&](backup::BackupPhase phase) -> backup::Checkpoint {
    return [&reporter, &guard, phase] { backup::backup_progress_checkpoint(reporter, guard, phase); };
  };
  const backup::BundledProgramSource shipped{shipped_programs_dir, true};
  try {
    // Events.
    const backup::Checkpoint events = in_phase(backup::BackupPhase::comparingEvents);
    events();
    begin_transaction(live);
    reading::ensure_no_pending_reading_sessions(live);
    // Digest, snapshot and event matching share one read transaction, so the revision describes
    // the same rows that are copied and compared.
    std::string revision = digest_target_database(live, events);
    planned = std::make_unique<PlannedRestore>(std::move(*opened), backup::create_backup_stage(staging));
    opened.reset();
    planned->plan_revision = std::move(revision);
    planned->shipped_programs = shipped;
    const std::filesystem::path& plan_dir = planned->plan_stage.directory();
    planned->target = snapshot_restore_target(live, plan_dir / kTargetSnapshotName, snapshot_progress);
    planned->plan = open_event_plan_database(plan_dir / kEventPlanName);
    // PlannedRestore lives on the heap, so this reference stays good through all phases. It must
    // not be used after `planned` is handed to the task.
    sql::Connection& plan = planned->plan;
    create_event_plan_tables(plan);
    begin_transaction(plan);
    const EventMatchCounts matched = record_event_matches(planned->opened.source, live, plan, events);
    planned->new_events = matched.new_events;
    planned->existing_events = matched.existing_events;
    planned->conflicting_events = matched.conflicting_events;
    // The last checkpoint before the commits. If it throws, both transactions are still open and
    // the catch block rolls them back.
    events();
    commit_transaction(plan);
    commit_transaction(live);

    // Rows.
    const backup::Checkpoint rows = in_phase(backup::BackupPhase::comparingRows);
    begin_transaction(live);
    // The previous phase ended its live transaction, so another writer may have come in between.
    // The target is therefore checked again inside the new transaction before anything is
    // compared.
    check_restore_target_database_unchanged(*planned, live, rows);
    begin_transaction(plan);
    for (auto& [name, table] : plan_table_rows(planned->opened.source, live, plan, snapshot_progress))
      planned->tables.emplace(name, PlannedTable{table.plan, table.policy});
    insert_row_decision_revision(plan);
    rows();
    commit_transaction(plan);
    commit_transaction(live);

    // Files and program trees.
    const backup::Checkpoint files = in_phase(backup::BackupPhase::comparingFiles);
    begin_transaction(live);
    check_restore_target_database_unchanged(*planned, live, files);
    planned->inventory = walk_backup_file_inventory(live, data_dir, shipped, files);
    MemberMap staged;
    for (const backup::CapturedFile& member : planned->opened.members) {
      if (member.path == backup::kBackupDatabaseMember) continue;
      // A member enters the map only after its check returns, so the manifest check below works on
      // verified members.
      backup::verify_backup_member(planned->opened.stage.directory(), member, files);
      staged.emplace(member.path, member);
    }
    MemberMap live_files(planned->inventory.files.begin(), planned->inventory.files.end());
    // The backup's trees lie in its stage directory alone, so no shipped root is passed. The live
    // side may also have trees under the shipped root and gets it.
    const auto source_trees = check_plugin_tree_manifests(planned->opened.stage.directory(), staged, std::nullopt, files);
    const auto target_trees = check_plugin_tree_manifests(data_dir, live_files, shipped, files);
    planned->programs = compare_program_trees(source_trees, target_trees, files);
    // `programs` and `files` must both be filled before the review phase: review_backup_programs
    // walks the first and looks up manifests and entry modules in the second.
    planned->files = build_file_plan(planned->opened.members, planned->inventory, files);
    commit_transaction(live);

    // Review entries.
    const backup::Checkpoint review = in_phase(backup::BackupPhase::preparingReview);
    begin_transaction(live);
    begin_transaction(plan);
    create_backup_review_table(plan);
    {
      // The programs, the credentials and the closing check each digest the live database in this one
      // read transaction; the first passing digest stands for the others while nothing is written.
      const ReadTransactionChecks one_snapshot(*planned);
      for (const ProgramReview& program : review_backup_programs(*planned, live, data_dir, shipped, review)) {
        review();
        insert_backup_review_entry(plan, "programs", program.id, program_review_json(program).dump());
      }
      for (const CredentialSlotComparison& slot : plan_backup_credentials(*planned, live, data_dir, shipped, review)) {
        review();
        insert_backup_review_entry(plan, "credentials", slot.slot, credential_slot_comparison_json(slot).dump());
      }
      review();
      // Checked once more after the last entry. A throw here rolls back the review table with all
      // its rows, since they were written in this one plan transaction.
      check_restore_target_unchanged(*planned, live, data_dir, shipped, review);
      verify_staged_backup_members(*planned, review);
    }
    // The scope above has closed, so `one_snapshot` is gone before either transaction ends.
    commit_transaction(plan);
    // The plan only read the live database.
    live.exec("ROLLBACK");

    // Built while `planned` is still owned here, so a cancel during the counting can still reach
    // the plan connection in the catch block.
    ImportPlanSummary summary = build_import_plan_summary(task.task_id, *planned, guard);
    backup::park_backup_task(std::move(guard),
                             backup::BackupTaskState(backup::BackupTaskPhase::ImportPlanned, std::move(planned)));
    return summary;
  } catch (...) {
    sql::rollback_if_open(live);
    // `planned` is null if the failure came before it was created or after it was moved into the
    // park call, and its connection is unset until the plan database is opened. Hence both tests.
    if (planned && planned->plan) sql::rollback_if_open(planned->plan);
    throw;
  }
}

}  // namespace qm::restore
