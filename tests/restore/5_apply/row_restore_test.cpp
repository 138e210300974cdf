// The rows step of a restore's apply on real libraries: one library backed up (staged as an opened
// archive), another planned against it, the row choices stored and checked through their own steps, and
// the apply run inside a "BEGIN IMMEDIATE" transaction of the test, which then commits or rolls back.
#include "restore/5_apply/row_restore.h"

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "backup/backup_tasks.h"
#include "events/event_log.h"
#include "events/projection_rebuild.h"
#include "events/projection_replay.h"
#include "reading/annotation_store.h"
#include "restore/base/row_policy.h"
#include "restore/base/target_checks.h"
#include "restore/3_check/row_check.h"
#include "restore/1_plan/plan_fixture.h"
#include "restore/2_review/row_choices.h"
#include "support/annotation_index_test_support.h"
#include "support/event_test_support.h"

namespace qm::restore::testing {
namespace {

namespace fs = std::filesystem;
using events::testing::collection_created;
using testing_support::error_of;
using testing_support::kNoError;

std::vector<std::string> column_texts(sql::Connection& conn, std::string_view select) {
  std::vector<std::string> out;
  sql::Statement st = conn.prepare(select);
  while (st.step()) out.emplace_back(st.is_null(0) ? "null" : std::string(st.column_text(0)));
  return out;
}

std::int64_t count(sql::Connection& conn, std::string_view select) {
  sql::Statement st = conn.prepare(select);
  EXPECT_TRUE(st.step()) << select;
  return st.column_int64(0);
}

// Every projection table as the verification compares it.
std::vector<events::RowMultiset> projection_rows(sql::Connection& conn) {
  std::vector<events::RowMultiset> out;
  for (const events::VerifiedProjectionTable& table : events::kVerifiedProjectionTables) {
    out.push_back(events::digest_projection_table(conn, table));
  }
  return out;
}

// What one apply left: its answer or error, and what the test read inside the transaction.
struct ApplyOutcome {
  std::optional<RestoreFactsResult> facts;
  CommandError error = kNoError;
  std::size_t candidates_left = 0;              // "row-candidate-" directories right after the call
  std::optional<RowStructureState> stored_state;  // the applied revision's check outcome right after the call
  bool unchanged_after_rollback = false;
};

// Both libraries hold collections c1 to c3 through the same three events, a blob, a secret and a plugin.
// The backup adds the collection c5 (event e5), the setting "reader.theme" dark and the vocabulary entry
// v1 "alpha"; the library adds c4 (e4), the theme light, v1 "beta" and a projection checkpoint.
struct RestoreRowsApply : ::testing::Test, PlanHarness {
  PlanLibrary source;
  bool report_every_checkpoint = false;

  void SetUp() override {
    source.fill();
    library.fill();
    events::commit_events_tx(source.live, std::vector{collection_created("e5", {5, 0, "d"}, "c5")});
    events::commit_events_tx(library.live, std::vector{collection_created("e4", {4, 0, "d"}, "c4")});
    source.live.exec(
        "INSERT INTO app_kv VALUES ('reader.theme','\"dark\"','2024-02-01');"
        "INSERT INTO vocabulary_entries(id,term,language,entry_json,added_at) VALUES ('v1','alpha','en','{}','a');");
    library.live.exec(
        "INSERT INTO app_kv VALUES ('reader.theme','\"light\"','2024-01-01');"
        "INSERT INTO vocabulary_entries(id,term,language,entry_json,added_at) VALUES ('v1','beta','de','[]','b');"
        "INSERT INTO projection_checkpoints (blob_key, schema_version, hlc_wall_ms, hlc_counter, hlc_device, "
        "event_count, byte_size, origin, created_at) VALUES ('checkpoint:1', 53, 3, 0, 'd', 3, 1, 'local', 'now')");
  }

  void plan_backup() {
    park(source.stage_backup());
    plan(library);
  }
  // Cancels the task on the first message once a row candidate directory exists; `cancelled` says it came.
  void cancel_once_a_candidate_is_built(bool& cancelled) {
    report_every_checkpoint = true;
    on_message = [this, &cancelled](const std::string&) {
      if (cancelled || candidate_dirs().empty()) return;
      cancelled = true;
      backup::cancel_backup_task(tasks, kPlanOwner, kPlanTask);
    };
  }

