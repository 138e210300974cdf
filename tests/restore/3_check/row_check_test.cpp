// The structural check of the row choices, driven through the dispatch table as the page calls it, on a
// planned restore built from real SQLite files (row_check_fixture.h).
#include "restore/3_check/row_check.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <functional>
#include <memory>
#include <ranges>
#include <string>
#include <vector>

#include "app/dispatch_table.h"
#include "backup/backup_tasks.h"
#include "support/row_check_fixture.h"
#include "restore/3_check/row_relations.h"
#include "support/shell_test_support.h"
#include "support/test_support.h"

namespace qm::restore {
namespace {

using testing::IssueRow;
using testing::kRowCheckTaskId;
using testing::RowCheckFixture;
using testing::run_sqlite3;

// The task store is managed by the app, so the command under test and the test itself reach the
// same one through state().
std::unique_ptr<shell::testing::TestApp> backup_app(const std::filesystem::path& root) {
  shell::AppBuilder builder;
  builder.manage<backup::BackupTasks>();
  return shell::testing::make_test_app(std::move(builder), root);
}

// The order of the members matters: the app owns the task store, "tasks" refers into it and the
// fixture is built on that reference. Destruction runs the other way, so the fixture goes while
// the app and its folder still exist.
struct RowStructureCheck : ::testing::Test {
  testing_support::TempDir dir;
  std::unique_ptr<shell::testing::TestApp> t = backup_app(dir.path());
  const backup::BackupTasks& tasks = t->app->state<backup::BackupTasks>();
  RowCheckFixture f{tasks};

