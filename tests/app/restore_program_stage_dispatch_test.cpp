// "backup_import_stage_program" and "backup_import_stage_storage" through the dispatch table, on a
// planned restore built from real files and parked in the app's task registry.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <sqlite3.h>

#include <fstream>
#include <map>
#include <regex>

#include "app/dispatch_table.h"
#include "commands/backup_commands.h"
#include "plugins/restore_candidates.h"
#include "restore/base/target_digest.h"
#include "restore/4_programs/program_staging_fixture.h"
#include "support/shell_test_support.h"

namespace qm::app {
namespace {

namespace fs = std::filesystem;
using restore::testing::kStageTaskId;
using restore::testing::plugin_manifest;

// Sets up two plugins, one per side of the restore, before a test plans it. A test adds its own
// files first, then calls park_plan(), then sends requests; the plan and its digests come from
// what is on disk and in the databases at that moment.
struct StageDispatchTest : restore::testing::ProgramStageFixture {
  void SetUp() override {
    // "notes" comes from the backup only; "dictionary" ships with this installation.
    staged("plugins/notes/manifest.json", plugin_manifest("notes", 2));
    staged("plugins/notes/main.js", "export default 'notes';");
    staged("plugins/notes/lib/util.js", "export const x = 1;");
    shipped_file("dictionary", "manifest.json", plugin_manifest("dictionary", 1));
    shipped_file("dictionary", "main.js", "export default 1;");
    plugin_kv(source(), "notes", "theme", R"({"mode": "dark"})");
    // The two schedule keys exist in the backup but must not reach the stage: the tests expect
    // "theme" alone in the staged storage and null for a get of either.
    plugin_kv(source(), "notes", "schedule-state", "{}");
    plugin_kv(source(), "notes", "schedule-runs", "[]");
    plugin_document(source(), "notes", "cards", "c1");
  }

  // Answers a complete choice per planned plugin: "notes" from the backup, the rest from this
  // installation. Digests are copied from the parked plan, so park_plan() must come first, and a
  // file changed later no longer matches them.
  nlohmann::json choices() {
    nlohmann::json out = nlohmann::json::object();
    restore::PlannedRestore* plan = nullptr;
    with_parked_plan([&](restore::PlannedRestore& p) { plan = &p; }, owner);
    for (const auto& tree : plan->programs) {
      // "plugins/notes" has its slash at 7, so the id is the text from 8 on, "notes".
      const std::string id = tree.root.substr(tree.root.find('/') + 1);
      if (id == "notes")
        out[id] = {{"program", {{"side", "source"}, {"root", tree.root}, {"sha256", tree.source->digest}}}, {"data", "source"}};
      else
        out[id] = {{"program", {{"side", "target"}, {"root", tree.root}, {"sha256", tree.target->digest}}}, {"data", "target"}};
    }
    return out;
  }
  std::string in_window(const std::string& window, std::string cmd, nlohmann::json args) {
    return shell::testing::shown(shell::testing::dispatch(app, shell::testing::call(std::move(cmd), std::move(args), window)));
  }
  // A null request_choices stands for the full set from choices(), so a test passes its own object
  // only to send an altered or an earlier one.
  std::string stage(std::string id, bool consented, nlohmann::json request_choices = nullptr) {
    if (request_choices.is_null()) request_choices = choices();
    return in_window(owner, "backup_import_stage_program",
                     {{"taskId", kStageTaskId},
                      {"request", {{"id", std::move(id)}, {"choices", request_choices}, {"consented", consented}}}});
  }
  std::string storage(const std::string& token, nlohmann::json query, std::string window = "") {
    return in_window(window.empty() ? owner : window, "backup_import_stage_storage",
                     {{"taskId", kStageTaskId}, {"token", token}, {"query", std::move(query)}});
  }
  // Cuts the three characters of "ok " and parses the rest. It returns a value, so it cannot use
  // ASSERT; on another reply it records the failure and gives a null JSON, on which a following
  // at() throws and ends the test.
  static nlohmann::json ok(const std::string& shown) {
    EXPECT_TRUE(shown.starts_with("ok ")) << shown;
    return shown.starts_with("ok ") ? nlohmann::json::parse(shown.substr(3)) : nlohmann::json();
  }
  bool live_in_transaction() {
    return live([](sql::Connection& conn) { return conn.in_transaction(); });
  }
  fs::path candidate(const std::string& token) const {
    return plugins::restore_candidate_dir(live_dir / "plugins", token);
  }

