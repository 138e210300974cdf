// The plugin data half of a restore's apply over a real staged backup and a real live library: which
// data replaces the live data (a migrated snapshot, the backup's rows as stored, or none), the scheduler
// records that stay, the activation, book grant and schema settings, and the refusals. Every case runs
// inside a transaction the test opens; a failing case is rolled back and must leave every plugin row as
// it was.
#include "restore/5_apply/plugin_data_restore.h"

#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "restore/4_programs/program_staging_fixture.h"
#include "support/test_support.h"

namespace qm::restore {
namespace {

using testing::ProgramStageFixture;
using testing_support::error_of;
using testing_support::kNoError;

// One JSON object for all plugins, plugin id to flag, as in {"other":true,"notes":true}: restoring
// one plugin edits its own member and has to keep the rest.
constexpr std::string_view kEnabledKey = "quire-mark-plugins-enabled";
// Shared in the same way, plugin id to grant. Expected values are compared as text, so member
// order counts as well.
constexpr std::string_view kBookAccessKey = "quire-mark-plugins-book-access";

// What the restore may touch: the key-value rows of both plugins and the two shared settings, and the
// documents of "notes", each with SQLite's quote() of every stored value (so a blob stays a blob).
struct PluginState {
  // Key to value_json. updated_at is left out, so a changed timestamp does not show in a
  // comparison; the test queries it separately.
  std::map<std::string, std::string> kv;
  // In collection and id order, so equality does not depend on the order of insertion.
  std::vector<std::string> documents;
  friend bool operator==(const PluginState&, const PluginState&) = default;
};

// Gives a document as one line, such as cards/m1 '{"v":2}' NULL NULL 2026-02-02T00:00:00.000Z.
// quote() also turns an SQL NULL into the word NULL; joined bare with ||, one NULL column would
// make the whole line NULL.
std::vector<std::string> notes_documents(sql::Connection& conn) {
  auto st = conn.prepare(
      "SELECT collection || '/' || id || ' ' || quote(json) || ' ' || quote(book_id) || ' ' || quote(anchor) || ' ' || "
      "updated_at FROM plugin_documents WHERE plugin_id = 'notes' ORDER BY collection, id");
  std::vector<std::string> out;
  while (st.step()) out.emplace_back(st.column_text(0));
  return out;
}

PluginState plugin_state(sql::Connection& conn) {
  PluginState state;
  // The dot in the first pattern keeps the two shared "quire-mark-plugins-" keys out of it, so
  // they are named one by one. Rows of "other" match too, which exposes a restore that touches a
  // plugin it was not given.
  auto st = conn.prepare(
      "SELECT key, value_json FROM app_kv WHERE key LIKE 'quire-mark-plugin.%' OR key LIKE "
      "'quire-mark-plugin-host.schema.%' OR key IN ('quire-mark-plugins-enabled', 'quire-mark-plugins-book-access')");
  while (st.step()) state.kv.emplace(st.column_text(0), st.column_text(1));
  state.documents = notes_documents(conn);
  return state;
}

// Held by both sides, "dark" in the backup and "light" live, so its value tells whose data won.
const std::string kTheme = "quire-mark-plugin.notes.theme";
// Stored live and absent from the backup: it has to disappear when the data is replaced, and would
// survive a mere merge.
const std::string kLocalOnly = "quire-mark-plugin.notes.local-only";
const std::string kScheduleState = "quire-mark-plugin.notes.schedule-state";
const std::string kScheduleRuns = "quire-mark-plugin.notes.schedule-runs";
const std::string kSchema = "quire-mark-plugin-host.schema.notes";
// The fixture inserts the anchor as X'00ff01'; quote() prints the digits in upper case. The zero
// byte would not survive a copy that treated the blob as a C string.
const std::string kSourceDocument = R"(cards/d1 '{"front":"a"}' 'book-1' X'00FF01' 2025-05-05T00:00:00.000Z)";
const std::string kSourceUpdatedAt = "2025-03-03T00:00:00.000Z";

// Cases that set this as their program leave the activation flag alone; an empty program makes the
// restore write "notes":false.
const ProgramRef kProgram{Side::source, "bundled-plugins/notes", std::string(64, 'a')};

ProgramResult staged_result(std::optional<PluginBookAccess> access,
                            std::optional<plugin_data::PluginDataSnapshot> migrated = std::nullopt) {
  // The flag comes from `migrated` itself, so it cannot disagree with the snapshot beside it.
  // Braced initialisers run left to right, so it is read before the move.
  ProgramResult result{kProgram, true, std::move(access), migrated.has_value(), std::move(migrated)};
  return result;
}

// Keys are bare here and gain the "quire-mark-plugin.notes." prefix in the live store. The two
// schedule records and schema "7" are bait: the live "live-state" must stay, no schedule-runs row
// may appear, and the schema must come from the program.
plugin_data::PluginDataSnapshot migrated_snapshot() {
  plugin_data::PluginDataSnapshot snapshot;
  snapshot.plugin_id = "notes";
  snapshot.kv = {{"theme", "\"migrated\""}, {"schedule-state", "\"snapshot-state\""}, {"schedule-runs", "[9]"}};
  snapshot.documents = {{"cards", "m1", R"({"v":2})", std::nullopt, std::nullopt, "2026-02-02T00:00:00.000Z"}};
  snapshot.schema = "7";
  return snapshot;
}

// The defaults describe a plugin without program whose data comes from the backup, with success
// expected; a case names just what differs.
struct PluginDataCase {
  std::string name{};
  std::optional<ProgramRef> program{};
  Side data = Side::source;
  // A migrated snapshot in here takes precedence over `data`, and a grant in here is written
  // whichever side the data comes from.
  ProgramResults results{};
  ProgramSchemaMap schemas{};
  // Edits made before the plan is built: on the backup's library, then on the live one.
  std::function<void(sql::Connection&)> source_edit{};
  // Runs before the transaction opens, so its effect belongs to the state the rollback must bring
  // back.
  std::function<void(sql::Connection&)> live_edit{};
  // The expected live state, made from the state before the restore; unused when an error is expected.
  std::function<void(PluginState&)> expect{};
  CommandError error = kNoError;
  int cancel_at = 0;  // the checkpoint call that cancels; 0 for none
  // Compared after a success, and skipped when unset.
  std::optional<int> checkpoints{};
};

// GoogleTest finds this by argument-dependent lookup; without it a failing case would be shown as
// raw bytes.
void PrintTo(const PluginDataCase& c, std::ostream* os) { *os << c.name; }

// The backup's copy: what a source data side brings, with the source's updated_at.
void source_data_taken(PluginState& s) {
  // schedule-state is deliberately not mentioned: the live value must stay, and the backup's
  // schedule-runs must not arrive. The live document goes, since the list is replaced as a whole.
  s.kv.erase(kLocalOnly);
  s.kv[kTheme] = "\"dark\"";
  s.kv[kSchema] = "1";
  s.documents = {kSourceDocument};
}

std::vector<PluginDataCase> plugin_data_cases() {
  // Same code and text as the checkpoint of the test throws, so a match shows that the cancel came
  // through unchanged.
  const CommandError cancelled = CommandError::backup_cancelled("Backup task cancelled");
  const CommandError invalid_enabled = CommandError::backup_incomplete("Invalid restored plugin activation settings");
  const CommandError invalid_grants = CommandError::backup_incomplete("Invalid plugin book grants");
  // Builds an edit that sets one row, or with nullopt just removes it. The delete comes first
  // because the fixture may already have inserted the key. Key and value are captured by copy, as
  // the edit runs long after this call has returned.
  const auto set_live = [](std::string key, std::optional<std::string> value) {
    return [key, value](sql::Connection& conn) {
      conn.prepare("DELETE FROM app_kv WHERE key = ?1").bind(1, key).run();
      if (value)
        conn.prepare("INSERT INTO app_kv(key, value_json, updated_at) VALUES (?1, ?2, '2026-01-01')")
            .bind(1, key)
            .bind(2, *value)
            .run();
    };
  };
  const auto snapshot_result = [] { return ProgramResults{{"notes", staged_result(PluginBookAccessAll{}, migrated_snapshot())}}; };
  return {
      {.name = "a target data side without a migrated snapshot keeps every live row and document",
       .program = kProgram,
       .data = Side::target,
       .expect = [](PluginState&) {},
       .checkpoints = 1},
      {.name = "a migrated snapshot replaces the data even with a target data side",
       .program = kProgram,
       .data = Side::target,
       .results = snapshot_result(),
       .schemas = {{"notes", 2}},
       .expect =
           [](PluginState& s) {
             // The scheduler row is untouched here as well, although the snapshot carries its own.
             s.kv.erase(kLocalOnly);
             s.kv[kTheme] = "\"migrated\"";
             s.kv[kSchema] = "2";  // the snapshot's own schema row is not written; the program's version is
             // The fixture has no grant for "notes", so the new member goes behind the existing
             // one.
             s.kv[std::string(kBookAccessKey)] = R"({"other":{"mode":"all"},"notes":{"mode":"all"}})";
             s.documents = {R"(cards/m1 '{"v":2}' NULL NULL 2026-02-02T00:00:00.000Z)"};
           },
       .checkpoints = 4},
      {.name = "a source data side copies the backup's rows as stored and keeps the live scheduler records",
       .program = kProgram,
       .expect = source_data_taken,
       .checkpoints = 4},
      {.name = "the schema key comes from the source and then from the program schema map",
       .program = kProgram,
       .schemas = {{"notes", 5}},
       .expect =
           [](PluginState& s) {
             // Three versions compete: live 3, backup 1, program 5. The helper sets the backup's 1
             // and the next line lets the program's 5 win.
             source_data_taken(s);
             s.kv[kSchema] = "5";
           }},
      {.name = "a plugin without program is disabled and the other members stay",
       .data = Side::target,
       .expect = [](PluginState& s) { s.kv[std::string(kEnabledKey)] = R"({"other":true,"notes":false})"; }},
      {.name = "without activation settings a plugin without program starts them",
       .data = Side::target,
       .live_edit = set_live(std::string(kEnabledKey), std::nullopt),
       .expect = [](PluginState& s) { s.kv[std::string(kEnabledKey)] = R"({"notes":false})"; }},
      {.name = "a book grant of mode book names its book",
       .program = kProgram,
       .data = Side::target,
       .results = {{"notes", staged_result(PluginBookAccessBook{"book-9"})}},
       .expect =
           [](PluginState& s) {
             s.kv[std::string(kBookAccessKey)] =
                 R"({"other":{"mode":"all"},"notes":{"mode":"book","bookId":"book-9"}})";
           }},
      {.name = "a grant replaces the plugin's earlier one in its place",
       .program = kProgram,
       .data = Side::target,
       .results = {{"notes", staged_result(PluginBookAccessCurrent{})}},
       .live_edit = set_live(std::string(kBookAccessKey), R"({"notes":{"mode":"all"},"other":{"mode":"all"}})"),
       .expect =
           [](PluginState& s) {
             // "notes" stays first. Erasing the member and appending it again would move it behind
             // "other" and fail the comparison.
             s.kv[std::string(kBookAccessKey)] = R"({"notes":{"mode":"current"},"other":{"mode":"all"}})";
           }},
      {.name = "activation settings that are a JSON array",
       .live_edit = set_live(std::string(kEnabledKey), "[true]"),
       .error = invalid_enabled},
      {.name = "activation settings that are not JSON",
       .live_edit = set_live(std::string(kEnabledKey), "{\"notes\":"),
       .error = invalid_enabled},
      {.name = "book grants that are not a JSON object",
       .program = kProgram,
       .results = {{"notes", staged_result(PluginBookAccessAll{})}},
       .live_edit = set_live(std::string(kBookAccessKey), "\"all\""),
       .error = invalid_grants},
      {.name = "a source plugin_documents column the live table lacks",
       .program = kProgram,
       .source_edit =
           [](sql::Connection& conn) { conn.exec("ALTER TABLE plugin_documents ADD COLUMN extra TEXT DEFAULT 'x'"); },
       .error = CommandError::db("table plugin_documents has no column named extra")},
      {.name = "a cancel while the backup's rows are copied", .program = kProgram, .error = cancelled, .cancel_at = 3},
      {.name = "a cancel while a snapshot is written",
       .program = kProgram,
       .data = Side::target,
       .results = snapshot_result(),
       .error = cancelled,
       .cancel_at = 3},
  };
}

// Backup and live library hold different values for the same keys, so a result shows which side it
// came from.
struct PluginDataRestoreTable : ProgramStageFixture, ::testing::WithParamInterface<PluginDataCase> {
  void SetUp() override {
    plugin_kv(source(), "notes", "theme", "\"dark\"");
    plugin_kv(source(), "notes", "schedule-state", "\"source-state\"");
    plugin_kv(source(), "notes", "schedule-runs", "[1]");
    plugin_schema(source(), "notes", "1");
    // "other" is never selected in this table, so the live "live-other" must outlast every case.
    plugin_kv(source(), "other", "x", "\"source-other\"");
    // The pattern covers the data keys, as in quire-mark-plugin.notes.theme, and the schema key
    // quire-mark-plugin-host.schema.notes, where the first % takes "-host.schema".
    source()
        .prepare("UPDATE app_kv SET updated_at = ?1 WHERE key LIKE 'quire-mark-plugin%.notes%'")
        .bind(1, kSourceUpdatedAt)
        .run();
    source().exec(
        "INSERT INTO plugin_documents(plugin_id, collection, id, json, book_id, anchor, updated_at) VALUES "
        "('notes', 'cards', 'd1', '{\"front\":\"a\"}', 'book-1', X'00ff01', '2025-05-05T00:00:00.000Z'), "
        "('other', 'cards', 'o1', '{}', NULL, NULL, '2025-05-05T00:00:00.000Z')");
    live([&](sql::Connection& conn) {
      plugin_kv(conn, "notes", "theme", "\"light\"");
      plugin_kv(conn, "notes", "local-only", "1");
      plugin_kv(conn, "notes", "schedule-state", "\"live-state\"");
      plugin_schema(conn, "notes", "3");
      plugin_document(conn, "notes", "cards", "live-doc");
      plugin_kv(conn, "other", "x", "\"live-other\"");
      conn.exec(
          "INSERT INTO app_kv(key, value_json, updated_at) VALUES "
          "('quire-mark-plugins-enabled', '{\"other\":true,\"notes\":true}', '2026-01-01'), "
          "('quire-mark-plugins-book-access', '{\"other\":{\"mode\":\"all\"}}', '2026-01-01')");
    });
  }
};

TEST_P(PluginDataRestoreTable, RestoresThePluginDataAsChosen) {
  const PluginDataCase& c = GetParam();
  // Both edits come before build_plan(), so that the plan is made from the edited libraries.
  if (c.source_edit) c.source_edit(source());
  if (c.live_edit) live(c.live_edit);
  const auto plan = build_plan();
  live([&](sql::Connection& conn) {
    const PluginState before = plugin_state(conn);
    const std::vector<SelectedProgram> selected{{"notes", {}, c.program, std::nullopt, c.data}};
    int checkpoints = 0;
    // The count is raised before the comparison, so a cancel_at of 0 never matches. With 3, two
    // calls pass and the third throws.
    const backup::Checkpoint checkpoint = [&] {
      if (++checkpoints == c.cancel_at) throw CommandError::backup_cancelled("Backup task cancelled");
    };
    // The transaction belongs to the caller. IMMEDIATE takes SQLite's write lock here rather than
    // at the first write.
    conn.exec("BEGIN IMMEDIATE");
    const CommandError error =
        error_of([&] { restore_plugin_data(*plan, conn, selected, c.results, c.schemas, checkpoint); });
    EXPECT_EQ(error, c.error);
    // After an error the state inside the transaction may be half written and is not compared;
    // what counts then is the state after the rollback.
    if (error == kNoError) {
      // Starting from the state before, a row that the case does not mention must be unchanged. A
      // case without an error has to set `expect`, since calling an empty std::function throws.
      PluginState expected = before;
      c.expect(expected);
      EXPECT_EQ(plugin_state(conn), expected);
      if (c.checkpoints) {
        EXPECT_EQ(checkpoints, *c.checkpoints);
      }
      // Limited to cases where the theme and the schema row both come straight from the backup,
      // without a snapshot or a program version.
      if (c.data == Side::source && c.results.empty() && c.schemas.empty()) {
        // DISTINCT folds two equal timestamps into one result row, so a second row means that one
        // of the two was stamped anew.
        auto st = conn.prepare("SELECT DISTINCT updated_at FROM app_kv WHERE key IN (?1, ?2)");
        st.bind(1, kTheme).bind(2, kSchema);
        ASSERT_TRUE(st.step());
        EXPECT_EQ(st.column_text(0), kSourceUpdatedAt);
        EXPECT_FALSE(st.step()) << "a row copied from the backup lost its updated_at";
      }
    }
    conn.exec("ROLLBACK");
    EXPECT_EQ(plugin_state(conn), before) << "the rollback left a restored plugin row";
  });
}

INSTANTIATE_TEST_SUITE_P(Table, PluginDataRestoreTable, ::testing::ValuesIn(plugin_data_cases()),
                         [](const ::testing::TestParamInfo<PluginDataCase>& info) {
                           // Case names hold spaces and apostrophes, which GoogleTest does not
                           // accept in a test name.
                           return testing_support::case_test_name(info.param.name);
                         });

// Several plugins restore in list order in one call, each by its own choice, and a failure at a later
// plugin inside the test's transaction leaves the earlier one's restored rows to the rollback.
struct PluginDataRestoreOrder : ProgramStageFixture {};

TEST_F(PluginDataRestoreOrder, PluginsRestoreInOrderAndAFailureRollsBackTheEarlierOnes) {
  plugin_kv(source(), "notes", "theme", "\"dark\"");
  plugin_kv(source(), "other", "x", "\"source-other\"");
  live([&](sql::Connection& conn) {
    plugin_kv(conn, "notes", "theme", "\"light\"");
    plugin_kv(conn, "other", "x", "\"live-other\"");
  });
  const auto plan = build_plan();
  // "notes" has a program and takes the backup's data; "other" has none and keeps its live data,
  // but gets disabled.
  const std::vector<SelectedProgram> selected{{"notes", {}, kProgram, std::nullopt, Side::source},
                                              {"other", {}, std::nullopt, std::nullopt, Side::target}};
  const auto value_of = [](sql::Connection& conn, const std::string& key) {
    auto st = conn.prepare("SELECT value_json FROM app_kv WHERE key = ?1");
    st.bind(1, key);
    return st.step() ? std::string(st.column_text(0)) : std::string("absent");
  };
  live([&](sql::Connection& conn) {
    conn.exec("BEGIN IMMEDIATE");
    restore_plugin_data(*plan, conn, selected, {}, {{"notes", 4}}, {});
    EXPECT_EQ(value_of(conn, kTheme), "\"dark\"");
    EXPECT_EQ(value_of(conn, "quire-mark-plugin.other.x"), "\"live-other\"");
    EXPECT_EQ(value_of(conn, kSchema), "4");
    // No activation row existed, so the object starts with "other" alone; "notes" has a program
    // and gets no member.
    EXPECT_EQ(value_of(conn, std::string(kEnabledKey)), R"({"other":false})");
    // Also removes the activation row just written, so the insert below meets no existing key.
    conn.exec("ROLLBACK");

    // Valid JSON but not an object. It is stored before BEGIN, so the rollback below does not take
    // it away.
    conn.exec("INSERT INTO app_kv(key, value_json, updated_at) VALUES ('quire-mark-plugins-enabled', '[]', 'x')");
    conn.exec("BEGIN IMMEDIATE");
    EXPECT_EQ(error_of([&] { restore_plugin_data(*plan, conn, selected, {}, {{"notes", 4}}, {}); }),
              CommandError::backup_incomplete("Invalid restored plugin activation settings"));
    conn.exec("ROLLBACK");
    EXPECT_EQ(value_of(conn, kTheme), "\"light\"");
    // This live library never had a schema row, so the 4 written for "notes" must vanish rather
    // than fall back to an older value.
    EXPECT_EQ(value_of(conn, kSchema), "absent");
  });
}

}  // namespace
}  // namespace qm::restore