  // The reply as the page sees it.
  std::string check(std::string_view revision, std::string window = "main") {
    // The window is the caller of the command. The planned task belongs to "main", so another name
    // lets a test call as a stranger.
    nlohmann::json args{{"taskId", kRowCheckTaskId}, {"expectedRevision", revision}};
    return shell::testing::shown(shell::testing::dispatch(*t->app, shell::testing::call("backup_import_check_rows", args, window)));
  }
  // The expected reply in full, compared as text, so the order of the keys counts too. The
  // constraints pass exactly when there are no issues: 2 rows and 1 issue end in
  // "selectedSourceRows":2,"issues":1,"constraintsPassed":false.
  static std::string ok(std::string_view revision, std::uint64_t selected, std::uint64_t issues) {
    return "ok {\"revision\":\"" + std::string(revision) + "\",\"selectedSourceRows\":" + std::to_string(selected) +
           ",\"issues\":" + std::to_string(issues) + ",\"constraintsPassed\":" + (issues == 0 ? "true" : "false") + "}";
  }
  backup::BackupTasks::SlotView slot() const { return tasks.slot_view(); }
};

TEST_F(RowStructureCheck, TheOutcomeIsStoredForItsRevisionAndAnsweredAgainWithoutARebuild) {
  // The orphan m0 is the same on both sides, so it offers no choice, yet it stands in the
  // candidate as a library row and is reported.
  f.library_sql("INSERT INTO books VALUES ('b1','Old title','epub');"
                "INSERT INTO ai_messages VALUES ('m0','gone',1,'orphan in the library');");
  f.source_sql("INSERT INTO books VALUES ('b1','New title','epub'),('b2','Second','epub');"
               "INSERT INTO ai_messages VALUES ('m0','gone',1,'orphan in the library');");
  f.plan();
  const std::string revision = f.choose_all("source");

  // Two rows come from the backup: b1, which differs, and b2, which the library lacks. The equal
  // m0 is not counted although the source was chosen for all.
  EXPECT_EQ(check(revision), ok(revision, 2, 1));
  const std::int64_t m0 = f.entry_id("ai_messages", std::string("m0"));
  // An issue row gives its number, kind, table, entry id and the related table.
  EXPECT_EQ(f.issues(), (std::vector<IssueRow>{{1, "conversation", "ai_messages", m0, "ai_conversations"}}));
  EXPECT_EQ(f.stored_state(revision), (RowStructureState{2, 1}));
  EXPECT_EQ(f.stored_state("0f8fad5b-d9cb-469f-a165-70867728950e"), std::nullopt);
  EXPECT_TRUE(f.candidate_dirs().empty());
  EXPECT_EQ(slot(), backup::BackupTasks::SlotView::Parked);

  // A second call reads the stored counts: an issue row written since stays, none is rebuilt.
  run_sqlite3(f.event_plan(), "INSERT INTO row_structure_issues VALUES (7,'marker','books',NULL,NULL);");
  // The table now holds two issue rows while the reply still says one. That mismatch shows that
  // the counts come from the stored outcome and not from the issue table or a new check.
  EXPECT_EQ(check(revision), ok(revision, 2, 1));
  EXPECT_EQ(f.issues().size(), 2u);
  EXPECT_EQ(f.issues().back().kind, "marker");
}

TEST_F(RowStructureCheck, ChosenRowsGoInDeletedFirstAndUnderTheirQuotedNames) {
  // Two rows swap a unique label; a fourth would take the label a library-only row keeps. The orphan
  // message proves that a broken constraint skips the relation checks.
  f.library_sql("INSERT INTO \"odd\"\"name\" VALUES (1,'a'),(2,'b'),(3,'c'),(5,'d');"
                "INSERT INTO ai_messages VALUES ('m0','gone',1,'orphan');");
  f.source_sql("INSERT INTO \"odd\"\"name\" VALUES (1,'b'),(2,'a'),(3,'c'),(4,'d');"
               "INSERT INTO ai_messages VALUES ('m0','gone',1,'orphan');");
  f.plan();
  f.choose("odd\"name", std::int64_t{1}, "source");
  const std::string swapped = f.choose("odd\"name", std::int64_t{2}, "source");
  f.choose("odd\"name", std::int64_t{4}, "target");
  // The result is 1 'b', 2 'a', 3 'c' and 5 'd', which is valid. Inserting 1 'b' while the
  // library's 2 'b' is still there would break the unique label, so both old rows have to be
  // deleted before either new one goes in. The revision is read again because the choice for row 4
  // came after the swap.
  EXPECT_EQ(check(f.revision()), ok(f.revision(), 2, 1));  // the swap passes, the orphan is found

  const std::string duplicate = f.choose("odd\"name", std::int64_t{4}, "source");
  EXPECT_NE(duplicate, swapped);
  // Row 4 brings the label 'd' that the library's row 5 already holds. It still counts as a
  // selected row, hence 3. The single issue is the constraint on entry 4; the orphan is not
  // listed, since the relation checks did not run.
  EXPECT_EQ(check(duplicate), ok(duplicate, 3, 1));
  EXPECT_EQ(f.issues(),
            (std::vector<IssueRow>{{1, "constraint", "odd\"name", f.entry_id("odd\"name", std::int64_t{4}), std::nullopt}}));
}

TEST_F(RowStructureCheck, AllRowsChosenFromTheLibraryStillRunTheRelationChecks) {
  f.library_sql("INSERT INTO books VALUES ('b1','Library','epub');"
                "INSERT INTO reading_log VALUES ('nobook', 5);");
  f.source_sql("INSERT INTO books VALUES ('b1','Backup','epub');");
  f.plan();
  const std::string revision = f.choose_all("target");
  // Nothing is taken from the backup, but the library's own reading_log row points to a book that
  // does not exist, so zero selected rows can still give an issue.
  EXPECT_EQ(check(revision), ok(revision, 0, 1));
  // A table without a primary key has no entries to name.
  EXPECT_EQ(f.issues(), (std::vector<IssueRow>{{1, "foreignKey", "reading_log", std::nullopt, "books"}}));
}

// One relation rule per case: the two databases, the rows chosen from the backup, the issues expected
// (entry ids by key, in the order found).
struct RelationCase {
  // Shown as the trace of a failing case.
  const char* name;
  const char* library;
  const char* backup;
  // Rows not listed here are chosen "target", so a case names just what it takes from the backup.
  std::vector<std::pair<const char*, sql::Value>> chosen;  // (table, key) chosen "source"
  // The issue number is not part of a case: the test counts from 1 in the order of this list.
  struct Expected {
    const char* kind;
    const char* table;
    std::optional<sql::Value> key;  // none: a NULL entry id
    const char* related;
  };
  std::vector<Expected> issues;
};

const char* const kVirtualBooks =
    "INSERT INTO books VALUES ('v1','Feed one','virtual'),('v2','Feed two','virtual');";

// The relations are judged on the resulting candidate, not on the backup alone. In "a note whose
// book was not chosen" the backup does hold b1, but b1 was left out, so the note points to
// nothing. A redirect from A to B fails because the library already sends B on to C. The registry
// gives at most one issue however many members are bad: x is no object, y has an upper-case plugin
// id and z a blank provider, and one issue results. A virtual book without a binding is no issue.
const RelationCase kRelationCases[] = {
    {"nothing to report", "", "INSERT INTO books VALUES ('b1','Book','epub');", {{"books", "b1"}}, {}},
    {"a message whose conversation is missing", "",
     "INSERT INTO ai_messages VALUES ('m1','c1',1,'hello');", {{"ai_messages", "m1"}},
     {{"conversation", "ai_messages", "m1", "ai_conversations"}}},
    {"a message of a chosen conversation", "",
     "INSERT INTO ai_conversations VALUES ('c1','2024');INSERT INTO ai_messages VALUES ('m1','c1',1,'hello');",
     {{"ai_conversations", "c1"}, {"ai_messages", "m1"}}, {}},
    {"a note whose book is missing", "", "INSERT INTO notes VALUES (1,'b9','text');", {{"notes", std::int64_t{1}}},
     {{"foreignKey", "notes", std::int64_t{1}, "books"}}},
    {"a note whose book was not chosen", "", "INSERT INTO books VALUES ('b1','Book','epub');"
     "INSERT INTO notes VALUES (1,'b1','text');", {{"notes", std::int64_t{1}}},
     {{"foreignKey", "notes", std::int64_t{1}, "books"}}},
    {"a redirect to an entity merged away itself", "INSERT INTO entity_redirects VALUES ('B','C');",
     "INSERT INTO entity_redirects VALUES ('A','B');", {{"entity_redirects", "A"}},
     {{"entityRedirect", "entity_redirects", "A", "entity_redirects"}}},
    {"an alias to a book merged away itself", "INSERT INTO book_aliases VALUES ('B','C');",
     "INSERT INTO book_aliases VALUES ('A','B');", {{"book_aliases", "A"}},
     {{"bookAlias", "book_aliases", "A", "book_aliases"}}},
    {"a registry that is an array", kVirtualBooks,
     "INSERT INTO app_kv VALUES ('quire-mark-virtual-books','[]','t');", {{"app_kv", "quire-mark-virtual-books"}},
     {{"virtualBinding", "app_kv", "quire-mark-virtual-books", "books"}}},
    {"a registry that is not JSON", kVirtualBooks,
     "INSERT INTO app_kv VALUES ('quire-mark-virtual-books','{not json','t');",
     {{"app_kv", "quire-mark-virtual-books"}},
     {{"virtualBinding", "app_kv", "quire-mark-virtual-books", "books"}}},
    {"three invalid members", "",
     "INSERT INTO app_kv VALUES ('quire-mark-virtual-books','{\"x\":5,\"y\":{\"pluginId\":\"Bad\",\"providerId\":\"p\","
     "\"key\":\"k\"},\"z\":{\"pluginId\":\"rss\",\"providerId\":\" \",\"key\":\"k\"}}','t');",
     {{"app_kv", "quire-mark-virtual-books"}},
     {{"virtualBinding", "app_kv", "quire-mark-virtual-books", "books"}}},
    {"a key given as a number", kVirtualBooks,
     "INSERT INTO app_kv VALUES ('quire-mark-virtual-books','{\"v1\":{\"pluginId\":\"rss\",\"providerId\":\"feed\","
     "\"key\":5},\"v2\":{\"pluginId\":\"rss\",\"providerId\":\"feed\",\"key\":\"two\"}}','t');",
     {{"app_kv", "quire-mark-virtual-books"}},
     {{"virtualBinding", "app_kv", "quire-mark-virtual-books", "books"}}},
    // A binding is a local entry that never travels: a virtual book synced from another device has none.
    {"virtual books without a registry", kVirtualBooks, "", {}, {}},
    {"a virtual book the registry does not name", kVirtualBooks,
     "INSERT INTO app_kv VALUES ('quire-mark-virtual-books','{\"v1\":{\"pluginId\":\"rss\",\"providerId\":\"feed\","
     "\"key\":\"one\"}}','t');",
     {{"app_kv", "quire-mark-virtual-books"}}, {}},
};

TEST_F(RowStructureCheck, RelationRules) {
  for (const RelationCase& c : kRelationCases) {
    SCOPED_TRACE(c.name);
    // Each case gets its own folder and app, because all of them plan under the same task id and a
    // task left by the case before would be in the way.
    testing_support::TempDir case_dir;
    auto app = backup_app(case_dir.path());
    const auto& case_tasks = app->app->state<backup::BackupTasks>();
    RowCheckFixture fx(case_tasks);
    // The library's rows go into the backup as well. They are then equal on both sides and need no
    // choice, and the selected count stays the number of rows listed in the case.
    if (*c.library) {
      fx.library_sql(c.library);
      fx.source_sql(c.library);
    }
    if (*c.backup) fx.source_sql(c.backup);
    fx.plan();
    // A row without a choice would make the check refuse the plan as incomplete, so all rows get
    // "target" first and the listed ones are switched afterwards.
    fx.choose_all("target");
    for (const auto& [table, key] : c.chosen) fx.choose(table, key, "source");
    // Read after the last choice, since a choice gives the plan a new revision and the check
    // refuses an outdated one.
    const std::string revision = fx.revision();
    nlohmann::json args{{"taskId", kRowCheckTaskId}, {"expectedRevision", revision}};
    const std::string reply =
        shell::testing::shown(shell::testing::dispatch(*app->app, shell::testing::call("backup_import_check_rows", args)));
    EXPECT_EQ(reply, ok(revision, c.chosen.size(), c.issues.size()));
    std::vector<IssueRow> expected;
    for (const auto& e : c.issues) {
      // Entry ids are given out while planning, so the table of cases cannot hold them; they are
      // looked up by row key here.
      const std::optional<std::int64_t> entry =
          e.key ? std::optional(fx.entry_id(e.table, *e.key)) : std::nullopt;
      expected.push_back({static_cast<std::int64_t>(expected.size() + 1), e.kind, e.table, entry, e.related});
    }
    EXPECT_EQ(fx.issues(), expected);
  }
}

// A binding needs a plugin id, a provider that is more than blanks and a key stored as text. The
// blanks include Unicode ones such as the ideographic space, and a NUL inside the provider makes
// it invalid as well.
TEST(VirtualBinding, ValidityRules) {
  const std::string long_provider(4096, 'p');
  const struct {
    const char* name;
    // No value stands for a member that is missing. The key is judged by the name of its type and
    // not by its content, so "integer" fails whatever the number is.
    std::optional<std::string_view> plugin, provider, key_type;
    bool valid;
  } cases[] = {
      {"a full binding", "rss", "feed", "text", true},
      {"a provider of 4,096 bytes", "rss", long_provider, "text", true},
      {"a provider of 4,097 bytes", "rss", long_provider + "p", "text", false},
      {"a provider of blanks", "rss", " \t\n", "text", false},
      {"a provider of Unicode blanks", "rss", "\u3000\u00a0", "text", false},
      {"an empty provider", "rss", "", "text", false},
      {"a provider with a NUL", "rss", std::string_view("fe\0ed", 5), "text", false},
      {"no provider", "rss", std::nullopt, "text", false},
      {"an upper-case plugin id", "Rss", "feed", "text", false},
      {"a plugin id starting with a hyphen", "-rss", "feed", "text", false},
      {"no plugin id", std::nullopt, "feed", "text", false},
      {"a key given as a number", "rss", "feed", "integer", false},
      {"no key", "rss", "feed", std::nullopt, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(is_valid_virtual_binding({c.plugin, c.provider, c.key_type}), c.valid) << c.name;
  }
}

}  // namespace
}  // namespace qm::restore

namespace qm::restore {
namespace {

// The checks below reach the candidate itself, with the plan checked out as the command would.
struct RowCandidateBuild : RowStructureCheck {
  // Both are empty until check_out() fills them, because a task can be checked out only after the
  // test has planned it.
  std::optional<backup::BackupTaskGuard> guard;
  std::optional<backup::BackupTaskState> state;