  // The window that sends requests unless a test names another. choices() also looks the plan up
  // under it, so a test that changes it does so before parking and parks with the same label.
  std::string owner = "main";
};

const std::string kNeedsConsent = "error backup/incomplete Source program requires user consent before loading";

// Every file of the live data directory (its database files aside) with its content.
std::map<std::string, std::string> live_files(const fs::path& root) {
  std::map<std::string, std::string> out;
  for (const auto& entry : fs::recursive_directory_iterator(root)) {
    const std::string rel = fs::relative(entry.path(), root).string();
    // The prefix also leaves out SQLite's side files such as quire-mark.db-wal, whose bytes can
    // change without a change of rows. The database is compared by its digest instead.
    if (!entry.is_regular_file() || rel.starts_with("quire-mark.db")) continue;
    std::ifstream in(entry.path(), std::ios::binary);
    out[rel] = std::string(std::istreambuf_iterator<char>(in), {});
  }
  return out;
}

TEST_F(StageDispatchTest, ABackupProgramNeedsConsentFromTheMainWindow) {
  live_file("plugins/other/manifest.json", plugin_manifest("other", 1));
  live_file("plugins/other/main.js", "export default 3;");
  park_plan();
  // Taken after park_plan(), so that whatever planning and parking write does not count as a
  // change made by staging.
  const auto files_before = live_files(live_dir);
  const std::string digest_before =
      live([](sql::Connection& conn) { return restore::digest_target_database(conn, [] {}); });
  // The refusal must leave the plan parked, since the same request with consent follows on it.
  EXPECT_EQ(stage("notes", false), kNeedsConsent);
  EXPECT_FALSE(live_in_transaction());

  const nlohmann::json answer = ok(stage("notes", true));
  ASSERT_TRUE(answer.is_object());
  EXPECT_EQ(answer.size(), 2u);
  const std::string token = answer.at("token");
  // The shape of a random version 4 UUID: the third group starts with 4, the fourth with 8, 9, a
  // or b. The token becomes part of a directory name, so it must hold no separator.
  EXPECT_TRUE(std::regex_match(token, std::regex("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}")))
      << token;
  // The value is the stored JSON text as a string, not a parsed object: the space after the colon
  // survives.
  EXPECT_EQ(answer.at("storage"), (nlohmann::json{{"theme", R"({"mode": "dark"})"}}));
  EXPECT_EQ(plugin_manifest("notes", 2), [&] {
    std::ifstream in(candidate(token) / "manifest.json");
    return std::string(std::istreambuf_iterator<char>(in), {});
  }());
  EXPECT_TRUE(fs::exists(candidate(token) / "lib" / "util.js"));
  EXPECT_EQ(fs::status(candidate(token)).permissions() & fs::perms::all, fs::perms::owner_all);
  EXPECT_EQ(fs::status(candidate(token) / "main.js").permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write);
  EXPECT_FALSE(live_in_transaction());
  // The task has to be back in its slot after a request, or the storage requests that follow would
  // not find it.
  EXPECT_EQ(tasks.slot_view(), backup::BackupTasks::SlotView::Parked);

  // Staging wrote its candidate directory and nothing else of the live library.
  auto files_after = live_files(live_dir);
  // Drops the files of this one candidate. Anything written elsewhere, even under another
  // candidate's name, stays in the map and breaks the comparison.
  std::erase_if(files_after, [&](const auto& f) { return f.first.starts_with("plugins/.candidates/.restore-" + token + "/"); });
  EXPECT_EQ(files_after, files_before);
  EXPECT_EQ(live([](sql::Connection& conn) { return restore::digest_target_database(conn, [] {}); }), digest_before);
}

TEST_F(StageDispatchTest, ConsentFromAnotherWindowCountsAsNone) {
  // Set before parking, so the request comes from the task's rightful window and is refused for
  // its consent alone.
  owner = "reader-2";
  park_plan(owner);
  EXPECT_EQ(stage("notes", true), kNeedsConsent);
  // A program of this installation needs none.
  EXPECT_TRUE(ok(stage("dictionary", false)).contains("token"));
}

TEST(StagedConsent, StagedResultsFromAnotherWindowCarryNoConsent) {
  const restore::ProgramRef ref{restore::Side::source, "plugins/notes", std::string(64, 'a')};
  restore::ProgramResults results{{"notes", {ref, true, restore::PluginBookAccessAll{}, false, std::nullopt}}};
  // The same map goes through both calls: the first must leave the flag set for "main", or the
  // second would have nothing to clear for "reader-2".
  commands::read_consent_from_window(results, "main");
  EXPECT_TRUE(results.at("notes").consented);
  commands::read_consent_from_window(results, "reader-2");
  EXPECT_FALSE(results.at("notes").consented);
}

TEST_F(StageDispatchTest, RequestsThatNameNoExecutableStageAreRefused) {
  park_plan();
  nlohmann::json data_only = choices();
  // A null program means that only the plugin's data is restored, which leaves nothing to load.
  data_only["notes"]["program"] = nullptr;
  EXPECT_EQ(stage("notes", true, data_only), "error backup/incomplete Data-only selection has no executable stage");
  EXPECT_EQ(stage("elsewhere", true), "error backup/incomplete Unknown staged restore plugin");
  // The request stages "notes", yet the missing choice for "dictionary" refuses it: the choices
  // are checked as a whole, not just for the plugin asked for.
  nlohmann::json partial = choices();
  partial.erase("dictionary");
  EXPECT_EQ(stage("notes", true, partial),
            "error backup/incomplete every plugin requires an explicit program and data choice");
  EXPECT_FALSE(live_in_transaction());
  EXPECT_FALSE(fs::exists(live_dir / "plugins" / ".candidates") && !fs::is_empty(live_dir / "plugins" / ".candidates"));
}

TEST_F(StageDispatchTest, StagingAgainReplacesTheStageOnlyWhenItSucceeds) {
  park_plan();
  // Read once and reused, so the last request still carries the digest planned before the file is
  // altered.
  const nlohmann::json choice = choices();
  const std::string first = ok(stage("notes", true, choice)).at("token");
  const std::string second = ok(stage("notes", true, choice)).at("token");
  EXPECT_NE(first, second);
  EXPECT_FALSE(fs::exists(candidate(first)));
  EXPECT_TRUE(fs::exists(candidate(second)));
  EXPECT_EQ(storage(first, {{"kind", "get"}, {"key", "theme"}}), "error backup/incomplete Unknown restore program stage");
  EXPECT_EQ(storage(second, {{"kind", "get"}, {"key", "theme"}}), R"(ok "{\"mode\": \"dark\"}")");

  // A program file of the backup changes: the new staging fails, the stage before it stays served.
  fs::path staged_main;
  with_parked_plan([&](restore::PlannedRestore& p) { staged_main = p.opened.stage.directory() / "plugins/notes/main.js"; });
  { std::ofstream(staged_main, std::ios::trunc) << "export default 'tampered';"; }
  // The streamed second call runs only when the check fails, so a passing test makes one attempt
  // here.
  EXPECT_TRUE(stage("notes", true, choice).starts_with("error backup/changed ")) << stage("notes", true, choice);
  EXPECT_TRUE(fs::exists(candidate(second) / "main.js"));
  // Exactly one entry: the failed attempt has removed its own directory, and the served stage
  // keeps its.
  EXPECT_EQ(std::distance(fs::directory_iterator(live_dir / "plugins" / ".candidates"), fs::directory_iterator()), 1);
  EXPECT_EQ(storage(second, {{"kind", "get"}, {"key", "theme"}}), R"(ok "{\"mode\": \"dark\"}")");
  EXPECT_FALSE(live_in_transaction());
}

TEST_F(StageDispatchTest, AFailureAfterTheCopyRemovesOnlyItsCandidate) {
  park_plan();
  const std::string first = ok(stage("notes", true)).at("token");
  // The data side cannot be read once the files are copied: the new candidate goes, the first stays.
  with_parked_plan([](restore::PlannedRestore& p) {
    p.target = sql::Connection::open(":memory:", SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE);
  });
  // The program stays on the source side, so its files are still copied; only the data is now read
  // from the emptied target, which has no app_kv table.
  nlohmann::json target_data = choices();
  target_data["notes"]["data"] = "target";
  EXPECT_EQ(stage("notes", true, target_data), "error db/error no such table: app_kv");
  EXPECT_EQ(std::distance(fs::directory_iterator(live_dir / "plugins" / ".candidates"), fs::directory_iterator()), 1);
  EXPECT_TRUE(fs::exists(candidate(first) / "main.js"));
  EXPECT_FALSE(live_in_transaction());
  EXPECT_EQ(storage(first, {{"kind", "get"}, {"key", "theme"}}), R"(ok "{\"mode\": \"dark\"}")");
}

// The cancel arrives while the stage's own statement runs: a temporary trigger of the stage database calls
// back into the test, which cancels the task as the page's cancel command would.
const backup::BackupTasks* g_cancelled_tasks = nullptr;

// SQLite calls this through a plain function pointer, hence the global registry pointer, which the
// test sets before the trigger exists. It runs inside the INSERT, while the storage request is
// still in progress.
void cancel_from_statement(sqlite3_context* ctx, int, sqlite3_value**) {
  backup::cancel_backup_task(*g_cancelled_tasks, "main", kStageTaskId);
  sqlite3_result_null(ctx);
}

TEST_F(StageDispatchTest, ACancelDuringAStorageRequestAnswersCancelled) {
  park_plan();
  const std::string token = ok(stage("notes", true)).at("token");
  g_cancelled_tasks = &tasks;
  with_parked_plan([](restore::PlannedRestore& p) {
    sql::Connection& db = p.program_stages.at(0).database();
    ASSERT_EQ(sqlite3_create_function(db.handle(), "test_cancel", 0, SQLITE_UTF8, nullptr, &cancel_from_statement,
                                      nullptr, nullptr),
              SQLITE_OK);
    // A TEMP trigger belongs to this connection's temporary schema, so the stage's main schema
    // stays as it was. It fires on INSERT, which is why the request below sets "k", a key the
    // stage does not hold yet.
    db.exec("CREATE TEMP TRIGGER cancel_on_write AFTER INSERT ON main.app_kv BEGIN SELECT test_cancel(); END");
  });
  EXPECT_EQ(storage(token, {{"kind", "set"}, {"key", "k"}, {"json", "1"}}), "error backup/cancelled Backup task cancelled");
  // The cancelled task ends with its stages; the live library never saw the write.
  EXPECT_EQ(tasks.slot_view(), backup::BackupTasks::SlotView::Empty);
  EXPECT_FALSE(fs::exists(candidate(token)));
  // Plugin keys are stored as prefix, plugin id and key, so "k" of "notes" is
  // quire-mark-plugin.notes.k; step() answers false when no such row exists.
  EXPECT_FALSE(live([](sql::Connection& conn) {
    return conn.prepare("SELECT 1 FROM app_kv WHERE key = 'quire-mark-plugin.notes.k'").step();
  }));
}

// The cancel arrives while the plugin's data is read from the target snapshot; the stage database's own
// cancel handler then stops the migrations that follow, which fail with SQLite's interrupt error.
TEST_F(StageDispatchTest, AStagingStatementStoppedByTheCancelAnswersCancelled) {
  park_plan();
  nlohmann::json target_data = choices();
  target_data["notes"]["data"] = "target";
  with_parked_plan([this](restore::PlannedRestore& p) {
    // An interval of 1 makes SQLite call the handler from the first instructions of the target's
    // read. Returning false lets that read go on, so the cancel takes effect later, in the stage
    // database. The handler can run many times, so cancelling is repeated for the same task.
    p.target.set_progress_handler(1, [this] {
      backup::cancel_backup_task(tasks, "main", kStageTaskId);
      return false;
    });
  });
  EXPECT_EQ(stage("notes", true, target_data), "error backup/cancelled Backup task cancelled");
  EXPECT_EQ(tasks.slot_view(), backup::BackupTasks::SlotView::Empty);
  // is_empty throws on a missing path, so this also requires that the staging directory itself
  // remains once the candidate is gone.
  EXPECT_TRUE(fs::is_empty(live_dir / "plugins" / ".candidates"));
  EXPECT_FALSE(live_in_transaction());
}

TEST_F(StageDispatchTest, ACandidatesLinkIsNotOwned) {
  park_plan();
  fs::create_directories(live_dir / "plugins");
  fs::create_directories(dir.path() / "elsewhere");
  // The link leads to a real, writable directory, so only a check of the link itself can refuse
  // it; the folder behind it must stay empty.
  fs::create_directory_symlink(dir.path() / "elsewhere", live_dir / "plugins" / ".candidates");
  EXPECT_EQ(stage("notes", true), "error backup/changed Plugin staging directory is not owned");
  EXPECT_TRUE(fs::is_empty(dir.path() / "elsewhere"));
  EXPECT_FALSE(live_in_transaction());
}

TEST_F(StageDispatchTest, StorageRequestsReachOnlyTheStage) {
  park_plan();
  const std::string token = ok(stage("notes", true)).at("token");
  // An empty `shown` stands for an invalid-argument error whose message is not pinned; the loop
  // then compares the code alone.
  struct Row {
    nlohmann::json query;
    std::string shown;
  };
  // The rows share one stage and run in order: the refused set comes first, then the good one,
  // whose text is stored compacted, so the next get gives {"a":[1,2]}. The snapshots try the
  // version just outside either end of the range, 0 and 9007199254740992, which is 2^53.
  for (const Row& row : std::vector<Row>{
           {{{"kind", "get"}, {"key", "schedule-state"}}, "ok null"},
           {{{"kind", "get"}, {"key", "schedule-runs"}}, "ok null"},
           {{{"kind", "set"}, {"key", "k"}, {"json", "{not json"}}, ""},
           {{{"kind", "set"}, {"key", "k"}, {"json", R"({ "a" : [1, 2] })"}}, "ok null"},
           {{{"kind", "get"}, {"key", "k"}}, R"(ok "{\"a\":[1,2]}")"},
           {{{"kind", "snapshot"}, {"schemaVersion", 0}}, "error backup/incomplete Invalid migrated schema version"},
           {{{"kind", "snapshot"}, {"schemaVersion", 9007199254740992ull}},
            "error backup/incomplete Invalid migrated schema version"}}) {
    const std::string shown = storage(token, row.query);
    if (row.shown.empty())
      EXPECT_TRUE(shown.starts_with("error plugin/invalid-argument ")) << shown;
    else
      EXPECT_EQ(shown, row.shown) << row.query.dump();
  }
  // 2^53 - 1 is the largest version accepted, and it comes back as a string of digits. The one
  // document is "c1" from SetUp.
  const nlohmann::json snapshot = ok(storage(token, {{"kind", "snapshot"}, {"schemaVersion", 9007199254740991ull}}));
  EXPECT_EQ(snapshot.at("schema"), "9007199254740991");
  EXPECT_EQ(snapshot.at("documents").size(), 1u);
  // The live library never saw the write.
  EXPECT_FALSE(live([](sql::Connection& conn) {
    return conn.prepare("SELECT 1 FROM app_kv WHERE key = 'quire-mark-plugin.notes.k'").step();
  }));

  // The right task id and token do not help a window that did not park the task. The refusal must
  // not disturb the task either: its own window still gets the value afterwards.
  EXPECT_EQ(storage(token, {{"kind", "get"}, {"key", "k"}}, "reader-2"),
            "error backup/changed Backup task is no longer available");
  EXPECT_EQ(tasks.slot_view(), backup::BackupTasks::SlotView::Parked);
  EXPECT_EQ(storage(token, {{"kind", "get"}, {"key", "k"}}), R"(ok "{\"a\":[1,2]}")");

  // A cancel takes the parked task out at once; its stages go with it and its tokens die.
  backup::cancel_backup_task(tasks, owner, kStageTaskId);
  EXPECT_FALSE(fs::exists(candidate(token)));
  EXPECT_EQ(storage(token, {{"kind", "get"}, {"key", "k"}}), "error backup/changed Backup task is no longer available");
}

}  // namespace
}  // namespace qm::app