  // The plan database of the parked task, through a connection of the test.
  fs::path event_plan() const {
    for (const fs::directory_entry& entry : fs::recursive_directory_iterator(library.staging.root())) {
      if (entry.path().filename() == kEventPlanName) return entry.path();
    }
    ADD_FAILURE() << "no plan database";
    return {};
  }
  sql::Connection open_plan() const { return sql::Connection::open(event_plan().string(), SQLITE_OPEN_READWRITE); }
  std::vector<fs::path> candidate_dirs() const {
    std::vector<fs::path> out;
    for (const fs::directory_entry& entry : fs::recursive_directory_iterator(library.staging.root())) {
      if (entry.path().filename().string().starts_with(kRowCandidateDirPrefix)) out.push_back(entry.path());
    }
    return out;
  }

  // Chooses `choice` for every applicable row whose sides differ, through the choice step; answers the
  // revision.
  std::string choose_all(RowChoice choice) {
    std::vector<RowChoiceEdit> edits;
    std::string revision;
    {
      sql::Connection plan_db = open_plan();
      sql::Statement rows = plan_db.prepare(
          "SELECT table_name,entry_id,policy FROM row_matches WHERE source_digest IS NOT NULL AND "
          "(target_digest IS NULL OR source_digest!=target_digest) ORDER BY entry_id");
      while (rows.step()) {
        if (!is_applicable_row_policy(parse_row_policy(rows.column_text(2)))) continue;
        edits.push_back({std::string(rows.column_text(0)), rows.column_int64(1), choice});
      }
      revision = query_row_decision_revision(plan_db);
    }
    for (std::size_t at = 0; at < edits.size(); at += 100) {
      const std::vector<RowChoiceEdit> batch(edits.begin() + at, edits.begin() + std::min(edits.size(), at + 100));
      revision = set_backup_row_choices({tasks, kPlanOwner, kPlanTask}, {revision, batch}).revision;
    }
    return revision;
  }

  std::optional<RowStructureState> stored_state(std::string_view revision) {
    sql::Connection plan_db = open_plan();
    return query_row_structure_state(plan_db, revision);
  }