  // The returned reference points into the state held by this fixture, so it is valid until the
  // state is replaced or the test ends. The guard is kept too, since the probes made by
  // row_check_probe() need it.
  PlannedRestore& check_out() {
    guard.emplace(backup::checkout_backup_task({tasks, testing::kRowCheckWindow, kRowCheckTaskId},
                                               backup::BackupTaskPhase::ImportPlanned));
    state = guard->take_state();
    return state->contents_as<PlannedRestore>();
  }
  // A connection of the test's own to the event plan, writable because the issue sink records into
  // that database.
  sql::Connection open_plan() { return sql::Connection::open(f.event_plan().string(), SQLITE_OPEN_READWRITE); }
};

// Reads the first column of the first row, so the statement has to return one, as a count(*) does.
std::int64_t count_rows(sql::Connection& conn, const std::string& sql) {
  sql::Statement st = conn.prepare(sql);
  EXPECT_TRUE(st.step());
  return st.column_int64(0);
}

TEST_F(RowCandidateBuild, NoTriggerOfTheLibraryRunsOnTheCandidate) {
  f.library_sql("INSERT INTO books VALUES ('b1','Old','epub');");
  f.source_sql("INSERT INTO books VALUES ('b1','New','epub');");
  // The second trigger's name contains double quotes, so removing it works only with a properly
  // quoted name. Each trigger leaves a row in "markers" if it runs.
  const char* const kTriggers =
      "CREATE TABLE markers(what TEXT);"
      "CREATE TRIGGER book_added AFTER INSERT ON books BEGIN INSERT INTO markers VALUES ('insert'); END;"
      "CREATE TRIGGER \"book \"\"removed\"\"\" AFTER DELETE ON books BEGIN INSERT INTO markers VALUES ('delete'); END;";
  run_sqlite3(f.library_path(), kTriggers);
  // The backup gets the same table but no triggers, so the two sides hold the same tables and
  // differ in the triggers alone.
  run_sqlite3(f.source_path(), "CREATE TABLE markers(what TEXT);");
  f.plan();
  f.choose_all("source");
  PlannedRestore& planned = check_out();
  sql::Connection plan = open_plan();
  // Issues would be written inside this transaction, and the rollback at the end leaves the plan
  // as it was.
  plan.exec("BEGIN");
  RowIssueSink sink(plan);
  {
    RowCandidate candidate = build_row_candidate(planned, row_check_probe(planned, *guard), sink);
    EXPECT_EQ(candidate.selected_source_rows, 1u);
    EXPECT_TRUE(candidate.inserts_passed);
    // Replacing b1 takes a delete and an insert on "books", which would set off both triggers. An
    // empty table shows that neither ran.
    EXPECT_EQ(count_rows(candidate.connection, "SELECT count(*) FROM markers"), 0);
    EXPECT_EQ(count_rows(candidate.connection, "SELECT count(*) FROM sqlite_schema WHERE type='trigger'"), 0);
    EXPECT_EQ(count_rows(candidate.connection, "SELECT count(*) FROM books WHERE title='New'"), 1);
    const auto dir = candidate.directory.path();
    // The candidate lies inside the plan's own stage, so removing the stage removes it too. Its
    // name is the prefix and six more characters, and no one but the owner may enter the folder.
    EXPECT_EQ(dir.parent_path(), f.plan_stage());
    EXPECT_EQ(dir.filename().string().size(), std::string("row-candidate-").size() + 6);
    EXPECT_EQ(std::filesystem::status(dir).permissions(), std::filesystem::perms::owner_all);
    EXPECT_TRUE(std::filesystem::exists(dir / "rows.sqlite"));
  }
  plan.exec("ROLLBACK");
  // The candidate went out of scope with the block above, and its folder went with it.
  EXPECT_TRUE(f.candidate_dirs().empty());
  sql::Connection library = sql::Connection::open(f.library_path().string(), SQLITE_OPEN_READONLY);
  EXPECT_EQ(count_rows(library, "SELECT count(*) FROM markers"), 0);
  // Both triggers are still in the library: they were removed from the copy, not from the database
  // that the user keeps.
  EXPECT_EQ(count_rows(library, "SELECT count(*) FROM sqlite_schema WHERE type='trigger'"), 2);
}

TEST_F(RowCandidateBuild, ACancelDuringThePageCopyLeavesNoCandidate) {
  std::string rows = "INSERT INTO books VALUES ";
  for (int i = 0; i < 3000; ++i) rows += (i ? ",('b" : "('b") + std::to_string(i) + "','" + std::string(400, 't') + "','epub')";
  f.library_sql(rows);
  f.plan();
  PlannedRestore& planned = check_out();
  sql::Connection plan = open_plan();
  RowIssueSink sink(plan);
  int steps = 0;
  const backup::Checkpoint real = row_check_probe(planned, *guard);
  // The third probe falls between two steps of the copy (a 1.2 MB library is several 256-page steps).
  const backup::Checkpoint probe = [&] {
    // The flag is raised before the real probe is called, so that same call sees it and throws.
    if (++steps == 3) planned.opened.cancel->store(true);
    real();
  };
  const CommandError e = testing_support::error_of([&] { build_row_candidate(planned, probe, sink); });
  EXPECT_EQ(e, CommandError::backup_cancelled("Row constraint check cancelled"));
  // No fourth probe means that the copy ended at the one that saw the cancel and did not go on to
  // another step.
  EXPECT_EQ(steps, 3);
  EXPECT_TRUE(f.candidate_dirs().empty());
}

TEST_F(RowCandidateBuild, TheCandidateStopsALongStatementOnceTheTaskIsCancelled) {
  std::string rows = "INSERT INTO ai_messages VALUES ";
  // With 2000 orphans the relation queries have enough work to reach the progress handler before
  // they finish.
  for (int i = 0; i < 2000; ++i) rows += (i ? ",('m" : "('m") + std::to_string(i) + "','gone'," + std::to_string(i) + ",'x')";
  f.library_sql(rows);
  f.plan();
  PlannedRestore& planned = check_out();
  sql::Connection plan = open_plan();
  RowIssueSink sink(plan);
  RowCandidate candidate = build_row_candidate(planned, row_check_probe(planned, *guard), sink);
  // Raised only after the candidate is built; earlier, the build itself would have been cancelled.
  planned.opened.cancel->store(true);
  // A probe that sees nothing: only the candidate's progress handler can stop the queries.
  const CommandError e =
      testing_support::error_of([&] { check_backup_row_relations(planned, candidate.connection, [] {}, sink); });
  // At this level the error is still SQLite's own "interrupted" under the general database code.
  // Turning it into a cancellation is left to the caller.
  EXPECT_EQ(e.code, "db/error");
  EXPECT_NE(e.message.find("interrupted"), std::string::npos) << e.message;
}

// Whatever the check's steps produced, a result or an error, a cancel flag raised by their end makes the
// outcome the check's own cancellation; without one the outcome stands.
TEST_F(RowCandidateBuild, ACancelByTheEndOfTheCheckIsTheCheckCancelled) {
  f.library_sql("INSERT INTO books VALUES ('b1','Old','epub');");
  f.source_sql("INSERT INTO books VALUES ('b1','New','epub');");
  f.plan();
  const std::string revision = f.choose_all("source");
  PlannedRestore& planned = check_out();
  const backup::Checkpoint real = row_check_probe(planned, *guard);
  // RaisesTheFlag sets the flag without throwing, so the check's steps go on to their own end and
  // the flag alone decides the outcome. The last one throws the task's general cancellation from
  // within the check.
  enum class Probe { Passes, RaisesTheFlag, SeesTheCancelThroughTheCheckout };
  const std::string check_cancelled = "error backup/cancelled Row constraint check cancelled";
  const struct {
    const char* rule;
    Probe probe;
    // False asks for a revision that the plan does not have, which makes the check end in a
    // refusal.
    bool current_revision;
    std::string answer;
  } cases[] = {
      {"without a cancel the outcome stands", Probe::Passes, true, "issues 0"},
      {"without a cancel a refusal stands", Probe::Passes, false,
       "error backup/changed Row constraint evidence is missing or stale"},
      {"a result a cancel overtook", Probe::RaisesTheFlag, true, check_cancelled},
      {"a refusal a cancel overtook", Probe::RaisesTheFlag, false, check_cancelled},
      {"the task's cancellation seen by the probe's second read", Probe::SeesTheCancelThroughTheCheckout, true,
       check_cancelled},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.rule);
    // All cases share one plan and some leave the flag raised, so it is lowered before each.
    planned.opened.cancel->store(false);
    const backup::Checkpoint probe = [&] {
      if (c.probe == Probe::Passes) return real();
      planned.opened.cancel->store(true);
      if (c.probe == Probe::SeesTheCancelThroughTheCheckout) throw backup::backup_task_cancelled();
    };
    std::string answer;
    try {
      answer = "issues " + std::to_string(check_row_revision(planned, probe, c.current_revision ? revision : "other").issues);
    } catch (const CommandError& e) {
      // Written in the form in which the page sees an error, so that one string can stand for a
      // result or a failure.
      answer = "error " + e.code + " " + e.message;
    }
    EXPECT_EQ(answer, c.answer);
  }
}

// An empty row key names no row, even where the staged source holds a row whose key is NULL: the entry
// is refused as a damaged identity, and no source row goes into the candidate for it.
TEST_F(RowCandidateBuild, AnEmptyRowKeyNeverTakesARowWithANullKey) {
  f.source_sql("INSERT INTO books VALUES ('b1','New','epub');");
  // Planned without a read transaction held on the staged source, because the test still has to
  // write a row into it.
  f.plan(false);
  f.choose_all("source");
  // SQLite allows NULL in a primary key that is not an integer one, so a row like this can really
  // occur in a backup. It is the row that an empty key could be mistaken for.
  run_sqlite3(f.staged_source(), "INSERT INTO books VALUES (NULL,'Keyless','epub');");
  run_sqlite3(f.event_plan(), "UPDATE row_matches SET row_key=X'' WHERE table_name='books';");
  PlannedRestore& planned = check_out();
  sql::Connection plan = open_plan();
  plan.exec("BEGIN");
  RowIssueSink sink(plan);
  // The whole build fails; the entry is not skipped or recorded as an issue.
  EXPECT_EQ(testing_support::error_of([&] { build_row_candidate(planned, row_check_probe(planned, *guard), sink); }),
            CommandError::backup_invalid_archive("Invalid backup row identity"));
  plan.exec("ROLLBACK");
  EXPECT_TRUE(f.candidate_dirs().empty());
}

}  // namespace
}  // namespace qm::restore

