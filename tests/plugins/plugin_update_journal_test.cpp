// The plugin update journal against a real database and a real plugins folder: entries read and written
// in their reply form, the listing order, damaged stored snapshots, the update identity rule, the finish
// of an update with and without its backup directory, begin with its copy and its identity guards,
// rollback (after a commit, after an interrupted rollback, of a first install, of a data-only update, and
// its refusals), the preference change set, and accept with a table of publications it refuses.
#include "plugins/plugin_update_journal.h"

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "core/uuid.h"
#include "db/database.h"
#include "db/query.h"
#include "events/event_log.h"
#include "json/encode.h"
#include "plugin_data/plugin_kv.h"
#include "plugins/plugin_update_queries.h"
#include "support/plugin_update_test_support.h"

namespace qm::plugins {
namespace {

namespace fs = std::filesystem;
using qm::testing_support::error_of;

using plugin_data::PluginDataSnapshot;
using testing_support::kOtherToken;
using testing_support::kToken;
using testing_support::kUpdate;
using testing_support::read_text;
using testing_support::write_file;

// Compact text with the members in the order the encoder writes them. ReadsEntriesInTheirReplyForm
// splices it into the expected reply as plain text, so added spaces or a changed member order
// would break that comparison.
constexpr std::string_view kBaseline = R"({"pluginId":"rss","kv":{"settings":"{}"},"documents":[],"schema":"1"})";

struct JournalDb : testing_support::PluginUpdateDb {
  // Writes a row directly and checks nothing itself, so tests can plant states that the journal's
  // own calls would not produce in one step, such as an accepted row or broken JSON. An empty
  // optional ends up as a null in the entry read back.
  void insert(std::string_view update_id, std::string_view plugin_id, std::optional<std::string> token,
              std::optional<bool> had_previous, std::string_view baseline, std::string_view phase,
              std::optional<std::string> accepted) {
    sql::Statement st = conn.prepare(
        "INSERT INTO plugin_update_journal (update_id,plugin_id,candidate_token,had_previous,baseline_json,phase,"
        "accepted_json) VALUES (?1,?2,?3,?4,?5,?6,?7)");
    // The list is bound by position, so its order must follow the column list and ?1 to ?7 above.
    db::execute(st, {update_id, plugin_id, token, had_previous, baseline, phase, accepted});
  }
};

TEST_F(JournalDb, ReadsEntriesInTheirReplyForm) {
  // An unknown id gives an empty optional, not an error.
  EXPECT_FALSE(read_plugin_update(conn, kUpdate).has_value());
  insert(kUpdate, "rss", std::string(kToken), true, kBaseline, "prepared", std::nullopt);
  const auto entry = read_plugin_update(conn, kUpdate);
  ASSERT_TRUE(entry.has_value());
  EXPECT_EQ(json::encode_json_text(*entry),
            std::string(R"({"updateId":")") + std::string(kUpdate) +
                R"(","pluginId":"rss","candidateToken":")" + std::string(kToken) + R"(","hadPrevious":true,"baseline":)" +
                std::string(kBaseline) + R"(,"phase":"prepared","accepted":null})");

  // A data-only update, accepted: no token, no flag, both snapshots.
  const std::string other = "1F8FAD5B-D9CB-469F-A165-70867728950E";
  // The stored snapshots take two shapes here. The baseline object leaves out schema, and the
  // accepted one is an array read by position as pluginId, kv, documents, schema. Both must come
  // out as full objects, with the absent schema written as null.
  insert(other, "dict", std::nullopt, std::nullopt, R"({"pluginId":"dict","kv":{},"documents":[]})", "accepted",
         R"(["dict",{"a":"1"},[],null])");
  const auto accepted = read_plugin_update(conn, other);
  ASSERT_TRUE(accepted.has_value());
  EXPECT_EQ(json::encode_json_text(*accepted),
            R"({"updateId":"1F8FAD5B-D9CB-469F-A165-70867728950E","pluginId":"dict","candidateToken":null,)"
            R"("hadPrevious":null,"baseline":{"pluginId":"dict","kv":{},"documents":[],"schema":null},"phase":"accepted",)"
            R"("accepted":{"pluginId":"dict","kv":{"a":"1"},"documents":[],"schema":null}})");