  // Checks the task out, opens the transaction, applies, runs `inside` on success, then commits (when
  // `commit`) or rolls back and parks the task again (unless it was cancelled).
  ApplyOutcome apply(std::string_view revision, const std::function<void(const RestoreFactsResult&)>& inside = {},
                     bool commit = false) {
    ApplyOutcome outcome;
    backup::BackupTaskGuard checkout =
        backup::checkout_backup_task({tasks, kPlanOwner, kPlanTask}, backup::BackupTaskPhase::ImportPlanned);
    std::optional<backup::BackupTaskState> state = checkout.take_state();
    PlannedRestore& planned = state->contents_as<PlannedRestore>();
    backup::PhaseReporter reporter = backup::start_phase_reporter(tasks, sink());
    if (report_every_checkpoint) {
      // A clock a second further at every reading: no checkpoint is throttled.
      reporter.clock = [t = backup::TaskClockPoint{}]() mutable { return t += std::chrono::seconds(1); };
    }
    library.live.exec("BEGIN IMMEDIATE");
    outcome.error = error_of([&] { outcome.facts = apply_restore_rows(planned, library.live, revision, reporter, checkout); });
    outcome.candidates_left = candidate_dirs().size();
    outcome.stored_state = query_row_structure_state(planned.plan, revision);
    if (outcome.facts && inside) inside(*outcome.facts);
    if (commit && outcome.facts) {
      library.live.exec("COMMIT");
    } else {
      library.live.exec("ROLLBACK");
      outcome.unchanged_after_rollback =
          error_of([&] { check_restore_target_database_unchanged(planned, library.live, {}); }) == kNoError;
    }
    if (!checkout.cancelled()) backup::park_backup_task(std::move(checkout), std::move(*state));
    return outcome;
  }
};

TEST_F(RestoreRowsApply, TheChosenRowsAndTheBackupsEventsLandAndTheLogRebuildsThem) {
  plan_backup();
  const std::string revision = choose_all(RowChoice::source);
  ASSERT_EQ(stored_state(revision), std::nullopt) << "never checked: the apply checks it";

  std::vector<events::RowMultiset> applied;
  const ApplyOutcome outcome = apply(revision, [&](const RestoreFactsResult& facts) {
    sql::Connection& live = library.live;
    EXPECT_EQ(column_texts(live, "SELECT id FROM collections ORDER BY id"),
              (std::vector<std::string>{"c1", "c2", "c3", "c4", "c5"}));
    EXPECT_EQ(column_texts(live, "SELECT value_json FROM app_kv WHERE key='reader.theme'"),
              std::vector<std::string>{"\"dark\""});
    EXPECT_EQ(column_texts(live, "SELECT term||' '||language||' '||entry_json||' '||added_at FROM vocabulary_entries"),
              std::vector<std::string>{"alpha en {} a"});
    // The backup's new event, as a local one waiting to be pushed.
    EXPECT_EQ(count(live, "SELECT count(*) FROM domain_events WHERE id='e5'"), 1);
    EXPECT_EQ(column_texts(live, "SELECT push_state FROM event_sync_state WHERE event_id='e5'"),
              std::vector<std::string>{"pending"});
    // The facts: the chunks, sealed by one "backup.restored".
    EXPECT_FALSE(facts.restore_id.empty());
    EXPECT_GT(facts.rows, 0u);
    EXPECT_EQ(count(live, "SELECT count(*) FROM domain_events WHERE type='backup.restoreChunk'"),
              static_cast<std::int64_t>(facts.chunks));
    EXPECT_EQ(count(live, "SELECT count(*) FROM domain_events WHERE type='backup.restored'"), 1);
    EXPECT_EQ(count(live, "SELECT count(*) FROM projection_checkpoints"), 0);
    applied = projection_rows(live);
  }, /*commit=*/true);
  ASSERT_EQ(outcome.error, kNoError);
  EXPECT_EQ(outcome.candidates_left, 0u);
  // The re-check's outcome is committed to the plan: c5, the theme and v1 at least.
  const std::optional<RowStructureState> checked = stored_state(revision);
  ASSERT_TRUE(checked.has_value());
  EXPECT_EQ(checked->issues, 0u);
  EXPECT_GE(checked->selected_source_rows, 3u);

  // The log alone gives the same projection: verified, then rebuilt.
  const events::ProjectionVerification verification = events::verify_projections_against_log(library.live);
  EXPECT_TRUE(verification.consistent) << (verification.drift.empty() ? "" : verification.drift.front().table);
  events::rebuild_projections_tx(library.live);
  EXPECT_EQ(projection_rows(library.live), applied);
  EXPECT_EQ(column_texts(library.live, "SELECT value_json FROM app_kv WHERE key='reader.theme'"),
            std::vector<std::string>{"\"dark\""});
}

// The backup's annotations arrive through its events and the facts; the index the apply fills once
// holds what the triggers would have left for every row (texts and a note's body, segmented), inside the
// transaction and after the commit.
TEST_F(RestoreRowsApply, TheAnnotationIndexHoldsWhatTheTriggersWouldLeave) {
  const auto highlight = [](std::string id, std::int64_t at, std::string book, std::string text) {
    events::EventRow e = events::testing::make_event("event-" + std::to_string(at), {at, 0, "d"}, "highlight.created");
    e.payload = {{"highlightId", id}, {"bookId", book}, {"text", text}};
    return e;
  };
  events::EventRow note = events::testing::make_event("event-62", {62, 0, "d"}, "note.created");
  note.payload = {{"noteId", "n1"}, {"bookId", "b2"}, {"quotedText", "stone"}, {"body", "川辺の手紙 a letter"}};
  events::commit_events_tx(source.live, std::vector{highlight("h1", 60, "b1", "The river light"),
                                                    highlight("h2", 61, "b2", "世界和平の日 garden"), note});
  events::commit_events_tx(library.live, std::vector{highlight("h3", 70, "b1", "winter letter"),
                                                     highlight("h1", 71, "b1", "the river, read again")});
  plan_backup();
  const std::string revision = choose_all(RowChoice::source);
  testing_support::TempDir scratch;
  const ApplyOutcome outcome = apply(revision, [&](const RestoreFactsResult&) {
    const auto picture = testing_support::annotation_index_picture(library.live);
    EXPECT_EQ(picture.annotations.size(), 4u);
    EXPECT_EQ(picture, testing_support::index_as_triggers_leave_it(library.live, scratch.path() / "inside"));
  }, /*commit=*/true);
  ASSERT_EQ(outcome.error, kNoError);
  EXPECT_EQ(testing_support::annotation_index_picture(library.live),
            testing_support::index_as_triggers_leave_it(library.live, scratch.path() / "after"));
  EXPECT_EQ(reading::search_annotations(library.live, "世界", std::nullopt, std::nullopt).size(), 1u);
}

TEST_F(RestoreRowsApply, EverythingWrittenGoesWithTheTransaction) {
  plan_backup();
  const std::string revision = choose_all(RowChoice::source);
  ASSERT_EQ(check_row_structure({tasks, kPlanOwner, kPlanTask}, revision).issues, 0u);
  const std::int64_t events_before = count(library.live, "SELECT count(*) FROM domain_events");
  const ApplyOutcome outcome = apply(revision);
  ASSERT_EQ(outcome.error, kNoError);
  EXPECT_TRUE(outcome.unchanged_after_rollback);
  EXPECT_EQ(count(library.live, "SELECT count(*) FROM domain_events"), events_before);
  EXPECT_EQ(column_texts(library.live, "SELECT value_json FROM app_kv WHERE key='reader.theme'"),
            std::vector<std::string>{"\"light\""});
  EXPECT_EQ(count(library.live, "SELECT count(*) FROM projection_checkpoints"), 1);
  EXPECT_EQ(outcome.candidates_left, 0u);

  // The choices "target" everywhere: the rows stay the library's, the events still merge.
  const std::string kept = choose_all(RowChoice::target);
  const ApplyOutcome target_side = apply(kept, [&](const RestoreFactsResult&) {
    EXPECT_EQ(column_texts(library.live, "SELECT value_json FROM app_kv WHERE key='reader.theme'"),
              std::vector<std::string>{"\"light\""});
    EXPECT_EQ(column_texts(library.live, "SELECT term FROM vocabulary_entries"), std::vector<std::string>{"beta"});
    EXPECT_EQ(column_texts(library.live, "SELECT id FROM collections ORDER BY id"),
              (std::vector<std::string>{"c1", "c2", "c3", "c4"}))
        << "the restored facts put the candidate's rows over the replayed c5";
    EXPECT_EQ(count(library.live, "SELECT count(*) FROM domain_events WHERE id='e5'"), 1);
  });
  EXPECT_EQ(target_side.error, kNoError);
  EXPECT_TRUE(target_side.unchanged_after_rollback);
}

// The refusals before any row is written: each leaves the library as it was and no candidate behind.
struct Refusal {
  std::string name;
  // Runs before the plan, on the backup's library and on the live one.
  std::function<void(PlanLibrary& source, PlanLibrary& target)> before_plan;
  // Runs once the rows are chosen; answers the revision to apply.
  std::function<std::string(RestoreRowsApply& f, const std::string& revision)> before_apply;
  CommandError expected;
  friend void PrintTo(const Refusal& c, std::ostream* os) { *os << c.name; }
};

std::vector<Refusal> refusals() {
  const auto unchanged = [](PlanLibrary&, PlanLibrary&) {};
  return {
      {"choices changed after the check", unchanged,
       [](RestoreRowsApply& f, const std::string& revision) {
         EXPECT_EQ(check_row_structure({f.tasks, kPlanOwner, kPlanTask}, revision).issues, 0u);
         f.choose_all(RowChoice::target);
         return revision;
       },
       CommandError::backup_changed("Row constraint evidence is missing or stale")},
      {"a checked revision with issues", unchanged,
       [](RestoreRowsApply& f, const std::string& revision) {
         sql::Connection plan_db = f.open_plan();
         plan_db.exec("INSERT INTO row_structure_state(revision,selected_source_rows,issues) VALUES ('" + revision +
                      "',3,2)");
         return revision;
       },
       CommandError::backup_incomplete("Selected restore rows violate structural constraints")},
      {"a checked mix that no longer fits the target snapshot", unchanged,
       [](RestoreRowsApply& f, const std::string& revision) {
         // Checked clean, then the snapshot gains a unique term that the chosen v1 "alpha" breaks.
         EXPECT_EQ(check_row_structure({f.tasks, kPlanOwner, kPlanTask}, revision).issues, 0u);
         sql::Connection target = sql::Connection::open((f.event_plan().parent_path() / kTargetSnapshotName).string(),
                                                        SQLITE_OPEN_READWRITE);
         target.exec("CREATE UNIQUE INDEX test_unique_term ON vocabulary_entries(term);"
                     "INSERT INTO vocabulary_entries(id,term,language,entry_json,added_at) VALUES ('v2','alpha','en','{}','c');");
         return revision;
       },
       CommandError::backup_changed("Selected restore rows no longer form a valid candidate")},
      {"conflicting events in the plan",
       [](PlanLibrary& source, PlanLibrary& target) {
         // One id with two envelopes.
         events::commit_events_tx(source.live, std::vector{collection_created("e6", {6, 0, "d"}, "c6")});
         events::commit_events_tx(target.live, std::vector{collection_created("e6", {7, 0, "d"}, "c7")});
       },
       [](RestoreRowsApply&, const std::string& revision) { return revision; },
       CommandError::backup_incomplete("Conflicting immutable event identities must be resolved before restore")},
      {"a setting written since the plan", unchanged,
       [](RestoreRowsApply& f, const std::string& revision) {
         f.library.live.exec("INSERT INTO app_kv VALUES ('reader.font','\"serif\"','now')");
         return revision;
       },
       CommandError::backup_changed("target database changed after event merge planning")},
  };
}

class RestoreRowsRefusal : public RestoreRowsApply, public ::testing::WithParamInterface<Refusal> {};

TEST_P(RestoreRowsRefusal, WritesNothing) {
  const Refusal& c = GetParam();
  c.before_plan(source, library);
  plan_backup();
  const std::string revision = c.before_apply(*this, choose_all(RowChoice::source));
  const std::int64_t events_before = count(library.live, "SELECT count(*) FROM domain_events");
  const ApplyOutcome outcome = apply(revision);
  EXPECT_EQ(outcome.error, c.expected);
  EXPECT_TRUE(outcome.unchanged_after_rollback || c.expected.message.starts_with("target database changed"));
  EXPECT_EQ(count(library.live, "SELECT count(*) FROM domain_events"), events_before);
  EXPECT_EQ(column_texts(library.live, "SELECT value_json FROM app_kv WHERE key='reader.theme'"),
            std::vector<std::string>{"\"light\""});
  EXPECT_EQ(outcome.candidates_left, 0u);
}

INSTANTIATE_TEST_SUITE_P(Table, RestoreRowsRefusal, ::testing::ValuesIn(refusals()),
                         [](const ::testing::TestParamInfo<Refusal>& info) {
                           return testing_support::case_test_name(info.param.name);
                         });

// A cancel while the re-check builds its candidate is the re-check's cancel; the check's state is not
// stored, the candidate is gone and the library is as it was.
TEST_F(RestoreRowsApply, ACancelDuringTheReCheckIsTheCheckCancelled) {
  plan_backup();
  const std::string revision = choose_all(RowChoice::source);
  bool cancelled_in_build = false;
  cancel_once_a_candidate_is_built(cancelled_in_build);
  const ApplyOutcome outcome = apply(revision);
  EXPECT_TRUE(cancelled_in_build);
  EXPECT_EQ(outcome.error, row_check_cancelled_error());
  EXPECT_EQ(outcome.stored_state, std::nullopt);
  EXPECT_EQ(outcome.candidates_left, 0u);
  EXPECT_TRUE(outcome.unchanged_after_rollback);
}


// Once the choices stand checked, a cancel while the candidate is rebuilt is the task's cancel.
TEST_F(RestoreRowsApply, ACancelDuringTheRebuildIsTheTaskCancelled) {
  plan_backup();
  const std::string revision = choose_all(RowChoice::source);
  ASSERT_EQ(check_row_structure({tasks, kPlanOwner, kPlanTask}, revision).issues, 0u);
  bool cancelled_in_build = false;
  cancel_once_a_candidate_is_built(cancelled_in_build);
  const ApplyOutcome outcome = apply(revision);
  EXPECT_TRUE(cancelled_in_build);
  EXPECT_EQ(outcome.error, backup::backup_task_cancelled());
  EXPECT_EQ(outcome.candidates_left, 0u);
  EXPECT_TRUE(outcome.unchanged_after_rollback);
}

}  // namespace
}  // namespace qm::restore::testing