namespace qm::restore {
namespace {

TEST_F(RowStructureCheck, Refusals) {
  // Just two rows call for a choice: b1, which differs, and b3, which the library lacks. b2 and
  // the orphan m0 are equal on both sides.
  f.library_sql("INSERT INTO books VALUES ('b1','Old','epub'),('b2','Same','epub');"
                "INSERT INTO ai_messages VALUES ('m0','gone',1,'orphan');");
  f.source_sql("INSERT INTO books VALUES ('b1','New','epub'),('b2','Same','epub'),('b3','Third','epub');"
               "INSERT INTO ai_messages VALUES ('m0','gone',1,'orphan');");
  const std::string planned = f.plan(/*source_in_read_transaction=*/false);
  EXPECT_EQ(check(planned), "error backup/incomplete Choose all applicable rows before checking the overlay");
  f.choose("books", std::string("b1"), "source");
  const std::string first = f.choose("books", std::string("b3"), "target");
  // One row from the backup and the orphan as the one issue. An ASSERT, since the rest of the test
  // compares against this stored outcome.
  ASSERT_EQ(check(first), ok(first, 1, 1));
  const std::vector<IssueRow> first_issues = f.issues();

  // One row without a choice again: refused, the outcome of the first check stays.
  const std::string open = f.choose("books", std::string("b3"), std::nullopt);
  EXPECT_EQ(check(open), "error backup/incomplete Choose all applicable rows before checking the overlay");
  // The first revision still has a stored outcome, but the choices have moved on, so it is refused
  // as stale and not answered from the store.
  EXPECT_EQ(check(first), "error backup/changed Row constraint evidence is missing or stale");
  EXPECT_EQ(f.stored_state(first), (RowStructureState{1, 1}));

  // A chosen row that the staged backup no longer holds fails inside the transaction: nothing of the
  // failed check is kept, and the candidate is gone.
  const std::string gone = f.choose("books", std::string("b3"), "source");
  // Deleted after planning: the plan still lists b3 as a row of the backup, and the loss shows
  // only when the row is read for the candidate.
  run_sqlite3(f.staged_source(), "DELETE FROM books WHERE id='b3';");
  EXPECT_EQ(check(gone), "error backup/changed Selected source row disappeared");
  EXPECT_EQ(f.stored_state(first), (RowStructureState{1, 1}));
  EXPECT_EQ(f.stored_state(gone), std::nullopt);
  // The issues of the first check are still there, so a failed check does not clear them either.
  EXPECT_EQ(f.issues(), first_issues);
  EXPECT_TRUE(f.candidate_dirs().empty());

  // A "source" choice on a row equal on both sides, written past the choice rules.
  const std::string equal = f.choose("books", std::string("b3"), "target");
  // Written straight into the plan, so the revision stays current. Only b2 matches: the digests of
  // b1 differ, and b3 has no target row whose digest could be equal.
  run_sqlite3(f.event_plan(), "UPDATE row_matches SET choice='source' WHERE table_name='books' AND "
                              "source_digest=target_digest;");
  EXPECT_EQ(check(equal), "error backup/changed Invalid selected row in candidate");
  EXPECT_TRUE(f.candidate_dirs().empty());

  // Every failure above parked the task again.
  EXPECT_EQ(slot(), backup::BackupTasks::SlotView::Parked);
}

TEST_F(RowStructureCheck, TheTaskRules) {
  const std::string revision = f.plan();
  // A foreign window gets the same answer as a task that does not exist, and the task stays parked
  // for its owner.
  EXPECT_EQ(check(revision, "other"), "error backup/changed Backup task is no longer available");
  EXPECT_EQ(slot(), backup::BackupTasks::SlotView::Parked);
  // A missing argument is answered with plain text that names the argument and the command, not
  // with an error code, and the task is not touched.
  const std::string missing = shell::testing::dispatch_shown(*t->app, "backup_import_check_rows",
                                                             "{\"taskId\":\"" + std::string(kRowCheckTaskId) + "\"}");
  EXPECT_TRUE(missing.starts_with("text ")) << missing;
  EXPECT_NE(missing.find("expectedRevision"), std::string::npos) << missing;
  EXPECT_NE(missing.find("backup_import_check_rows"), std::string::npos) << missing;
  EXPECT_EQ(slot(), backup::BackupTasks::SlotView::Parked);
  // Nothing applicable at all: the check passes with nothing chosen.
  EXPECT_EQ(check(revision), ok(revision, 0, 0));
  // A cancelled task is gone; the check answers as the checkout does.
  backup::cancel_backup_task(tasks, "main", kRowCheckTaskId);
  EXPECT_EQ(check(revision), "error backup/changed Backup task is no longer available");
}

}  // namespace
}  // namespace qm::restore

