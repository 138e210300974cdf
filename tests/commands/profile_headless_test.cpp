// The user profile through `quiremark --headless` over a real database: profile_inspect, profile_commit,
// profile_restore and profile_initialize, with events stamped by this device (local_device_get) and
// payloads the commands do not take ("displayName", "traits") sent through commit_events. Flags and
// legacy rows the page cannot write (projections_stale, log_complete, the legacy summary) are written
// into the program's database file between two calls.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <sqlite3.h>

#include <cstdint>
#include <filesystem>
#include <string>

#include "core/sqlite.h"
#include "db/query.h"
#include "db/schema.h"
#include "db/database.h"
#include "db/sql_functions.h"
#include "support/headless_peer.h"

namespace qm::commands {
namespace {

using Json = nlohmann::json;
using shell::testing::error_reply;
using shell::testing::HeadlessPeer;
using shell::testing::ok_reply;
using shell::testing::TempDir;

// Spelled out in full so that a change in how the revision is formed shows up here, even if the
// program stays consistent with itself.
constexpr std::string_view kEmptyProfileRevision =
    "profile2:95cb9b4f84ceff132cc7a875d8c192bf4997016a939ee64141c1fd628c0e8738";
// One message covers several causes: a summary that is too long, a refused origin, a malformed
// revision or an unexpected payload. A test that expects it should therefore vary one thing at a
// time.
const Json kProfileInvalidOperation = error_reply("memory/invalid-input", "Invalid profile operation");
const Json kProfileAwaitingReplay = error_reply("memory/conflict", "Profile projection is awaiting replay");
const Json kLegacyProfileFirst = error_reply("memory/conflict", "Legacy profile summary must be initialized first");

// A free function because the schema test at the end needs the path before any program runs. It
// has to match the place where the program keeps its database under the given root.
std::filesystem::path profile_database_file(const TempDir& root) {
  return root.path() / "data" / "com.quiremark.app" / "quire-mark.db";
}

class ProfileHeadless : public ::testing::Test {
 protected:
  // The device id comes from the program itself, since the events below are stamped as written by
  // this device.
  ProfileHeadless() : host(root.path()) { device = host.call("local_device_get").at("ok").at("deviceId"); }

  sql::Connection open_file() {
    auto conn = sql::Connection::open(profile_database_file(root).string(), SQLITE_OPEN_READWRITE);
    conn.exec("PRAGMA busy_timeout = 5000");
    // SQLite keeps application functions per connection and not in the file, so this connection
    // needs its own registration.
    db::register_sql_functions(conn);
    return conn;
  }
  void exec(const std::string& sql) { open_file().exec(sql); }
  std::string text(const std::string& sql) {
    auto conn = open_file();
    sql::Statement st = conn.prepare(sql);
    return db::query_row(st, {}, [](const db::Row& r) { return r.text(0); });
  }
  std::int64_t event_count() {
    auto conn = open_file();
    sql::Statement st = conn.prepare("SELECT count(*) FROM domain_events");
    return db::query_row(st, {}, [](const db::Row& r) { return r.integer(0); });
  }
  // Creates the single row with id 1 or changes only the named column in it, so one flag can be
  // set without resetting the other. The column name is joined into the text because SQL
  // parameters cannot stand for identifiers.
  void set_flag(std::string_view column, int value) {
    exec("INSERT INTO sync_profile (id, " + std::string(column) + ", updated_at) VALUES (1, " + std::to_string(value) +
         ", 't') ON CONFLICT(id) DO UPDATE SET " + std::string(column) + " = excluded." + std::string(column));
  }
  // The argument is JSON text, quotes included: "\"old\"" is the string old, while null and 42 are
  // a JSON null and a number. It is bound as a parameter, so its quotes need no escaping.
  void store_legacy(std::string_view value_json) {
    auto conn = open_file();
    sql::Statement st = conn.prepare(
        "INSERT INTO app_kv (key, value_json, updated_at) VALUES ('quire-mark-agent-profile', ?1, 't')");
    db::execute(st, {value_json});
  }
  bool legacy_stored() {
    return text("SELECT CAST(EXISTS(SELECT 1 FROM app_kv WHERE key='quire-mark-agent-profile') AS TEXT)") == "1";
  }

