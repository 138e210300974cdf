// The review pages of a planned restore made from real SQLite files: the row pages with their kinds,
// cursors and bounds, the decision summary, the issue pages bound to the revision, the event, file,
// program and credential pages with the 8 MiB budget, the task rules around every page (owner, busy,
// cancel) and that reading never writes.
#include "restore/2_review/review_pages.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <fstream>
#include <iterator>
#include <string>

#include "backup/backup_task_registry.h"
#include "json/decode.h"
#include "json/encode.h"
#include "restore/2_review/planned_restore_fixture.h"
#include "support/temp_dir.h"
#include "support/test_support.h"

namespace qm::restore {
namespace {

using Json = nlohmann::json;
using qm::testing_support::error_of;
using testing::kPlannedOwner;
using testing::kPlannedTaskId;

// Tests fill plan first, then park it in tasks and ask for pages. Destruction runs in reverse
// order of declaration, so the parked restore and the plan go before the directory that holds
// their files.
struct ReviewPagesTest : ::testing::Test {
  qm::testing_support::TempDir dir;
  testing::PlannedRestoreFixture plan{dir.path() / "staging"};
  backup::BackupTasks tasks;

  // The query passes through the JSON decoder and the result through the encoder, so tests see the
  // same text a caller of the JSON interface would, and a decoding error shows up as a refusal
  // too.
  std::string page_text(const Json& query, std::string_view owner = kPlannedOwner) {
    return json::encode_json_text(
        run_backup_review({tasks, owner, kPlannedTaskId}, json::decode_value<ReviewQuery>(query)));
  }
  Json page(const Json& query) { return Json::parse(page_text(query)); }
  CommandError refusal(const Json& query, std::string_view owner = kPlannedOwner) {
    return error_of([&] { page_text(query, owner); });
  }
  // Inserts a row_matches entry of table "t" (which the plan holds without rows).
  void match(std::int64_t id, std::string_view policy, std::string_view source, std::string_view target,
             std::string_view source_full = "NULL", std::string_view target_full = "NULL",
             std::string_view choice = "NULL") {
    // The digests and the choice are spliced in as SQL, so callers write "'a'" for a text and
    // "NULL" for none. The id also serves as the row key: cast to a blob, 10 becomes the two bytes
    // of its digits, which keeps keys distinct as long as ids are.
    plan.plan_sql("INSERT INTO row_matches VALUES (" + std::to_string(id) + ",'t',CAST(" + std::to_string(id) + " AS BLOB),'" +
                  std::string(policy) + "'," + std::string(source) + "," + std::string(target) + "," +
                  std::string(source_full) + "," + std::string(target_full) + "," + std::string(choice) + ")");
  }
};

// Reads in binary mode so that no byte is translated. A file that cannot be opened gives an empty
// string, not an error.
std::string file_bytes(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

TEST_F(ReviewPagesTest, RowPagesAreCutAtTheLimitAndGoOnAfterTheLastEntry) {
  // books has 101 rows, one more than the largest page, and notes has exactly 100. The target
  // tables stay empty, so each row exists only in the source.
  plan.source_sql(
      "CREATE TABLE books(id INTEGER PRIMARY KEY, title TEXT);"
      "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i+1 FROM n WHERE i<101) INSERT INTO books SELECT i,'b'||i FROM n;"
      "CREATE TABLE notes(id INTEGER PRIMARY KEY, body TEXT);"
      "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i+1 FROM n WHERE i<100) INSERT INTO notes SELECT i,'n'||i FROM n;");
  plan.target_sql("CREATE TABLE books(id INTEGER PRIMARY KEY, title TEXT); CREATE TABLE notes(id INTEGER PRIMARY KEY, body TEXT);");
  plan.plan_table("books", RowPolicy::DomainState);
  plan.plan_table("notes", RowPolicy::DomainState);
  plan.park(tasks);

  const Json notes = page({{"kind", "rows"}, {"table", "notes"}, {"limit", 100}});
  EXPECT_EQ(notes["entries"].size(), 100u);
  // A full page with nothing behind it still ends the listing: the null comes from there being no
  // further row, not from a short page.
  EXPECT_TRUE(notes["nextAfter"].is_null());

  const Json first = page({{"kind", "rows"}, {"table", "books"}, {"limit", 100}});
  ASSERT_EQ(first["entries"].size(), 100u);
  // The cursor is the id of the last entry returned, and the next page starts after it, so no
  // entry is repeated or lost.
  EXPECT_EQ(first["nextAfter"], first["entries"][99]["entryId"]);
  EXPECT_EQ(first["decisionRevision"], plan.revision());
  const Json rest = page({{"kind", "rows"}, {"table", "books"}, {"after", first["nextAfter"]}, {"limit", 100}});
  ASSERT_EQ(rest["entries"].size(), 1u);
  // The entry is looked up by its key, so the test does not assume that entry ids equal the book
  // ids. The explicit integer type matters because the key is encoded from a typed value.
  EXPECT_EQ(rest["entries"][0]["entryId"], plan.entry_id("books", std::int64_t{101}));
  EXPECT_TRUE(rest["nextAfter"].is_null());
  for (const Json& e : first["entries"]) {
    EXPECT_EQ(e["kind"], "sourceOnly");
    EXPECT_TRUE(e["selectable"].get<bool>());
  }
}

TEST_F(ReviewPagesTest, RowPageBounds) {
  // Neither database has a table "t", so it is planned without rows and only the bounds are
  // tested.
  plan.plan_table("t", RowPolicy::DomainState);
  plan.park(tasks);
  // Two layers refuse with different messages. The outer one answers for a cursor above
  // 9007199254740991 and for a name longer than 256 characters; a negative cursor and a limit
  // outside 1 to 100 reach the inner one. A name of 256 characters passes the first layer and is
  // refused by the second.
  const CommandError outer("backup/invalid-archive", "Invalid backup review page");
  const CommandError inner("backup/invalid-archive", "invalid internal backup row page");
  const struct {
    Json query;
    CommandError error;
  } cases[] = {
      {{{"kind", "rows"}, {"table", "t"}, {"after", -1}, {"limit", 10}}, inner},
      {{{"kind", "rows"}, {"table", "t"}, {"after", 9007199254740992}, {"limit", 10}}, outer},
      {{{"kind", "rows"}, {"table", std::string(257, 'x')}, {"limit", 10}}, outer},
      {{{"kind", "rows"}, {"table", std::string(256, 'x')}, {"limit", 10}}, inner},
      {{{"kind", "rows"}, {"table", "t"}, {"limit", 0}}, inner},
      {{{"kind", "rows"}, {"table", "t"}, {"limit", 101}}, inner},
  };
  for (const auto& c : cases) {
    // The dump is cut so that the long table names do not flood the failure output.
    SCOPED_TRACE(c.query.dump().substr(0, 120));
    EXPECT_EQ(refusal(c.query), c.error);
  }
  // 9007199254740991 is 2^53 - 1, the largest integer that a JSON number held as a double keeps
  // exact. It is accepted as a cursor and gives an empty page, not an error.
  EXPECT_EQ(page({{"kind", "rows"}, {"table", "t"}, {"after", 9007199254740991}, {"limit", 100}})["entries"], Json::array());
}

TEST_F(ReviewPagesTest, RowKindsSelectionAndTheDecisionSummary) {
  plan.plan_table("t", RowPolicy::DomainState);
  // Entries 1 to 4 have equal digests and differ in their full digests. With none (1) or two equal
  // ones (4) the row is simply the same; with one missing (2) or two unequal ones (3) it is the
  // same but marked generatedOnly.
  match(1, "domain-state", "'a'", "'a'");
  match(2, "domain-state", "'a'", "'a'", "'x'");
  match(3, "domain-state", "'a'", "'a'", "'x'", "'y'");
  match(4, "domain-state", "'a'", "'a'", "'x'", "'x'");
  // From here the digests differ or one is missing. Entries 5, 6 and 10 can be selected; 8 and 9
  // differ just like 10 but cannot, because of their policies. Entries 5 and 6 carry a stored
  // choice that comes back as the selection.
  match(5, "domain-state", "'a'", "'b'", "NULL", "NULL", "'source'");
  match(6, "review-settings", "'a'", "NULL", "NULL", "NULL", "'target'");
  match(7, "legacy-data", "NULL", "'b'");
  match(8, "plugin-data", "'a'", "'b'");
  match(9, "schema", "'a'", "'b'");
  match(10, "roaming-preferences", "'a'", "'c'");
  plan.park(tasks);

  // The raw text is compared because parsing into Json sorts the keys and would hide the order in
  // which they were written.
  const std::string text = page_text({{"kind", "rows"}, {"table", "t"}, {"limit", 100}});
  // Tag first, then the page's members and each entry's in their own order.
  EXPECT_TRUE(text.starts_with(
      "{\"kind\":\"rows\",\"entries\":[{\"entryId\":1,\"policy\":\"domain-state\",\"kind\":\"same\","
      "\"sourceDigest\":\"a\",\"targetDigest\":\"a\",\"generatedOnly\":false,\"selectable\":false,\"selection\":null},"))
      << text;
  const Json entries = Json::parse(text)["entries"];
  ASSERT_EQ(entries.size(), 10u);
  const struct {
    const char* kind;
    bool generated_only;
    bool selectable;
    Json selection;
  } expected[] = {
      {"same", false, false, nullptr},     {"same", true, false, nullptr},       {"same", true, false, nullptr},
      {"same", false, false, nullptr},     {"different", false, true, "source"}, {"sourceOnly", false, true, "target"},
      {"targetOnly", false, false, nullptr}, {"different", false, false, nullptr}, {"different", false, false, nullptr},
      {"different", false, true, nullptr},
  };
  // Entries come back in the order of their ids, so index i belongs to the row inserted with id i
  // + 1.
  for (std::size_t i = 0; i < 10; ++i) {
    SCOPED_TRACE(i + 1);
    EXPECT_EQ(entries[i]["kind"], expected[i].kind);
    EXPECT_EQ(entries[i]["generatedOnly"], expected[i].generated_only);
    EXPECT_EQ(entries[i]["selectable"], expected[i].selectable);
    EXPECT_EQ(entries[i]["selection"], expected[i].selection);
  }
  EXPECT_EQ(entries[7]["policy"], "plugin-data");
  EXPECT_TRUE(entries[6]["sourceDigest"].is_null());

  // Selectable rows only: 5 (source), 6 (target), 10 (none); plugin-data and schema rows are not counted.
  EXPECT_EQ(page_text({{"kind", "rowDecisions"}}),
            "{\"kind\":\"rowDecisions\",\"revision\":\"" + plan.revision() +
                "\",\"unresolved\":1,\"source\":1,\"target\":1}");
}

TEST_F(ReviewPagesTest, StoredRowFaultsFailThePage) {
  plan.plan_table("t", RowPolicy::DomainState);
  plan.park(tasks);
  // A row with neither digest exists on no side, so no kind fits it. The fault lies in the stored
  // plan and not in the request, hence the code "internal".
  match(1, "domain-state", "NULL", "NULL");
  EXPECT_EQ(refusal({{"kind", "rows"}, {"table", "t"}, {"limit", 5}}),
            CommandError("internal", "empty backup row comparison"));
  // The failed page leaves the task parked, so the next query still reaches the plan. The old row
  // has to go first, since the new one reuses its id.
  plan.plan_sql("DELETE FROM row_matches");
  match(1, "no-such-policy", "'a'", "'b'");
  EXPECT_EQ(refusal({{"kind", "rowDecisions"}}), CommandError("internal", "unknown backup row policy"));
}

TEST_F(ReviewPagesTest, AnEmptyPlanCountsNothing) {
  plan.park(tasks);
  // A SQL sum over no rows is null, but the summary must answer with zeros. The revision is
  // present because the fixture inserts it with the plan tables.
  EXPECT_EQ(page({{"kind", "rowDecisions"}}),
            (Json{{"kind", "rowDecisions"}, {"revision", plan.revision()}, {"unresolved", 0}, {"source", 0}, {"target", 0}}));
}

TEST_F(ReviewPagesTest, IssuePagesBelongToTheRevisionTheCheckSaw) {
  plan.park(tasks);
  const std::string revision = plan.revision();
  const Json query = {{"kind", "rowIssues"}, {"expectedRevision", revision}, {"limit", 2}};
  const CommandError stale("backup/changed", "Row constraint evidence is missing or stale");
  // No check has been stored yet, and that is refused in the same way as an outdated one. An empty
  // page would wrongly say that the check found no issues.
  EXPECT_EQ(refusal(query), stale);

  // The state row carries the current revision, which makes the issues valid for this query. Their
  // ids skip from 2 to 5, so paging has to go by id and not by position.
  plan.plan_sql("INSERT INTO row_structure_state VALUES ('" + revision +
                "',4,3);"
                "INSERT INTO row_structure_issues VALUES (1,'foreignKey','notes',7,'books'),(2,'unique','books',NULL,NULL),"
                "(5,'check','books',9,NULL);");
  const Json first = page(query);
  EXPECT_EQ(first, (Json{{"kind", "rowIssues"},
                         {"revision", revision},
                         {"entries",
                          {{{"id", 1}, {"kind", "foreignKey"}, {"table", "notes"}, {"entryId", 7}, {"relatedTable", "books"}},
                           {{"id", 2}, {"kind", "unique"}, {"table", "books"}, {"entryId", nullptr}, {"relatedTable", nullptr}}}},
                         {"nextAfter", 2}}));
  // Continues after id 2 and finds id 5, the last one.
  Json next = query;
  next["after"] = 2;
  EXPECT_EQ(page(next)["entries"].size(), 1u);
  EXPECT_TRUE(page(next)["nextAfter"].is_null());

  const CommandError bounds("backup/invalid-archive", "Invalid row constraint page");
  for (const Json& bad : {Json{{"limit", 0}}, Json{{"limit", 101}}, Json{{"after", -1}}, Json{{"after", 9007199254740992}}}) {
    Json q = query;
    // One member of a query known to work is overwritten, so each refusal is due to that value
    // alone.
    q.update(bad);
    EXPECT_EQ(refusal(q), bounds) << bad;
  }
  Json other = query;
  // A well-formed revision that is not the current one is refused although the evidence for the
  // current one is still stored.
  other["expectedRevision"] = "0f8fad5b-d9cb-469f-a165-70867728950e";
  EXPECT_EQ(refusal(other), stale);
}

TEST_F(ReviewPagesTest, EventPagesAndTheirCursorBound) {
  plan.plan_sql(
      "INSERT INTO event_matches VALUES ('e1',0,'d1',NULL,NULL,NULL),('e2',2,'d2','x2',NULL,NULL),"
      "('e3',4,'d3','x3','c3','y3')");
  plan.park(tasks);
  // Three events and a limit of 2, so the page ends at "e2". Here the cursor is the source id as
  // text, not a number. The stored kinds 2 and 4 come back as the names idConflict and
  // idAndClockConflict.
  const Json first = page({{"kind", "events"}, {"limit", 2}});
  EXPECT_EQ(first["nextAfter"], "e2");
  EXPECT_EQ(first["entries"][1], (Json{{"sourceId", "e2"}, {"kind", "idConflict"}, {"sourceDigest", "d2"},
                                       {"idTargetDigest", "x2"}, {"clockTargetId", nullptr}, {"clockTargetDigest", nullptr}}));
  const Json rest = page({{"kind", "events"}, {"after", "e2"}, {"limit", 2}});
  EXPECT_EQ(rest["entries"].size(), 1u);
  EXPECT_EQ(rest["entries"][0]["kind"], "idAndClockConflict");
  EXPECT_TRUE(rest["nextAfter"].is_null());

  // A cursor of 4096 characters is the longest accepted. It sorts after all stored ids, so the
  // page is empty; one character more is refused.
  EXPECT_EQ(page({{"kind", "events"}, {"after", std::string(4096, 'z')}, {"limit", 100}})["entries"], Json::array());
  const CommandError bounds("backup/invalid-archive", "invalid internal event plan page request");
  EXPECT_EQ(refusal({{"kind", "events"}, {"after", std::string(4097, 'z')}, {"limit", 100}}), bounds);
  EXPECT_EQ(refusal({{"kind", "events"}, {"limit", 0}}), bounds);
}

TEST_F(ReviewPagesTest, FileEntriesAreJsonValuesWithSortedKeys) {
  // The files are set before parking, because restore() returns null afterwards.
  PlannedRestore& r = *plan.restore();
  r.files["blobs/aa"] = FilePlanEntry{"blobs/aa", backup::CapturedFile{"blobs/aa", 3, std::string(64, 'a')},
                                      std::nullopt,
                                      TargetBlob{"k1", BlobAvailability::missing_local_file},
                                      FilePolicy::Blob, FileMatchKind::SourceOnly};
  r.files["secret.key"] = FilePlanEntry{"secret.key", std::nullopt, std::nullopt, std::nullopt, FilePolicy::Preserve,
                                        FileMatchKind::Unavailable};
  // Added last, yet it comes before secret.key in the second page: the order follows the path, not
  // the insertion.
  r.files["plugins/p/main.js"] = FilePlanEntry{"plugins/p/main.js", std::nullopt, std::nullopt, std::nullopt,
                                               FilePolicy::ProgramTree, FileMatchKind::Same};
  plan.park(tasks);

  const std::string text = page_text({{"kind", "files"}, {"limit", 1}});
  // Inside an entry the keys are sorted at both levels, while the page's own members keep the
  // order kind, entries, nextAfter. Absent parts are written as null and not left out.
  EXPECT_EQ(text, "{\"kind\":\"files\",\"entries\":[{\"kind\":\"sourceOnly\",\"path\":\"blobs/aa\",\"policy\":\"blob\","
                  "\"source\":{\"byteSize\":3,\"path\":\"blobs/aa\",\"sha256\":\"" +
                      std::string(64, 'a') +
                      "\"},\"target\":null,\"targetBlob\":{\"availability\":\"missingLocalFile\",\"key\":\"k1\"}}],"
                      "\"nextAfter\":\"blobs/aa\"}");
  const Json rest = page({{"kind", "files"}, {"after", "blobs/aa"}, {"limit", 5}});
  ASSERT_EQ(rest["entries"].size(), 2u);
  EXPECT_EQ(rest["entries"][0]["policy"], "programTree");
  EXPECT_EQ(rest["entries"][1]["policy"], "preserveCredentialKey");
  EXPECT_EQ(rest["entries"][1]["kind"], "unavailable");
  EXPECT_TRUE(rest["nextAfter"].is_null());

  const CommandError bounds("backup/invalid-archive", "invalid internal file plan page");
  // File cursors are bounded as well: 8193 characters are refused.
  EXPECT_EQ(refusal({{"kind", "files"}, {"after", std::string(8193, 'z')}, {"limit", 5}}), bounds);
  EXPECT_EQ(refusal({{"kind", "files"}, {"limit", 101}}), bounds);
}

TEST_F(ReviewPagesTest, StoredEntriesKeepToTheByteBudget) {
  // One program entry of 8 MiB and a few bytes of JSON text, then two of 5 MiB each.
  plan.plan_sql(
      "INSERT INTO backup_review VALUES ('programs','0','\"'||hex(zeroblob(4194304))||'\"'),"
      "('programs','a','\"'||hex(zeroblob(2621440))||'\"'),"
      "('programs','b','\"'||hex(zeroblob(2621440))||'\"'),"
      "('credentials','c1','{\"slot\":\"c1\",\"b\":1,\"a\":[2]}'),"
      "('credentials','c2','{}'),"
      "('credentials','zz','not json')");
  plan.park(tasks);
  const CommandError page_error("backup/invalid-archive", "Invalid backup review page");
  // hex writes two digits for each byte, so 4194304 zero bytes become 8388608 characters, and the
  // quotes bring the entry to 8388610, over the budget of 8388608. As it is the first entry, the
  // page is refused; an empty page would have no last entry to continue from.
  EXPECT_EQ(refusal({{"kind", "programs"}, {"limit", 10}}), page_error);
  // Starting after "0" skips the oversized entry. Entry a takes 5242882 bytes and b would bring
  // the total to more than 10 MiB, so the page ends after a, well short of its limit of 10.
  const Json first = page({{"kind", "programs"}, {"after", "0"}, {"limit", 10}});
  EXPECT_EQ(first["entries"].size(), 1u);
  EXPECT_EQ(first["nextAfter"], "a");
  // The entry left out of the previous page is not lost: it opens this one, and null marks the
  // end.
  const Json second = page({{"kind", "programs"}, {"after", "a"}, {"limit", 10}});
  EXPECT_EQ(second["entries"].size(), 1u);
  EXPECT_TRUE(second["nextAfter"].is_null());

  // Entries come back as parsed JSON, written with their keys in byte order; the limit ends a page too.
  EXPECT_EQ(page_text({{"kind", "credentials"}, {"limit", 1}}),
            "{\"kind\":\"credentials\",\"entries\":[{\"a\":[2],\"b\":1,\"slot\":\"c1\"}],\"nextAfter\":\"c1\"}");
  // The page after c1 covers c2, which is valid, and zz, which is not JSON. One unreadable entry
  // fails the whole page and is not skipped.
  EXPECT_EQ(refusal({{"kind", "credentials"}, {"after", "c1"}, {"limit", 10}}).code, "internal");
  EXPECT_EQ(refusal({{"kind", "programs"}, {"limit", 0}}), page_error);
  EXPECT_EQ(refusal({{"kind", "programs"}, {"limit", 101}}), page_error);
  EXPECT_EQ(refusal({{"kind", "programs"}, {"after", std::string(8193, 'a')}, {"limit", 1}}), page_error);
  // 8192 characters are the longest cursor accepted here; it lies behind both programs and gives
  // an empty page.
  EXPECT_EQ(page({{"kind", "programs"}, {"after", std::string(8192, 'z')}, {"limit", 1}})["entries"], Json::array());
}

TEST_F(ReviewPagesTest, AFirstFileEntryOverTheBudgetFailsThePage) {
  PlannedRestore& r = *plan.restore();
  // The entry's JSON contains its path, so a path of more than 8388608 characters breaks the
  // budget by itself, without large file contents.
  const std::string path = "plugins/p/" + std::string(8388608, 'x');
  r.files[path] = FilePlanEntry{path, std::nullopt, std::nullopt, std::nullopt, FilePolicy::ProgramTree,
                                FileMatchKind::Same};
  plan.park(tasks);
  EXPECT_EQ(refusal({{"kind", "files"}, {"limit", 5}}), CommandError("backup/invalid-archive", "Invalid backup review page"));
}

TEST_F(ReviewPagesTest, TaskRulesAroundEveryPage) {
  plan.plan_table("t", RowPolicy::DomainState);
  // The cancel flag is raised while the page's statement runs: the page completes, and is still refused.
  bool raise_cancel = false;
  // Taken before parking, since restore() gives null afterwards. The pointer stays valid because
  // parking moves the owning pointer and not the object.
  PlannedRestore* restore = plan.restore();
  plan.park(tasks);
  const Json query = {{"kind", "rows"}, {"table", "t"}, {"limit", 5}};

  // Another owner gets the answer for a task that is gone, and the task stays parked for its real
  // owner.
  EXPECT_EQ(refusal(query, "other-window"), CommandError("backup/changed", "Backup task is no longer available"));
  EXPECT_EQ(tasks.slot_view(), backup::BackupTasks::SlotView::Parked);
  {
    // Checking the task out makes it busy until it is parked again, so a page asked for in between
    // is refused without disturbing the holder.
    backup::BackupTaskGuard running =
        backup::checkout_backup_task({tasks, kPlannedOwner, kPlannedTaskId}, backup::BackupTaskPhase::ImportPlanned);
    EXPECT_EQ(refusal(query), CommandError("backup/busy", "Backup task is still running"));
    // SQLite calls the handler after each virtual machine instruction. Returning false lets the
    // statement run on. The control is captured by value because the guard is moved away before
    // the page runs; raise_cancel is captured by reference so that it can be switched on later.
    restore->plan.set_progress_handler(1, [&, control = running.control()] {
      if (raise_cancel) control->store(true);
      return false;
    });
    // The state is taken out of the guard first, since the guard itself is moved in the next call.
    backup::BackupTaskState state = std::move(*running.take_state());
    backup::park_backup_task(std::move(running), std::move(state));
  }
  // With the switch still off the handler changes nothing, which shows that the later refusal
  // comes from the cancel.
  EXPECT_EQ(page(query)["entries"], Json::array());
  raise_cancel = true;
  EXPECT_EQ(refusal(query), CommandError("backup/cancelled", "Backup task cancelled"));
  // A cancelled task is removed and not parked again, unlike after the refusals above.
  EXPECT_EQ(tasks.slot_view(), backup::BackupTasks::SlotView::Empty);
}

// A cancel probe that interrupts the running statement, as the backup's own probes do: the interrupted
// page answers the cancellation, not the database's interrupt error.
TEST_F(ReviewPagesTest, AnInterruptedPageAnswersTheCancellation) {
  plan.plan_table("t", RowPolicy::DomainState);
  PlannedRestore* restore = plan.restore();
  plan.park(tasks);
  {
    backup::BackupTaskGuard running =
        backup::checkout_backup_task({tasks, kPlannedOwner, kPlannedTaskId}, backup::BackupTaskPhase::ImportPlanned);
    // The flag goes up before true asks SQLite to interrupt, so the cancel is already visible when
    // the statement fails.
    restore->plan.set_progress_handler(1, [control = running.control()] {
      control->store(true);
      return true;
    });
    backup::BackupTaskState state = std::move(*running.take_state());
    backup::park_backup_task(std::move(running), std::move(state));
  }
  EXPECT_EQ(refusal({{"kind", "rowDecisions"}}), CommandError("backup/cancelled", "Backup task cancelled"));
  EXPECT_EQ(tasks.slot_view(), backup::BackupTasks::SlotView::Empty);
}

// A task in another phase is refused and stays; one whose planned state holds another record is
// released (and so removed).
TEST(ReviewTaskPhases, ATaskThatIsNotAPlannedRestore) {
  // A valid state record that is not a planned restore, so the second case passes the phase check
  // and fails on the type of its contents.
  struct OtherRecord final : backup::BackupTaskState::Contents {};
  // Both cases hold the same record, so the differing answers show that the phase is looked at
  // first: a wrong phase is refused before the contents matter, and the task is kept.
  const struct {
    backup::BackupTaskPhase phase;
    CommandError error;
    backup::BackupTasks::SlotView after;
  } cases[] = {
      {backup::BackupTaskPhase::ImportOpened, CommandError("backup/changed", "Backup task is in another phase"),
       backup::BackupTasks::SlotView::Parked},
      {backup::BackupTaskPhase::ImportPlanned, CommandError("backup/changed", "Backup task is no longer available"),
       backup::BackupTasks::SlotView::Empty},
  };
  for (const auto& c : cases) {
    backup::BackupTasks tasks;
    backup::park_backup_task(backup::register_backup_task({tasks, kPlannedOwner, kPlannedTaskId}),
                             backup::BackupTaskState(c.phase, std::make_unique<OtherRecord>()));
    EXPECT_EQ(error_of([&] { run_backup_review({tasks, kPlannedOwner, kPlannedTaskId}, ReviewRowDecisionsQuery{}); }),
              c.error);
    EXPECT_EQ(tasks.slot_view(), c.after);
  }
}

TEST_F(ReviewPagesTest, ReadingPagesWritesNothing) {
  // Row 1 exists only in the source and row 2 differs on both sides, so the comparison has entries
  // of two kinds.
  plan.source_sql("CREATE TABLE books(id INTEGER PRIMARY KEY, title TEXT); INSERT INTO books VALUES (1,'a'),(2,'b');");
  plan.target_sql("CREATE TABLE books(id INTEGER PRIMARY KEY, title TEXT); INSERT INTO books VALUES (2,'c');");
  plan.plan_table("books", RowPolicy::DomainState);
  plan.plan_sql("INSERT INTO event_matches VALUES ('e1',0,'d1',NULL,NULL,NULL);"
                "INSERT INTO backup_review VALUES ('programs','p','{}');");
  plan.park(tasks);
  // Taken after parking, so that only what the page queries do can make a difference.
  const std::string before[] = {file_bytes(plan.plan_path()), file_bytes(plan.source_path()), file_bytes(plan.target_path())};
  // Row 2 exists in both databases, so the target side of its title can be read below.
  const std::int64_t entry = plan.entry_id("books", std::int64_t{2});
  // rowIssues is left out because no check is stored for this plan and the query would be refused
  // as stale.
  for (const Json& query :
       {Json{{"kind", "rowDecisions"}}, Json{{"kind", "rows"}, {"table", "books"}, {"limit", 10}},
        Json{{"kind", "events"}, {"limit", 10}}, Json{{"kind", "files"}, {"limit", 10}},
        Json{{"kind", "programs"}, {"limit", 10}}, Json{{"kind", "credentials"}, {"limit", 10}},
        Json{{"kind", "rowFields"}, {"table", "books"}, {"entryId", entry}, {"limit", 10}},
        Json{{"kind", "rowField"}, {"table", "books"}, {"entryId", entry}, {"column", "title"}, {"side", "target"},
             {"offset", 0}}}) {
    SCOPED_TRACE(query.dump());
    EXPECT_NO_THROW(page(query));
  }
  // Whole files are compared, so a change in a header or a free page would show as well as a
  // changed row.
  EXPECT_EQ(file_bytes(plan.plan_path()), before[0]);
  EXPECT_EQ(file_bytes(plan.source_path()), before[1]);
  EXPECT_EQ(file_bytes(plan.target_path()), before[2]);
}

}  // namespace
}  // namespace qm::restore