namespace qm::restore {
namespace {

TEST_F(RowCandidateBuild, CandidateRowLookups) {
  f.library_sql("INSERT INTO books VALUES ('b1','Book','epub');INSERT INTO reading_log VALUES ('b1', 3);");
  f.source_sql("INSERT INTO books VALUES ('b1','Book','epub');");
  f.plan();
  PlannedRestore& planned = check_out();
  sql::Connection plan = open_plan();
  RowIssueSink sink(plan);
  RowCandidate candidate = build_row_candidate(planned, row_check_probe(planned, *guard), sink);
  // The lookup turns a rowid of the candidate, here 1, into the entry id that the plan gave that
  // row.
  EXPECT_EQ(lookup_candidate_rows(planned, candidate.connection, "books", 1), f.entry_id("books", std::string("b1")));
  // The row exists, but a table without a primary key has no entries, so the answer is empty and
  // not an error.
  EXPECT_EQ(lookup_candidate_rows(planned, candidate.connection, "reading_log", 1), std::nullopt);
  // The candidate holds one book, so rowid 2 names none. That counts as an internal error, since
  // the rowids looked up are expected to come from the candidate itself.
  EXPECT_EQ(testing_support::error_of([&] { lookup_candidate_rows(planned, candidate.connection, "books", 2); }),
            CommandError::internal("Missing candidate issue row"));
  // This table is created in the candidate alone, so the plan knows nothing about it.
  candidate.connection.exec("CREATE TABLE extra(id TEXT PRIMARY KEY); INSERT INTO extra VALUES ('x');");
  EXPECT_EQ(testing_support::error_of([&] { lookup_candidate_rows(planned, candidate.connection, "extra", 1); }),
            CommandError::backup_incomplete("Unknown candidate reference table"));
}

// Which of 1,200 differing notes are chosen "source" (the rest "target"): the candidate must hold each
// chosen row exactly as the source stores it, in every storage class, and every other row as the
// library has it, however the chosen rows lie among the source's rows.
struct SpreadCase {
  std::string name;
  // Gets a note's id, from 1 to 1200, and says whether the backup's version is taken.
  std::function<bool(int)> chosen;
};

// The cases run from dense to sparse. They choose 1200, 400, 200, 52 and 4 rows, with the gaps at
// the start, in the middle or between neighbours.
std::vector<SpreadCase> spread_cases() {
  return {
      {"every row", [](int) { return true; }},
      {"every third row", [](int id) { return id % 3 == 0; }},
      {"only rows far past the start", [](int id) { return id > 1000; }},
      {"a run at the start then rows far apart", [](int id) { return id <= 50 || id == 700 || id == 1150; }},
      {"a few rows at both ends", [](int id) { return id == 1 || id == 2 || id == 10 || id == 1199; }},
  };
}

// GoogleTest finds this overload by itself and shows the case's name in messages, where a
// std::function has nothing readable to print.
void PrintTo(const SpreadCase& c, std::ostream* os) { *os << c.name; }

struct RowCandidateSpread : RowCandidateBuild, ::testing::WithParamInterface<SpreadCase> {};

// id, storage class and SQL literal of every note, in id order.
std::vector<std::string> note_rows(sql::Connection& conn) {
  std::vector<std::string> rows;
  // The storage class is part of the text, so an empty blob and an empty string stay apart: note 5
  // reads "5 blob X''" and note 11 "11 text ''". A NULL body is quoted as the word NULL, which
  // keeps the joined text from becoming NULL itself.
  sql::Statement st = conn.prepare("SELECT id||' '||typeof(body)||' '||quote(body) FROM notes ORDER BY id");
  while (st.step()) rows.emplace_back(st.column_text(0));
  return rows;
}

TEST_P(RowCandidateSpread, HoldsEveryChosenSourceRowAsStored) {
  const SpreadCase& c = GetParam();
  constexpr int kNotes = 1200;
  const std::string numbers =
      "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i+1 FROM n WHERE i<" + std::to_string(kNotes) + ") ";
  f.library_sql(numbers + "INSERT INTO notes SELECT i, 'b', 'old' FROM n;");
  f.source_sql(numbers +
               "INSERT INTO notes SELECT i, 'b', CASE i % 6 WHEN 0 THEN i * 7 WHEN 1 THEN i + 0.5 "
               "WHEN 2 THEN 'text ' || i WHEN 3 THEN CAST(printf('b%d', i) AS BLOB) || X'00FF' WHEN 4 THEN NULL "
               "ELSE CASE WHEN i % 12 = 5 THEN X'' ELSE '' END END FROM n;");
  f.plan();
  // Gives all rows a choice first; the chosen ones are then switched to "source" together by one
  // UPDATE on the plan.
  f.choose_all("target");
  std::string chosen_entries;
  std::vector<std::string> expected;
  {
    sql::Connection source = sql::Connection::open(f.source_path().string(), SQLITE_OPEN_READONLY);
    sql::Connection library = sql::Connection::open(f.library_path().string(), SQLITE_OPEN_READONLY);
    const std::vector<std::string> source_rows = note_rows(source);
    const std::vector<std::string> library_rows = note_rows(library);
    // Stops the test here if rows are missing, because the loop below uses the note's id to index
    // the list.
    ASSERT_EQ(source_rows.size(), static_cast<std::size_t>(kNotes));
    for (int id = 1; id <= kNotes; ++id) {
      const std::size_t at = static_cast<std::size_t>(id - 1);
      // Ids start at 1 and the list at 0, so note 700 is element 699. What is expected is read
      // from the two databases themselves, so any conversion at storing is already in it.
      expected.push_back(c.chosen(id) ? source_rows[at] : library_rows[at]);
      if (!c.chosen(id)) continue;
      if (!chosen_entries.empty()) chosen_entries += ',';
      chosen_entries += std::to_string(f.entry_id("notes", sql::Value(std::int64_t{id})));
    }
  }
  run_sqlite3(f.event_plan(), "UPDATE row_matches SET choice='source' WHERE entry_id IN (" + chosen_entries + ");");
  // Counted from the rule and not from the list of entry ids, so it is a second way to the number
  // that the candidate reports. The upper end of iota is exclusive, hence the + 1.
  const auto chosen_count = static_cast<std::uint64_t>(std::ranges::count_if(
      std::views::iota(1, kNotes + 1), [&](int id) { return c.chosen(id); }));

  PlannedRestore& planned = check_out();
  sql::Connection plan = open_plan();
  plan.exec("BEGIN");
  RowIssueSink sink(plan);
  {
    RowCandidate candidate = build_row_candidate(planned, row_check_probe(planned, *guard), sink);
    EXPECT_EQ(candidate.selected_source_rows, chosen_count);
    // The notes belong to a book 'b' that neither database holds, and the inserts pass all the
    // same. Building the candidate does not judge missing parents; that is the work of the
    // relation checks.
    EXPECT_TRUE(candidate.inserts_passed);
    // Compares the whole table, so a row that is missing, doubled or taken from the wrong side
    // shows as well.
    EXPECT_EQ(note_rows(candidate.connection), expected);
  }
  plan.exec("ROLLBACK");
}

INSTANTIATE_TEST_SUITE_P(Table, RowCandidateSpread, ::testing::ValuesIn(spread_cases()),
                         [](const ::testing::TestParamInfo<SpreadCase>& info) {
                           // GoogleTest allows only letters, digits and underscores in a test
                           // name, and the case names contain spaces.
                           return testing_support::case_test_name(info.param.name);
                         });

}  // namespace
}  // namespace qm::restore