  // A "profile.updated" event of this device; each call stamps later than the one before.
  Json event(Json payload, std::string_view origin = "user") {
    // Braced lists are evaluated from left to right, so the id is formed before n is used for the
    // time. The first event is p1 at 1000 ms, the second p2 at 2000 ms. Building an event uses up
    // a number even if the event is never sent or is refused.
    Json e{{"id", "p" + std::to_string(++n)},
           {"type", "profile.updated"},
           {"hlc", {{"wallMs", 1000 * n}, {"counter", 0}, {"deviceId", device}}},
           {"payload", std::move(payload)}};
    // An empty origin leaves the member out altogether, which the restore test uses to send an
    // event without one.
    if (!origin.empty()) e["origin"] = origin;
    return e;
  }
  Json summary_event(std::string summary, std::string_view origin = "user") {
    return event({{"summary", std::move(summary)}}, origin);
  }
  Json commit_events(Json payload) { return host.call("commit_events", {{"events", {event(std::move(payload))}}}); }
  Json inspect() { return host.call("profile_inspect"); }
  // Works only while profile_inspect succeeds, because at() throws on an error reply.
  std::string revision() { return inspect().at("ok").at("revision"); }
  // profile_restore takes the same arguments as profile_commit, so the command is a parameter and
  // both run through the same checks.
  Json commit(const Json& e, std::string_view expected, std::string_view cmd = "profile_commit") {
    return host.call(cmd, {{"event", e}, {"expectedRevision", expected}});
  }
  // The default payload is an empty object because the program fills in the summary from the
  // legacy row. Other payloads or origins serve to test the refusal.
  Json initialize(std::string_view origin = "system", Json payload = Json::object()) {
    return host.call("profile_initialize", {{"event", event(std::move(payload), origin)}});
  }

