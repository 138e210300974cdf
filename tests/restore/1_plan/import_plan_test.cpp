/*
 * Plans the backup of a filled library against that same library, a fresh one and one with a
 * changed row, and checks the counts in the summary. In each test the backup is staged first,
 * which fixes the source side, then parked as a task, and the plan compares it with the target
 * library. Whatever is written to the library between park and plan therefore exists on the target
 * side alone. A finished plan keeps its task parked, so a test that plans twice cancels the first
 * task before parking the next.
 */
#include "restore/1_plan/import_plan.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <filesystem>
#include <set>

#include "backup/backup_task_registry.h"
#include "db/query.h"
#include "json/encode.h"
#include "restore/base/target_digest.h"
#include "restore/1_plan/plan_fixture.h"

namespace qm::restore::testing {
namespace {

namespace fs = std::filesystem;
using testing_support::error_of;

// The phases in the order a plan must report them, spelled as the progress channel carries them:
// JSON strings with their quotes.
const std::vector<std::string> kPhases = {"\"comparingEvents\"", "\"comparingRows\"", "\"comparingFiles\"",
                                          "\"preparingReview\""};

// The tables no plan compares row by row.
bool uncompared(const std::string& name) {
  // Full-text tables are matched by name: "_fts" at the end finds the index itself, such as
  // books_fts, and "_fts_" inside finds its shadow tables, such as books_fts_data.
  return name == "domain_events" || name == "schema_migrations" || name.find("_fts_") != std::string::npos ||
         name.ends_with("_fts");
}

// Goes through the real encoder, so the tests see the field names and nulls that a client would
// get.
nlohmann::json summary_json(const ImportPlanSummary& summary) { return nlohmann::json::parse(json::encode_json_text(summary)); }

// A missing staging root counts as zero stages, and entries without the "stage-" prefix are
// ignored.
std::size_t stage_count(const PlanLibrary& library) {
  std::size_t n = 0;
  if (!fs::exists(library.staging.root())) return 0;
  for (const auto& e : fs::directory_iterator(library.staging.root()))
    if (e.path().filename().string().starts_with("stage-")) ++n;
  return n;
}

TEST_F(PlanFixture, AgainstItsOwnLibraryEverythingIsTheSame) {
  library.fill();
  park(library.stage_backup());
  const ImportPlanSummary summary = plan();
  EXPECT_EQ(summary.task_id, kPlanTask);
  EXPECT_EQ(summary.new_events, 0u);
  EXPECT_EQ(summary.existing_events, 3u);
  EXPECT_EQ(summary.conflicting_events, 0u);
  EXPECT_EQ(first_phases(), kPhases);
  for (const auto& [name, table] : summary.tables) {
    SCOPED_TRACE(name);
    EXPECT_EQ(table.source_rows, table.target_rows);
    // Uncompared tables still report their row numbers, but the comparison is absent rather than
    // zero, so it cannot be mistaken for a table without differences.
    if (uncompared(name)) {
      EXPECT_EQ(table.comparisons, std::nullopt);
      EXPECT_EQ(table.generated_only, 0u);
    }
    if (!table.comparisons) continue;
    // The five counts are source only, target only, same, different and unavailable, so every row
    // of the table must fall under same.
    EXPECT_EQ(*table.comparisons, (ComparisonCounts{0, 0, table.source_rows, 0, 0}));
    EXPECT_EQ(table.generated_only, 0u);
  }
  for (const char* name : {"domain_events", "schema_migrations"}) ASSERT_TRUE(summary.tables.contains(name)) << name;
  EXPECT_TRUE(std::any_of(summary.tables.begin(), summary.tables.end(), [](const auto& t) {
    return t.first.find("_fts_") != std::string::npos;
  })) << "the full-text shadow tables are listed";
  EXPECT_EQ(summary.tables.at("collections").comparisons->same, 3u);
  EXPECT_GT(summary.files.same, 0u);
  EXPECT_EQ(summary.files, (ComparisonCounts{0, 0, summary.files.same, 0, 0}));
  EXPECT_EQ(summary.plugin_programs, 7u) << "the installed plugin and the six shipped ones";

  // The task waits planned, with its two stages.
  EXPECT_EQ(tasks.slot_view(), backup::BackupTasks::SlotView::Parked);
  EXPECT_EQ(stage_count(library), 2u);
  const nlohmann::json encoded = summary_json(summary);
  std::vector<std::string> keys;
  // The ordered variant keeps the keys as they were written; the plain JSON type sorts them and
  // would hide a change of order.
  const nlohmann::ordered_json ordered = nlohmann::ordered_json::parse(json::encode_json_text(summary));
  for (const auto& [key, _] : ordered.items()) keys.push_back(key);
  EXPECT_EQ(keys, (std::vector<std::string>{"taskId", "newEvents", "existingEvents", "conflictingEvents", "tables",
                                            "files", "pluginPrograms"}));
  EXPECT_EQ(encoded["tables"]["collections"],
            nlohmann::json::parse(R"({"sourceRows":3,"targetRows":3,"generatedOnly":0,
                                      "comparisons":{"sourceOnly":0,"targetOnly":0,"same":3,"different":0,"unavailable":0}})"));
}

// The backup comes from the fixture's library but is planned against another, newly made one, so
// its three events are all new there.
TEST_F(PlanFixture, AgainstAFreshLibraryEveryEventIsNew) {
  library.fill();
  StagedBackup staged = library.stage_backup();
  park(std::move(staged));
  PlanLibrary fresh;
  const ImportPlanSummary summary = plan(fresh);
  EXPECT_EQ(summary.new_events, 3u);
  EXPECT_EQ(summary.existing_events, 0u);
  EXPECT_EQ(summary.conflicting_events, 0u);
  std::size_t emptied = 0;
  for (const auto& [name, table] : summary.tables) {
    SCOPED_TRACE(name);
    // Tables that already hold rows in a fresh library are passed over, since some of their rows
    // may match the backup's.
    if (!table.comparisons || table.target_rows != 0) continue;
    EXPECT_EQ(table.comparisons->source_only, table.source_rows);
    EXPECT_EQ(table.comparisons->same + table.comparisons->different + table.comparisons->target_only, 0u);
    // Counts the tables that really had rows to bring, so the loop cannot pass on empty tables
    // alone.
    if (table.source_rows != 0) ++emptied;
  }
  EXPECT_GE(emptied, 2u) << "collections and blob_objects at least";
  EXPECT_EQ(summary.tables.at("collections").comparisons->source_only, 3u);
  EXPECT_EQ(summary.files.source_only, 4u) << "the blob, the key file and the reader's two files";
}

// The same library is captured and planned twice under two task ids. Once the id is taken out, the
// summaries must be equal, so nothing in them may depend on time, chance or the stage used.
TEST_F(PlanFixture, TwoPlansOfOneArchiveAndLibraryAgree) {
  library.fill();
  StagedBackup first = library.stage_backup();
  park(std::move(first));
  const ImportPlanSummary one = plan();
  backup::cancel_backup_task(tasks, kPlanOwner, kPlanTask);
  park(library.stage_backup(), kOtherTask);
  const ImportPlanSummary two = plan(kOtherTask);
  nlohmann::json a = summary_json(one);
  nlohmann::json b = summary_json(two);
  EXPECT_EQ(a["taskId"], kPlanTask);
  EXPECT_EQ(b["taskId"], kOtherTask);
  a.erase("taskId");
  b.erase("taskId");
  EXPECT_EQ(a, b);
}

}  // namespace
}  // namespace qm::restore::testing

namespace qm::restore::testing {
namespace {

// A row equal in content but not as stored (a plugin document's revision) is the same row, and
// generated only; a table's rows are never unavailable.
TEST_F(PlanFixture, ARowOtherOnlyOutsideItsContentIsGeneratedOnly) {
  library.fill();
  library.live.exec(
      "INSERT INTO plugin_documents(plugin_id,collection,id,json,updated_at,revision) VALUES "
      "('reader','notes','n1','{}','t','r1'), ('reader','notes','n2','{}','t','r1')");
  park(library.stage_backup());
  // Changes the stored revision of one of the two documents after the capture. Content still
  // matches for both, so the result is 2 same and 0 different, with n1 counted once more as
  // generated only.
  library.live.exec("UPDATE plugin_documents SET revision='r2' WHERE id='n1'");
  const ImportPlanSummary summary = plan();
  const TablePlan& documents = summary.tables.at("plugin_documents");
  EXPECT_EQ(documents.comparisons, (ComparisonCounts{0, 0, 2, 0, 0}));
  EXPECT_EQ(documents.generated_only, 1u);
}

}  // namespace
}  // namespace qm::restore::testing