  // Listed in byte order of the ids: upper-case digits of the second id sort before lower-case ones.
  const auto listed = list_plugin_update_ids(conn);
  // These two ids already differ in their first character, '0' against '1', and that settles their
  // order.
  ASSERT_EQ(listed.size(), 2u);
  EXPECT_EQ(listed[0].update_id, kUpdate);
  // The listing returns whole entries, not bare ids, and they must equal what a single read gives.
  EXPECT_EQ(listed[1], *accepted);
}

TEST_F(JournalDb, ADamagedStoredSnapshotIsInternal) {
  // The object is complete and valid; the damage is the " x" after it. A parser that stopped at
  // the closing brace would accept this row.
  insert(kUpdate, "rss", std::nullopt, std::nullopt, R"({"pluginId":"rss","kv":{},"documents":[]} x)", "prepared",
         std::nullopt);
  const CommandError e = error_of([&] { read_plugin_update(conn, kUpdate); });
  EXPECT_EQ(e.code, "internal");
  // Just the start of the message is compared, which leaves the column number free.
  EXPECT_TRUE(e.message.starts_with("trailing characters at line 1 column")) << e.message;
  // A single damaged row makes the whole listing fail with the same error as the direct read; it
  // is not skipped.
  EXPECT_EQ(error_of([&] { list_plugin_update_ids(conn); }), e);
}

TEST(PluginUpdateIdentity, TheFourUuidFormsKeptAsGiven) {
  const fs::path plugins = "/data/plugins";
  const char* accepted[] = {"0f8fad5b-d9cb-469f-a165-70867728950e", "0F8FAD5BD9CB469FA16570867728950E",
                            "{0f8fad5b-d9cb-469f-a165-70867728950e}", "urn:uuid:0f8fad5b-d9cb-469f-a165-70867728950e"};
  // The id becomes the folder name exactly as spelled, with no change of case, hyphens or braces.
  // Two spellings of one UUID therefore lead to two different folders, and a caller must keep
  // using the spelling it began with.
  for (const char* id : accepted) EXPECT_EQ(check_plugin_update_id(plugins, id), plugins / ".updates" / id) << id;
  // Length alone cannot decide these. The "../" entry has 38 characters like the braced form, and
  // the one with spaces has 36 like the hyphenated form. The last entry opens a brace and never
  // closes it.
  const char* refused[] = {"", "0f8fad5b-d9cb-469f-a165-70867728950", "0f8fad5b-d9cb-469f-a165-70867728950e0",
                           "../0f8fad5b-d9cb-469f-a165-70867728950", "0f8fad5b d9cb 469f a165 70867728950e",
                           "{0f8fad5b-d9cb-469f-a165-70867728950e"};
  for (const char* id : refused) {
    EXPECT_EQ(error_of([&] { check_plugin_update_id(plugins, id); }),
              CommandError("plugin/invalid-argument", "invalid plugin update identity"))
        << id;
  }
}

TEST_F(JournalDb, FinishCases) {
  // Unknown: nothing to do.
  finish_plugin_update(conn, plugins, kUpdate);
  // Prepared: refused, the row stays.
  insert(kUpdate, "rss", std::nullopt, std::nullopt, kBaseline, "prepared", std::nullopt);
  // Until acceptance the row and the backup are what a rollback works from, so finish must refuse
  // and not clear them away.
  EXPECT_EQ(error_of([&] { finish_plugin_update(conn, plugins, kUpdate); }),
            CommandError("plugin/recovery-required", "unaccepted plugin update cannot be finalized"));
  EXPECT_EQ(rows(), 1);
  // Clears the refused row so that the row counts below start again from zero.
  conn.exec("DELETE FROM plugin_update_journal");

  // Accepted with its backup: both go.
  insert(kUpdate, "rss", std::string(kToken), true, kBaseline, "accepted", std::string(kBaseline));
  const fs::path backup = plugins / ".updates" / kUpdate;
  // A nested directory and a file make the backup non-empty, so the removal has to be recursive.
  fs::create_directories(backup / "previous" / "assets");
  // The temporary stream closes at the end of this statement, so the file is written and its
  // handle released before finish removes it.
  std::ofstream(backup / "previous" / "manifest.json") << R"({"id":"rss"})";
  finish_plugin_update(conn, plugins, kUpdate);
  EXPECT_FALSE(fs::exists(backup));
  // Only this update's folder goes; the shared parent stays.
  EXPECT_TRUE(fs::is_directory(plugins / ".updates"));
  EXPECT_EQ(rows(), 0);

  // Accepted, backup already gone (a crash between the removal and the delete): finished again.
  insert(kUpdate, "rss", std::string(kToken), true, kBaseline, "accepted", std::string(kBaseline));
  // A missing backup has to count as already removed. If it were an error, a row left by such a
  // crash could never be finished.
  finish_plugin_update(conn, plugins, kUpdate);
  EXPECT_EQ(rows(), 0);
}

TEST_F(JournalDb, RemovingABackupChecksTheIdAndToleratesAbsence) {
  // Joined to .updates, "../x" would resolve to plugins/x, the place of an installed plugin. The
  // id must therefore be checked before anything is deleted.
  EXPECT_EQ(error_of([&] { remove_plugin_update_backup(plugins, "../x"); }).message, "invalid plugin update identity");
  remove_plugin_update_backup(plugins, kUpdate);
  // No journal row exists in this test: the removal works on the folder alone and takes whatever
  // subfolder it finds there.
  fs::create_directories(plugins / ".updates" / kUpdate / "restoring");
  remove_plugin_update_backup(plugins, kUpdate);
  EXPECT_FALSE(fs::exists(plugins / ".updates" / kUpdate));
}

// Begin and rollback keep what they read while this number stays: it must move with a commit of another
// connection (a second handle on the same file here) and stay with this connection's own commits.
TEST_F(JournalDb, TheDataVersionMovesOnlyWithAnotherConnectionsCommit) {
  // The number is compared for equality only; how far it moves carries no meaning.
  const std::int64_t start = query_data_version(conn);
  insert(kUpdate, "rss", std::nullopt, std::nullopt, kBaseline, "prepared", std::nullopt);
  EXPECT_EQ(query_data_version(conn), start);
  // Opened without the create flag, so a wrong path fails here and does not quietly make a new
  // empty database.
  sql::Connection other = sql::Connection::open(opened.data_dir.join(db::kDatabaseFileName).string(),
                                                SQLITE_OPEN_READWRITE);
  // Outside an explicit transaction SQLite commits a statement on its own, so the other
  // connection's change is complete when this returns.
  other.exec("DELETE FROM plugin_update_journal");
  EXPECT_NE(query_data_version(conn), start);
  EXPECT_FALSE(read_plugin_update(conn, kUpdate).has_value());
}

// ---- begin, accept, rollback ----------------------------------------------------------------------------

struct UpdateDb : JournalDb {
  // The defaults describe an update of rss with its staged candidate, so a test names just what it
  // varies. Passing std::nullopt as the token asks for a data-only update. The parameters are in a
  // different order from those of begin_plugin_update, which takes the plugin first.
  PluginUpdateJournalEntry begin(std::optional<std::string> token = std::string(kToken),
                                 std::string_view update = kUpdate, std::string_view plugin = "rss") {
    return begin_plugin_update(conn, plugins, plugin, token, update);
  }
  // Covers kUpdate alone; tests with another update id build the path themselves.
  fs::path backup() const { return plugins / ".updates" / kUpdate; }
};

TEST_F(UpdateDb, BeginRecordsTheBaselineOnceAndGuardsItsIdentity) {
  const PluginDataSnapshot before = plugin_data::snapshot_plugin_kv(conn, "rss");
  const PluginUpdateJournalEntry entry = begin();
  // had_previous is true because rss was installed before the update began, and accepted stays
  // empty while the phase is "prepared".
  EXPECT_EQ(entry, (PluginUpdateJournalEntry{std::string(kUpdate), "rss", std::string(kToken), true, before,
                                             "prepared", std::nullopt}));
  EXPECT_EQ(read_plugin_update(conn, kUpdate), entry);
  EXPECT_EQ(read_text(backup() / "previous" / "lib" / "main.js"), "v1");
  EXPECT_EQ(read_text(backup() / "previous" / "manifest.json"), R"({"id":"rss","version":"1"})");

  // Again with the same identity: the stored entry, nothing written (the baseline is not re-read).
  put_kv("quire-mark-plugin.rss.settings", "changed");
  // Part of the copy is removed on purpose. If the repeated begin copied again, lib would
  // reappear, so its absence below shows that the call only answered from the stored row.
  fs::remove_all(backup() / "previous" / "lib");
  EXPECT_EQ(begin(), entry);
  EXPECT_FALSE(fs::exists(backup() / "previous" / "lib"));

  // The same error covers three mismatches under one update id: another token, no token at all,
  // and another plugin.
  const CommandError another("plugin/invalid-argument", "plugin update identity belongs to another candidate");
  EXPECT_EQ(error_of([&] { begin(std::string(kOtherToken)); }), another);
  EXPECT_EQ(error_of([&] { begin(std::nullopt); }), another);
  EXPECT_EQ(error_of([&] { begin(std::string(kToken), kUpdate, "dict"); }), another);
  // Here the update id is new but rss already has an open update, which is a different refusal: a
  // second update of the same plugin must wait for the first.
  EXPECT_EQ(error_of([&] { begin(std::string(kToken), "2f8fad5b-d9cb-469f-a165-70867728950e"); }),
            CommandError("plugin/recovery-required", "plugin update already pending"));
  EXPECT_EQ(rows(), 1);
}

TEST_F(UpdateDb, BeginRefusals) {
  // A real candidate for dict, so the last case below gets past the manifest check and fails on
  // the owner.
  stage(kOtherToken, "dict", "1");
  struct Case {
    const char* rule;
    std::optional<std::string> token;
    std::string update;
    std::string plugin;
    CommandError error;
  };
  // Each case spoils one input and keeps the others usable, so the expected error belongs to that
  // rule. The "no candidate" token is a well-formed UUID with nothing staged under it, so it
  // passes the form check and fails on the manifest.
  const Case cases[] = {
      {"update id", std::string(kToken), "nope", "rss", {"plugin/invalid-argument", "invalid plugin update identity"}},
      {"plugin id", std::string(kToken), std::string(kUpdate), "Rss", {"plugin/invalid-argument", "invalid plugin data owner"}},
      {"token form", std::string("x"), std::string(kUpdate), "rss", {"plugin/recovery-required", "invalid plugin candidate token"}},
      {"no candidate", std::string("9f8fad5b-d9cb-469f-a165-70867728950e"), std::string(kUpdate), "rss",
       {"plugin/recovery-required", "plugin candidate is missing manifest.json"}},
      {"candidate of another plugin", std::string(kOtherToken), std::string(kUpdate), "rss",
       {"plugin/invalid-argument", "candidate belongs to another plugin"}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(error_of([&] { begin_plugin_update(conn, plugins, c.plugin, c.token, c.update); }), c.error) << c.rule;
  }
  EXPECT_EQ(rows(), 0);
  // Not even the parent folder was made, so these refusals come before the first write to disk.
  EXPECT_FALSE(fs::exists(plugins / ".updates"));
  // insert's own identity rule: a token needs a flag, no token allows none.
  EXPECT_EQ(error_of([&] { insert_plugin_update(conn, kUpdate, "rss", std::string(kToken), std::nullopt); }),
            invalid_plugin_update_identity());
  // false is a flag too: it means there was no installed version, which differs from no flag at
  // all.
  EXPECT_EQ(error_of([&] { insert_plugin_update(conn, kUpdate, "rss", std::nullopt, false); }),
            invalid_plugin_update_identity());
}

TEST_F(UpdateDb, RollbackPutsBackFilesAndData) {
  const PluginDataSnapshot before = plugin_data::snapshot_plugin_kv(conn, "rss");
  begin();
  commit_candidate(kToken, "rss");
  // The data is disturbed in four ways: a changed value, an added key, a dropped schema marker and
  // a new document.
  put_kv("quire-mark-plugin.rss.settings", "{}");
  put_kv("quire-mark-plugin.rss.added", "1");
  drop_kv("quire-mark-plugin-host.schema.rss");
  plugin_data::put_plugin_document(conn, "rss", "feeds", "f2", "{}", std::nullopt, std::nullopt);
  rollback_plugin_update(conn, plugins, kUpdate);
  EXPECT_EQ(read_text(plugins / "rss" / "lib" / "main.js"), "v1");
  // Equality requires removal as well as restoring: the added key and document f2 must be gone,
  // not just the old values back.
  EXPECT_EQ(plugin_data::snapshot_plugin_kv(conn, "rss"), before);
  EXPECT_EQ(rows(), 0);
  EXPECT_FALSE(fs::exists(backup()));
  // The candidate stays staged.
  EXPECT_TRUE(fs::exists(plugins / ".candidates" / kToken / "manifest.json"));
  // The first rollback deleted the row, so a repeat is refused. Finish differs here and accepts an
  // unknown id silently.
  EXPECT_EQ(error_of([&] { rollback_plugin_update(conn, plugins, kUpdate); }),
            CommandError("plugin/recovery-required", "plugin recovery record is missing"));
}

TEST_F(UpdateDb, RollbackCompletesWhatAnInterruptedOneLeft) {
  begin();
  commit_candidate(kToken, "rss");
  // A crash after the plugin's directory moved to replaced/, with a partial restoring/.
  fs::rename(plugins / "rss", backup() / "replaced");
  write_file(backup() / "restoring" / "partial.js", "x");
  // At this point plugins/rss does not exist and replaced/ already does, so the rollback cannot
  // assume there is an installed directory to move away.
  rollback_plugin_update(conn, plugins, kUpdate);
  EXPECT_EQ(read_text(plugins / "rss" / "lib" / "main.js"), "v1");
  EXPECT_FALSE(fs::exists(plugins / "rss" / "partial.js"));
  EXPECT_FALSE(fs::exists(backup()));
}

TEST_F(UpdateDb, RollbackOfAFirstInstallAndOfADataOnlyUpdate) {
  stage(kOtherToken, "dict", "1");
  const std::string second = "2f8fad5b-d9cb-469f-a165-70867728950e";
  const auto first_install = begin(std::string(kOtherToken), second, "dict");
  EXPECT_EQ(first_install.had_previous, false);
  EXPECT_TRUE(fs::is_directory(plugins / ".updates" / second));
  // The update's folder is made but has no previous/, since there was no installed dict to copy.
  EXPECT_TRUE(fs::is_empty(plugins / ".updates" / second));
  commit_candidate(kOtherToken, "dict");
  rollback_plugin_update(conn, plugins, second);
  // With had_previous false there is nothing to put back, so undoing the update means removing the
  // plugin's directory.
  EXPECT_FALSE(fs::exists(plugins / "dict"));
  EXPECT_FALSE(fs::exists(plugins / ".updates" / second));

  const auto data_only = begin(std::nullopt);
  EXPECT_EQ(data_only.candidate_token, std::nullopt);
  // Empty, not false: no candidate is involved, so the question of an earlier version does not
  // arise.
  EXPECT_EQ(data_only.had_previous, std::nullopt);
  EXPECT_FALSE(fs::exists(backup()));
  put_kv("quire-mark-plugin.rss.settings", "2");
  // A marker text: a rollback that touched files would change it, while a data-only one must leave
  // it in place.
  write_file(plugins / "rss" / "lib" / "main.js", "untouched");
  rollback_plugin_update(conn, plugins, kUpdate);
  EXPECT_EQ(plugin_data::snapshot_plugin_kv(conn, "rss"), data_only.baseline);
  EXPECT_EQ(read_text(plugins / "rss" / "lib" / "main.js"), "untouched");
}

TEST_F(UpdateDb, RollbackRefusalsKeepTheRow) {
  begin();
  // The rest of the copy is still there, but without its manifest it counts as missing, and the
  // installed files must not be replaced from it.
  fs::remove(backup() / "previous" / "manifest.json");
  EXPECT_EQ(error_of([&] { rollback_plugin_update(conn, plugins, kUpdate); }),
            CommandError("plugin/recovery-required", "retained plugin baseline is missing"));
  EXPECT_EQ(rows(), 1);
  // Moves the row to accepted directly. The manifest is still absent, so getting the other message
  // below shows that the phase is checked before the backup.
  conn.exec("UPDATE plugin_update_journal SET phase='accepted', accepted_json=baseline_json");
  EXPECT_EQ(error_of([&] { rollback_plugin_update(conn, plugins, kUpdate); }),
            CommandError("plugin/recovery-required", "accepted plugin update cannot be rolled back"));
  EXPECT_EQ(rows(), 1);
}

TEST(PluginPreferenceChanges, FromBaselineToLive) {
  // Compared with the live snapshot below: "same" is equal and left out, "changed" is published
  // with its new text parsed, and "removed" becomes null. The two schedule keys are ignored
  // although one changed and one vanished.
  const PluginDataSnapshot baseline{"rss",
                                    {{"same", "1"}, {"changed", "1"}, {"removed", "true"}, {"schedule-runs", "1"},
                                     {"schedule-state", "{}"}, {"was-bad", "x"}},
                                    {},
                                    std::nullopt};
  // "bad" holds text that is not JSON and is left out. "was-bad" was unreadable only in the
  // baseline, so its new value [] is still published.
  const PluginDataSnapshot live{"rss",
                                {{"same", "1"}, {"changed", "1.0"}, {"added", R"({"b":[1]})"}, {"schedule-runs", "2"},
                                 {"bad", "{"}, {"was-bad", "[]"}},
                                {},
                                std::nullopt};
  const auto changes = plugin_preference_changes(baseline, live);
  std::string shown;
  // The expected text relies on the changes being iterated in key order.
  for (const auto& [key, value] : changes) shown += key + "=" + value.dump() + ";";
  EXPECT_EQ(shown,
            "quire-mark-plugin.rss.added={\"b\":[1]};quire-mark-plugin.rss.changed=1.0;"
            "quire-mark-plugin.rss.removed=null;"
            "quire-mark-plugin.rss.was-bad=[];");
  // nlohmann treats 1 and 1.0 as equal, so the number type is checked separately.
  EXPECT_TRUE(changes.at("quire-mark-plugin.rss.changed").is_number_float());
}

struct AcceptDb : UpdateDb {
  std::string device;
  // publish raises this before each use, so its events get rising stamps, all later than the
  // seeded event at wall - 1000.
  std::int64_t wall = 4'000'000'000'000;
  AcceptDb() {
    sql::Statement st = conn.prepare("SELECT device_id FROM local_device WHERE id = 1");
    device = db::query_row(st, {}, [](const db::Row& r) { return r.text(0); });
    // One event already in the log, so that a stamp can fall behind it.
    events::EventRow earlier;
    earlier.id = new_uuid_v4();
    earlier.type = "test.unprojected";
    earlier.hlc = {wall - 1000, 0, device};
    earlier.payload = nlohmann::json::object();
    // The span views the one local event without copying it, which is enough because the event
    // outlives the call.
    events::commit_events_tx(conn, std::span(&earlier, 1));
  }
  // Builds an event that meets the publication rules, so a test can break a single one. The
  // default id is evaluated anew on each call, giving every event its own UUID unless the caller
  // passes one.
  events::EventRow publish(std::string key, nlohmann::json value, std::string id = new_uuid_v4()) {
    events::EventRow e;
    e.id = std::move(id);
    e.type = "preference.changed";
    e.hlc = {++wall, 0, device};
    e.aggregate_type = "preference";
    // The key is copied, not moved, because the payload needs it again; aggregate_id and the
    // payload's key must agree.
    e.aggregate_id = key;
    e.origin = "user";
    // Exactly these two members are allowed; the table of refusals tries one more and one fewer.
    e.payload = {{"key", key}, {"value", std::move(value)}};
    return e;
  }
  std::map<std::string, std::string> live_kv() { return plugin_data::snapshot_plugin_kv(conn, "rss").kv; }
  CommandError accept_error(const std::vector<events::EventRow>& events) {
    // Passes the current data and the matching schema, so a refusal can come only from the events.
    return error_of([&] { accept_plugin_update(conn, kUpdate, live_kv(), std::string("1"), events); });
  }
};

TEST_F(AcceptDb, DataOnlyScheduleChangesNeedNoEvents) {
  begin(std::nullopt);
  // A schedule key and a document both differ from the baseline, yet neither belongs to the
  // preference change set. An empty event list is therefore complete.
  put_kv("quire-mark-plugin.rss.schedule-runs", "[1]");
  plugin_data::put_plugin_document(conn, "rss", "feeds", "f9", "{}", std::nullopt, std::nullopt);
  const auto live = plugin_data::snapshot_plugin_kv(conn, "rss");
  const auto accepted = accept_plugin_update(conn, kUpdate, live.kv, std::string("1"), {});
  EXPECT_EQ(accepted.phase, "accepted");
  // The stored snapshot holds all the live data, including the schedule key and the document that
  // needed no event.
  EXPECT_EQ(accepted.accepted, live);
  EXPECT_EQ(read_plugin_update(conn, kUpdate), accepted);
  // Accepted once: answered as stored, whatever is expected now.
  EXPECT_EQ(accept_plugin_update(conn, kUpdate, {}, std::nullopt, {}), accepted);
  // The row still exists until finish runs, but once accepted it no longer asks for recovery.
  EXPECT_EQ(plugin_recovery_statuses(conn), std::vector<PluginRecoveryStatus>{});
  finish_plugin_update(conn, plugins, kUpdate);
  EXPECT_EQ(rows(), 0);
}

TEST_F(AcceptDb, PublicationsMustMatchTheChangesExactly) {
  begin();
  EXPECT_EQ(plugin_recovery_statuses(conn), (std::vector<PluginRecoveryStatus>{{"rss", "plugin/recovery-required"}}));
  // Together with the drop on the next line this makes two changes, so a full publication is lang
  // with the number 1 and settings with null.
  put_kv("quire-mark-plugin.rss.lang", "1");
  drop_kv("quire-mark-plugin.rss.settings");
  const std::string lang = "quire-mark-plugin.rss.lang";
  const std::string settings = "quire-mark-plugin.rss.settings";
  auto bad = [](std::string text) { return CommandError("plugin/invalid-argument", std::move(text)); };
  const CommandError invalid = bad("invalid plugin preference publication");
  // Takes the event by value, edits that copy and returns it, leaving the other fields valid.
  auto with = [&](events::EventRow e, auto change) {
    change(e);
    return e;
  };
  struct Case {
    const char* rule;
    std::vector<events::EventRow> events;
    CommandError error;
  };
  // The first case is the only one called incomplete: its event is valid but settings has none.
  // The number case needs a comparison stricter than nlohmann's ==, which finds 1 and 1.0 equal.
  // All stamps are given out while the table is built, before the first accept call.
  const Case cases[] = {
      {"one change unpublished", {publish(lang, 1)}, bad("incomplete plugin preference publication")},
      {"a removed key is published as null", {publish(lang, 1), publish(settings, nlohmann::json::object())}, invalid},
      {"two events for one key", {publish(lang, 1), publish(lang, 1)}, invalid},
      {"1 is not 1.0", {publish(lang, 1.0), publish(settings, nullptr)}, invalid},
      {"a key outside the set", {publish("quire-mark-plugin.rss.other", 1), publish(settings, nullptr)}, invalid},
      {"event id must be a UUID", {publish(lang, 1, "evt-1"), publish(settings, nullptr)}, invalid},
      {"type", {with(publish(lang, 1), [](auto& e) { e.type = "preference.set"; }), publish(settings, nullptr)}, invalid},
      {"aggregate type", {with(publish(lang, 1), [](auto& e) { e.aggregate_type.reset(); }), publish(settings, nullptr)},
       invalid},
      {"aggregate id", {with(publish(lang, 1), [](auto& e) { e.aggregate_id = "x"; }), publish(settings, nullptr)}, invalid},
      {"payload of exactly two members",
       {with(publish(lang, 1), [](auto& e) { e.payload["extra"] = true; }), publish(settings, nullptr)}, invalid},
      {"value member present", {with(publish(lang, 1), [](auto& e) { e.payload.erase("value"); }), publish(settings, nullptr)},
       invalid},
      {"another device", {with(publish(lang, 1), [](auto& e) { e.hlc.device_id = "other"; }), publish(settings, nullptr)},
       bad("Invalid local decision envelope")},
      {"a clock behind the log", {with(publish(lang, 1), [](auto& e) { e.hlc.wall_ms = 1; }), publish(settings, nullptr)},
       CommandError("plugin/data-busy", "Decision clock must follow the current log and checkpoint")},
  };
  // The cases share one prepared row, which works because a refusal changes neither the row nor
  // the log.
  for (const Case& c : cases) EXPECT_EQ(accept_error(c.events), c.error) << c.rule;
  // The one event is the one seeded by the fixture.
  EXPECT_EQ(count("SELECT COUNT(*) FROM domain_events"), 1);
  EXPECT_EQ(read_plugin_update(conn, kUpdate)->phase, "prepared");

  // The caller states the data it expects, and acceptance goes ahead only if it still matches.
  // Here the keys differ, and in the next check the schema does; both give the same error.
  EXPECT_EQ(error_of([&] { accept_plugin_update(conn, kUpdate, {}, std::string("1"), {}); }),
            CommandError("plugin/data-busy", "plugin data changed before acceptance"));
  EXPECT_EQ(error_of([&] { accept_plugin_update(conn, kUpdate, live_kv(), std::nullopt, {}); }),
            CommandError("plugin/data-busy", "plugin data changed before acceptance"));
  EXPECT_EQ(error_of([&] { accept_plugin_update(conn, "2f8fad5b-d9cb-469f-a165-70867728950e", {}, std::nullopt, {}); }),
            CommandError("plugin/recovery-required", "plugin update baseline is missing"));
  // A refusal must leave no transaction open on the shared connection, or the accept below would
  // start inside it.
  EXPECT_FALSE(conn.in_transaction());

  // Order of the events is free; each publishes its own change.
  const auto accepted = accept_plugin_update(conn, kUpdate, live_kv(), std::string("1"),
                                             std::vector{publish(settings, nullptr), publish(lang, 1)});
  EXPECT_EQ(accepted.phase, "accepted");
  EXPECT_EQ(count("SELECT COUNT(*) FROM domain_events WHERE type = 'preference.changed'"), 2);
  // Acceptance also applies the events: the new value shows up in the preferences table, not just
  // in the log.
  EXPECT_EQ(count("SELECT COUNT(*) FROM synced_preferences WHERE key = 'quire-mark-plugin.rss.lang' AND value_json = '1'"), 1);
  // The code "none" stands for a call that threw nothing.
  EXPECT_EQ(error_of([&] { finish_plugin_update(conn, plugins, kUpdate); }).code, "none");
  EXPECT_FALSE(fs::exists(backup()));
}

}  // namespace
}  // namespace qm::plugins