  // The order matters: host is built from root's path and is destroyed before it, so the program
  // has stopped when the folder is removed.
  TempDir root;
  HeadlessPeer host;
  std::string device;
  int n = 0;
};

TEST_F(ProfileHeadless, AFreshProfileHasTheRevisionOfNothingAndAnyEventMovesIt) {
  EXPECT_EQ(inspect(), ok_reply({{"summary", nullptr}, {"revision", kEmptyProfileRevision}}));
  // The event leaves the summary null, yet the revision moves. The revision thus covers more than
  // the text a caller can see, and a reader must not infer an unchanged revision from an unchanged
  // summary.
  ASSERT_EQ(commit_events({{"displayName", nullptr}}), ok_reply({{"appended", 1}, {"applied", 1}}));
  const Json after = inspect();
  EXPECT_EQ(after.at("ok").at("summary"), nullptr);
  EXPECT_NE(after.at("ok").at("revision"), kEmptyProfileRevision);
}

TEST_F(ProfileHeadless, TheGateRefusesStaleProjectionsFirstThenTheLegacySummary) {
  // One event serves all the attempts, since each is refused before anything is stored. The final
  // count of zero confirms it.
  const Json e = summary_event("x");
  store_legacy("\"old\"");
  // Both obstacles are present now, and the stale projection is the one reported. Clearing the
  // flag below brings the legacy answer to light.
  set_flag("projections_stale", 1);
  EXPECT_EQ(inspect(), kProfileAwaitingReplay);
  EXPECT_EQ(commit(e, kEmptyProfileRevision), kProfileAwaitingReplay);
  set_flag("projections_stale", 0);
  EXPECT_EQ(inspect(), kLegacyProfileFirst);
  EXPECT_EQ(commit(e, kEmptyProfileRevision), kLegacyProfileFirst);
  EXPECT_EQ(commit(e, kEmptyProfileRevision, "profile_restore"), kLegacyProfileFirst);
  EXPECT_EQ(event_count(), 0);
}

TEST_F(ProfileHeadless, TraitsArePatchedMemberByMemberInCompactSortedForm) {
  ASSERT_TRUE(commit_events({{"traits", {{"c", true}, {"a", {{"y", 2}}}}}}).contains("ok"));
  ASSERT_EQ(text("SELECT traits_json FROM user_profile"), R"({"a":{"y":2},"c":true})");
  // The steps build on each other, starting from {"a":{"y":2},"c":true}. The first patch sends a
  // as {"x":1} and y disappears, where a recursive merge would have kept it.
  const struct {
    Json traits;
    std::string stored;
  } steps[] = {
      {{{"b", 1}, {"a", {{"x", 1}}}}, R"({"a":{"x":1},"b":1,"c":true})"},  // a nested object is replaced whole
      {{{"c", nullptr}}, R"({"a":{"x":1},"b":1})"},                          // null removes the member
      {{{"n", 1.0}}, R"({"a":{"x":1},"b":1,"n":1.0})"},                      // a float stays a float
  };
  for (const auto& step : steps) {
    ASSERT_TRUE(commit_events({{"traits", step.traits}}).contains("ok")) << step.traits.dump();
    EXPECT_EQ(text("SELECT traits_json FROM user_profile"), step.stored) << step.traits.dump();
  }
  // Counted before the call, so that the refused array of traits can be shown to leave no event
  // behind.
  const std::int64_t stored = event_count();
  EXPECT_EQ(commit_events({{"traits", {1}}}), error_reply("memory/invalid-input", "Profile traits must be an object"));
  EXPECT_EQ(event_count(), stored);
}

TEST_F(ProfileHeadless, TheSummaryLimitCountsUtf16UnitsAndOnlyACommitHasIt) {
  const std::string emoji = "\xF0\x9F\x98\x80";  // U+1F600: two UTF-16 units
  std::string astral;
  // 8001 emoji are 16002 UTF-16 units but only 8001 code points. A limit of 16000 counted in code
  // points would let this text through.
  for (int i = 0; i < 8001; ++i) astral += emoji;
  EXPECT_EQ(commit(summary_event(std::string(16001, 's')), revision()), kProfileInvalidOperation);
  EXPECT_EQ(commit(summary_event(astral), revision()), kProfileInvalidOperation);
  // Exactly 16000 units are accepted and 16001 were refused above, so the limit is inclusive.
  const Json at_limit = commit(summary_event(std::string(16000, 's')), revision());
  ASSERT_TRUE(at_limit.contains("ok")) << at_limit.dump().substr(0, 200);
  EXPECT_EQ(at_limit.at("ok").at("changed"), true);

  // A missing origin and the origin agent are both refused. The same length is accepted below with
  // the origin user, so the refusal comes from the origin and not from the size.
  EXPECT_EQ(commit(summary_event(std::string(16001, 's'), ""), revision(), "profile_restore"), kProfileInvalidOperation);
  EXPECT_EQ(commit(summary_event(std::string(16001, 's'), "agent"), revision(), "profile_restore"), kProfileInvalidOperation);
  const Json restored = commit(summary_event(std::string(16001, 's')), revision(), "profile_restore");
  ASSERT_TRUE(restored.contains("ok")) << restored.dump().substr(0, 200);
  EXPECT_EQ(restored.at("ok").at("changed"), true);
  EXPECT_EQ(inspect().at("ok").at("summary"), std::string(16001, 's'));
}

TEST_F(ProfileHeadless, ACommitIsConditionalOnTheRevisionAndTheClock) {
  const std::string first = revision();
  // This is the first event built in the test, so it is stored as p1 with the time 1000. The
  // checks of a reused id and an early clock below depend on both values.
  const Json written = commit(summary_event("Reads at night"), first);
  ASSERT_TRUE(written.contains("ok")) << written.dump();
  const std::string second = written.at("ok").at("revision");
  EXPECT_EQ(written, ok_reply({{"changed", true}, {"revision", second}, {"persistence", "event-log"}}));
  EXPECT_EQ(revision(), second);
  EXPECT_EQ(inspect().at("ok").at("summary"), "Reads at night");

  // The revision read before the first commit is well formed but out of date, which is a conflict
  // and not invalid input.
  EXPECT_EQ(commit(summary_event("Later"), first), error_reply("memory/conflict", "Profile changed since it was read"));
  std::string upper = second;
  // Index 9 is the first character after "profile2:", so only the hexadecimal part is raised. The
  // assertion below makes sure it held at least one letter, as digits alone would leave the string
  // unchanged.
  for (std::size_t i = 9; i < upper.size(); ++i) upper[i] = static_cast<char>(std::toupper(upper[i]));
  ASSERT_NE(upper, second);
  // An upper-case revision is rejected as malformed and is not compared with the current one,
  // which would have given the conflict message.
  EXPECT_EQ(commit(summary_event("Later"), upper), kProfileInvalidOperation);

  // The stored summary again, with a fresh id and a later stamp: nothing to record.
  const std::int64_t stored = event_count();
  EXPECT_EQ(commit(summary_event("Reads at night"), second),
            ok_reply({{"changed", false}, {"revision", second}, {"persistence", "event-log"}}));
  EXPECT_EQ(event_count(), stored);

  // Both events below carry the current revision and a new summary, so the refusal can only come
  // from the id or the time.
  Json reused = summary_event("Reads at dawn");
  reused["id"] = "p1";  // the id of the written event
  EXPECT_EQ(commit(reused, second), error_reply("memory/invalid-input", "Invalid local decision envelope"));
  Json early = summary_event("Reads at dawn");
  // 500 lies before the stored event at 1000, and a new decision has to come after what the log
  // already holds.
  early["hlc"]["wallMs"] = 500;
  EXPECT_EQ(commit(early, second),
            error_reply("memory/conflict", "Decision clock must follow the current log and checkpoint"));
  EXPECT_EQ(event_count(), stored);
  EXPECT_EQ(revision(), second);
}

TEST_F(ProfileHeadless, InitializeMovesTheLegacySummaryOnceTheLogIsComplete) {
  // Without a legacy row nothing is written.
  EXPECT_EQ(initialize(), ok_reply({{"migrated", false}, {"snapshot", {{"summary", nullptr}, {"revision", kEmptyProfileRevision}}}}));
  EXPECT_EQ(event_count(), 0);

  store_legacy(R"("Caf\u00e9 reader")");
  // The legacy row is present for these two calls, so they fail on the event itself: first the
  // origin user, then a payload that is not empty.
  EXPECT_EQ(initialize("user"), kProfileInvalidOperation);
  EXPECT_EQ(initialize("system", {{"summary", "x"}}), kProfileInvalidOperation);
  set_flag("log_complete", 0);
  // With an incomplete log an existing summary might not be visible yet. The legacy row stays in
  // place, so the same call can succeed once the flag is set.
  EXPECT_EQ(initialize(), error_reply("sync/log-incomplete", "Profile migration requires complete summary history"));
  EXPECT_TRUE(legacy_stored());
  set_flag("log_complete", 1);
  const Json migrated = initialize();
  ASSERT_TRUE(migrated.contains("ok")) << migrated.dump();
  EXPECT_EQ(migrated.at("ok").at("migrated"), true);
  EXPECT_EQ(migrated.at("ok").at("snapshot").at("summary"), "Caf\xC3\xA9 reader");
  EXPECT_EQ(migrated.at("ok").at("snapshot"), inspect().at("ok"));
  EXPECT_EQ(text("SELECT payload_json FROM domain_events"), "{\"summary\":\"Caf\xC3\xA9 reader\"}");
  // The row goes once its text is in the log, which also lifts the gate that refuses
  // profile_inspect while a legacy summary exists.
  EXPECT_FALSE(legacy_stored());
}

TEST_F(ProfileHeadless, InitializeReadsTheLegacyValueAsTheJsonItIsStoredAs) {
  // JSON null holds no summary: the row goes and nothing is recorded.
  store_legacy("null");
  // Not migrated, but the row is still removed. Otherwise a legacy value without content would go
  // on blocking the profile commands.
  EXPECT_EQ(initialize(), ok_reply({{"migrated", false}, {"snapshot", {{"summary", nullptr}, {"revision", kEmptyProfileRevision}}}}));
  EXPECT_FALSE(legacy_stored());
  EXPECT_EQ(event_count(), 0);
  // Any value but a string or null is kept verbatim.
  store_legacy("42");
  const Json reply = initialize();
  ASSERT_TRUE(reply.contains("ok")) << reply.dump();
  EXPECT_EQ(reply.at("ok").at("migrated"), true);
  // The number 42 becomes the string "42": its JSON text is taken as the summary.
  EXPECT_EQ(reply.at("ok").at("snapshot").at("summary"), "42");
  EXPECT_EQ(text("SELECT payload_json FROM domain_events"), R"({"summary":"42"})");
  EXPECT_FALSE(legacy_stored());
}

TEST_F(ProfileHeadless, InitializeDropsTheLegacySummaryWhenTheLogAlreadyHoldsOne) {
  // A summary in an event of another type. It goes in through append_events, and the snapshot
  // below still shows a null summary and the empty revision, so this event does not feed the
  // profile.
  ASSERT_EQ(host.call("append_events", {{"events", {{{"id", "onb"},
                                                     {"type", "profile.onboarded"},
                                                     {"hlc", {{"wallMs", 10}, {"counter", 0}, {"deviceId", device}}},
                                                     {"payload", {{"summary", "From onboarding"}}}}}}}),
            ok_reply(nullptr));
  store_legacy("\"old\"");
  // The old text is discarded and not added to the log, because the log already holds a summary.
  // The count of one is the onboarding event alone.
  EXPECT_EQ(initialize(), ok_reply({{"migrated", false}, {"snapshot", {{"summary", nullptr}, {"revision", kEmptyProfileRevision}}}}));
  EXPECT_FALSE(legacy_stored());
  EXPECT_EQ(event_count(), 1);
}

TEST_F(ProfileHeadless, ARebuildGivesTheSameRowAndRevision) {
  // Three events touch different columns and the last one patches traits, so a rebuild has to
  // replay them in order to reach pace and tone together.
  ASSERT_TRUE(commit_events({{"displayName", "Ann"}, {"traits", {{"tone", "warm"}}}}).contains("ok"));
  ASSERT_TRUE(commit(summary_event("Reads at night"), revision()).contains("ok"));
  ASSERT_TRUE(commit_events({{"traits", {{"pace", 2}}}}).contains("ok"));
  // json_array packs six columns into one text, so a single comparison covers the whole row. It
  // includes both times, which a rebuild must therefore reproduce and not take from the current
  // clock.
  const std::string row = text("SELECT json_array(display_name, summary, traits_json, created_at, updated_at, "
                               "updated_event_id) FROM user_profile");
  const std::string before = revision();
  ASSERT_TRUE(host.call("rebuild_projections").contains("ok"));
  EXPECT_EQ(text("SELECT json_array(display_name, summary, traits_json, created_at, updated_at, updated_event_id) "
                 "FROM user_profile"),
            row);
  EXPECT_EQ(revision(), before);
  // Compares the stored projections with the log once more through the program's own check.
  EXPECT_EQ(host.call("verify_projections").at("ok").at("consistent"), true);
}

// A plain test without the fixture, because the fixture would start the program, and with it a
// current database, before the older file could be written.
TEST(ProfileLegacySchema, AnOlderDatabaseGetsItsProfileFromTheEventsItHolds) {
  TempDir root;
  const std::filesystem::path file = profile_database_file(root);
  std::filesystem::create_directories(file.parent_path());
  {
    // SQLITE_OPEN_CREATE is needed here since no program has made the file yet. The enclosing
    // block closes the connection before the program starts.
    auto conn = sql::Connection::open(file.string(), SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE);
    db::apply_connection_pragmas(conn);
    db::register_sql_functions(conn);
    // Stops the schema at 32, so the program meets an older file at its start and has to bring it
    // up to date itself.
    db::run_schema_migrations(conn, 32, {});
    // Two events that overlap only in the summary. They come from a device called old, so the
    // profile must be built from events this device did not write.
    conn.exec(
        "INSERT INTO domain_events (id, type, hlc_wall_ms, hlc_counter, hlc_device, payload_json, created_at) VALUES "
        "('u1', 'profile.updated', 1000, 0, 'old', '{\"displayName\":\"Ann\",\"summary\":\"First\"}', "
        "'2024-01-01T00:00:00.000Z'), "
        "('u2', 'profile.updated', 2000, 0, 'old', '{\"summary\":\"Second\",\"traits\":{\"b\":1}}', "
        "'2024-01-02T00:00:00.000Z')");
  }
  HeadlessPeer host(root.path());
  // The first answer also shows that start-up is over, so the file can be opened below with the
  // profile row in place.
  EXPECT_EQ(host.call("profile_inspect").at("ok").at("summary"), "Second");
  auto conn = sql::Connection::open(file.string(), SQLITE_OPEN_READWRITE);
  conn.exec("PRAGMA busy_timeout = 5000");
  sql::Statement st = conn.prepare(
      "SELECT json_array(display_name, summary, traits_json, created_at, updated_at, updated_event_id) FROM user_profile");
  // The name comes from u1, and the summary and traits from u2. The creation time is that of the
  // first event, the update time and event id those of the last. The traits column is text, so its
  // quotes appear escaped inside the array.
  EXPECT_EQ(db::query_row(st, {}, [](const db::Row& r) { return r.text(0); }),
            R"(["Ann","Second","{\"b\":1}","2024-01-01T00:00:00.000Z","2024-01-02T00:00:00.000Z","u2"])");
}

}  // namespace
}  // namespace qm::commands
