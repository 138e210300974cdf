// Onboarding through `quiremark --headless` over a real database: onboarding_commit with
// "profile.onboarded" events stamped by this device (local_device_get), the profile and memories it
// derives, its receipts, and rebuild_projections, which derives them again from the stored event alone.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <sqlite3.h>

#include <cctype>
#include <chrono>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "core/sha256.h"
#include "core/sqlite.h"
#include "db/database.h"
#include "db/query.h"
#include "db/schema.h"
#include "db/sql_functions.h"
#include "support/headless_peer.h"

namespace qm::commands {
namespace {

using Json = nlohmann::json;
using shell::testing::error_reply;
using shell::testing::HeadlessPeer;
using shell::testing::HeadlessPeerTest;
using shell::testing::ok_reply;
using shell::testing::TempDir;

// Two of these share the code memory/invalid-input and differ only in the message: one is for what
// was submitted, the other for the event around it, such as a missing origin or an id already in
// the log.
const Json kOnboardingInvalid = error_reply("memory/invalid-input", "Invalid onboarding submission");
const Json kOnboardingChanged = error_reply("memory/conflict", "Onboarding submission or profile changed");
const Json kOnboardingInvalidEnvelope = error_reply("memory/invalid-input", "Invalid local decision envelope");

// Must name the file the headless program opens, since the legacy test creates the database here
// before any program has run.
std::filesystem::path onboarding_database_file(const TempDir& root) {
  return shell::testing::peer_data_dir(root.path()) / "quire-mark.db";
}

// The expected id follows from the event id and the seed's position counted from zero: seed 1 of
// "onb-2" hashes "onb-2:1". Neither the content nor the time enters into it, so a replay of the
// stored event arrives at the same ids.
std::string onboarding_seed_memory_id(const std::string& event_id, int index) {
  return "onboarding:" + sha256_hex(event_id + ":" + std::to_string(index));
}

class OnboardingHeadless : public HeadlessPeerTest {
 protected:
  OnboardingHeadless() { device = host.call("local_device_get").at("ok").at("deviceId"); }

  sql::Connection open_file() {
    auto conn = open_database();
    db::register_sql_functions(conn);
    return conn;
  }
  void exec(const std::string& sql) { open_file().exec(sql); }
  std::string text(const std::string& sql) {
    auto conn = open_file();
    sql::Statement st = conn.prepare(sql);
    // The first column is read as text, which is why event_count casts its number. An SQL NULL
    // becomes the word "NULL", so a failed comparison prints something readable.
    return db::query_row(st, {}, [](const db::Row& r) { return r.optional_text(0).value_or("NULL"); });
  }
  std::string event_count() { return text("SELECT CAST(count(*) AS TEXT) FROM domain_events"); }
  std::string revision() { return host.call("profile_inspect").at("ok").at("revision"); }

  // The expected revision is read from the profile at the moment of the call. Build a change after
  // the commit it should follow; a payload kept from before that commit is stale.
  Json change(std::string submission_id, std::string summary, Json seeds) {
    return Json{{"submissionId", std::move(submission_id)},
                {"expectedRevision", revision()},
                {"summary", std::move(summary)},
                {"seeds", std::move(seeds)}};
  }
  // A "profile.onboarded" event of this device; each call stamps later than the one before.
  Json event(Json payload, std::string origin = "user") {
    // Raised before use, so the first event is "onb-1", and the clocks lie one second apart.
    // Events that were refused use up a number too.
    ++n;
    Json e{{"id", "onb-" + std::to_string(n)},
           {"type", "profile.onboarded"},
           {"hlc", {{"wallMs", 1'700'000'000'000 + 1000 * n}, {"counter", 0}, {"deviceId", device}}},
           {"payload", std::move(payload)}};
    // An empty origin leaves the member out altogether instead of sending an empty text.
    if (!origin.empty()) e["origin"] = std::move(origin);
    return e;
  }
  Json commit(const Json& e) { return host.call("onboarding_commit", {{"event", e}}); }

  std::string device;
  int n = 0;
};

// The order counts: the fact is seed 0 and the preference seed 1, and the memory ids are derived
// from these positions.
const Json kOnboardingTwoSeeds = {{{"kind", "fact"}, {"content", "Reads on the train"}},
                        {{"kind", "preference"}, {"content", "Short answers"}}};

TEST_F(OnboardingHeadless, ASubmissionIsAppliedOnceAndAnsweredFromItsReceiptAfterwards) {
  const Json first = event(change("welcome-1", "A reader of long novels", kOnboardingTwoSeeds));
  const std::string id = first.at("id");
  const Json done = commit(first);
  ASSERT_TRUE(done.contains("ok")) << done.dump();
  // The receipt holds the profile revision that the submission produced, not the one it expected,
  // so this is read after the commit.
  const std::string revision_after = revision();
  const Json receipt = {{"submissionId", "welcome-1"},
                        {"revision", revision_after},
                        {"memoryIds", {onboarding_seed_memory_id(id, 0), onboarding_seed_memory_id(id, 1)}},
                        {"persistence", "event-log"}};
  Json completed = receipt;
  completed["status"] = "completed";
  EXPECT_EQ(done, ok_reply(completed));
  EXPECT_EQ(host.call("profile_inspect").at("ok").at("summary"), "A reader of long novels");
  EXPECT_EQ(text("SELECT updated_event_id FROM user_profile"), id);
  // The inner query sorts before the rows are gathered into one array. Sorted by content, "Reads
  // on the train" comes before "Short answers", which is also the order of the seeds.
  EXPECT_EQ(text("SELECT json_group_array(json_array(id, scope, kind, content, importance, evidence_count, pinned, "
                 "status)) FROM (SELECT * FROM memories ORDER BY content)"),
            Json::array({Json::array({onboarding_seed_memory_id(id, 0), "user", "fact", "Reads on the train", 0.7, 1, 0, "active"}),
                         Json::array({onboarding_seed_memory_id(id, 1), "user", "preference", "Short answers", 0.7, 1, 0,
                                      "active"})})
                .dump());
  EXPECT_EQ(event_count(), "1");

  // The same event again, and a new event (even one stamped before the log) with the same submission.
  Json again = receipt;
  again["status"] = "already-completed";
  EXPECT_EQ(commit(first), ok_reply(again));
  // A known submission is answered from its receipt before the clock or the profile revision is
  // checked: a wallMs of 5 would be refused in a new submission, and the payload's expected
  // revision is out of date by now.
  Json resent = first;
  resent["id"] = "onb-resent";
  resent["hlc"]["wallMs"] = 5;
  resent["payload"]["extra"] = "ignored";  // undeclared members do not change the request hash
  EXPECT_EQ(commit(resent), ok_reply(again));
  EXPECT_EQ(event_count(), "1");

  // The same submission id with anything changed is another request.
  Json changed_seed = event(first.at("payload"));
  changed_seed["payload"]["seeds"][1]["content"] = "Long answers";
  EXPECT_EQ(commit(changed_seed), kOnboardingChanged);
  Json changed_revision = event(first.at("payload"));
  // Even the current revision does not help: expectedRevision is part of the hashed request, so
  // this is a different request under a used submission id.
  changed_revision["payload"]["expectedRevision"] = revision_after;
  EXPECT_EQ(commit(changed_revision), kOnboardingChanged);

  // Another owner has receipts of its own, made at the current profile revision.
  Json other_owner_stale = event(first.at("payload"), "agent");
  EXPECT_EQ(commit(other_owner_stale), kOnboardingChanged);
  // The same submission id passes for another owner once its revision is current. An empty list of
  // seeds is allowed and changes only the summary.
  const Json other_owner = event(change("welcome-1", "Also likes poetry", Json::array()), "agent");
  const Json other = commit(other_owner);
  ASSERT_TRUE(other.contains("ok")) << other.dump();
  EXPECT_EQ(other.at("ok").at("status"), "completed");
  EXPECT_EQ(other.at("ok").at("memoryIds"), Json::array());
  EXPECT_EQ(text("SELECT memory_ids_json FROM onboarding_receipts WHERE owner = 'agent'"), "[]");
  // Of all the commits above, only the two answered with "completed" reached the log.
  EXPECT_EQ(event_count(), "2");
}

TEST_F(OnboardingHeadless, SubmissionsBreakingARuleAreRefusedBeforeAnythingIsWritten) {
  const std::string emoji = "\xF0\x9F\x98\x80";  // U+1F600: two UTF-16 units
  std::string astral_16000;
  // 8000 characters of two units make 16000 UTF-16 units in 32000 bytes. As a summary this is
  // accepted at the limit and refused with one letter more, so the limit is counted in units and
  // not in bytes.
  for (int i = 0; i < 8000; ++i) astral_16000 += emoji;
  const Json seed = {{"kind", "fact"}, {"content", "x"}};
  const auto seeds_of = [](int count) {
    Json seeds = Json::array();
    // The contents are numbered so that five seeds are refused for their count and not as
    // duplicates.
    for (int i = 0; i < count; ++i) seeds.push_back({{"kind", "fact"}, {"content", "seed " + std::to_string(i)}});
    return seeds;
  };
  // Starts from an acceptable submission and lets the caller break one rule. The event is built
  // before the edit, so members outside the payload can be changed as well.
  const auto with = [&](auto edit) {
    Json e = event(change("sub", "summary", {seed}));
    edit(e);
    return e;
  };
  const struct {
    const char* rule;
    Json event;
  } refused[] = {
      {"five seeds", with([&](Json& e) { e["payload"]["seeds"] = seeds_of(5); })},
      {"a seed of kind goal", with([](Json& e) { e["payload"]["seeds"][0]["kind"] = "goal"; })},
      {"two seeds with one content", with([&](Json& e) { e["payload"]["seeds"] = {seed, seed}; })},
      {"a seed member not declared",
       with([](Json& e) { e["payload"]["seeds"][0]["weight"] = 1; })},
      {"a blank seed", with([](Json& e) { e["payload"]["seeds"][0]["content"] = " \u00a0 "; })},
      {"a seed of 4,001 units", with([](Json& e) { e["payload"]["seeds"][0]["content"] = std::string(4001, 's'); })},
      {"a summary of 16,001 units", with([&](Json& e) { e["payload"]["summary"] = astral_16000 + "s"; })},
      {"a blank summary", with([](Json& e) { e["payload"]["summary"] = "\t\n "; })},
      {"a submissionId of 65 characters", with([](Json& e) { e["payload"]["submissionId"] = std::string(65, 'a'); })},
      {"a submissionId with a dot", with([](Json& e) { e["payload"]["submissionId"] = "a.b"; })},
      {"an upper-case revision",
       with([](Json& e) {
         std::string r = e["payload"]["expectedRevision"];
         // Starts after the nine characters of "profile2:", so the prefix stays as it is and only
         // the digits after it change case.
         for (std::size_t i = 9; i < r.size(); ++i) r[i] = static_cast<char>(std::toupper(r[i]));
         e["payload"]["expectedRevision"] = r;
       })},
      {"a payload without seeds", with([](Json& e) { e["payload"].erase("seeds"); })},
      {"seeds of null", with([](Json& e) { e["payload"]["seeds"] = nullptr; })},
      {"origin system", with([](Json& e) { e["origin"] = "system"; })},
      {"a plugin origin of 65 bytes", with([](Json& e) { e["origin"] = "plugin:" + std::string(65, 'p'); })},
      {"an aggregateId", with([](Json& e) { e["aggregateId"] = "profile"; })},
      {"another type", with([](Json& e) { e["type"] = "profile.updated"; })},
  };
  for (const auto& c : refused) EXPECT_EQ(commit(c.event), kOnboardingInvalid) << c.rule;
  // A missing origin is a fault of the envelope and has its own message, unlike an origin that is
  // present but not accepted.
  EXPECT_EQ(commit(with([](Json& e) { e.erase("origin"); })), kOnboardingInvalidEnvelope);
  EXPECT_EQ(event_count(), "0");

  // The limits themselves are accepted, and an array payload is a submission too, which the log holds in
  // its object form, the one every reader of the log takes (seeds in array form included).
  const Json at_limits = event(change("limits", astral_16000,
                                      {{{"kind", "fact"}, {"content", std::string(4000, 'f')}},
                                       Json::array({"preference", std::string(3999, 'p') + "\xC3\xA9"})}),
                               "plugin:" + std::string(64, 'p'));
  const Json accepted = commit(at_limits);
  ASSERT_TRUE(accepted.contains("ok")) << accepted.dump().substr(0, 300);
  // The array form lists submissionId, expectedRevision, summary and seeds in this order. The
  // revision is read here, after the commit above has moved it.
  const Json as_array =
      event(Json::array({"arrays", revision(), "summary", Json::array({Json::array({"fact", "reads slowly"})})}));
  EXPECT_EQ(commit(as_array).at("ok").at("status"), "completed");
  // The stored text is compared byte for byte; dump() writes object keys in alphabetical order, so
  // the log holds them in that order too.
  EXPECT_EQ(text("SELECT payload_json FROM domain_events WHERE id = '" + as_array.at("id").get<std::string>() + "'"),
            Json({{"expectedRevision", as_array.at("payload").at(1)},
                  {"seeds", {{{"content", "reads slowly"}, {"kind", "fact"}}}},
                  {"submissionId", "arrays"},
                  {"summary", "summary"}})
                .dump());

  // A new submission must come with an event id the log does not hold.
  Json reused = event(change("fresh", "summary", Json::array()));
  reused["id"] = at_limits.at("id");
  EXPECT_EQ(commit(reused), kOnboardingInvalidEnvelope);
  Json early = event(change("fresh", "summary", Json::array()));
  // The same wallMs of 5 that a resent submission may carry is refused here, because this one
  // would have to be added to the log.
  early["hlc"]["wallMs"] = 5;
  EXPECT_EQ(commit(early), error_reply("memory/conflict", "Decision clock must follow the current log and checkpoint"));
  EXPECT_EQ(event_count(), "2");
}

TEST_F(OnboardingHeadless, TheProfileGateComesFirst) {
  // Built before the flag is set: change() reads the revision through profile_inspect, which
  // answers an error while a replay is pending, and at("ok") would then throw.
  const Json e = event(change("gated", "summary", Json::array()));
  // Works whether or not the single row with id 1 exists already.
  exec("INSERT INTO sync_profile (id, projections_stale, updated_at) VALUES (1, 1, 't') "
       "ON CONFLICT(id) DO UPDATE SET projections_stale = 1");
  EXPECT_EQ(commit(e), error_reply("memory/conflict", "Profile projection is awaiting replay"));
  EXPECT_EQ(event_count(), "0");
}

TEST_F(OnboardingHeadless, ARebuildDerivesTheSameProfileMemoriesAndReceipts) {
  const Json first = event(change("welcome", "Likes maps", kOnboardingTwoSeeds));
  ASSERT_TRUE(commit(first).contains("ok"));
  // Its expected revision is the one left by the first commit, so the two submissions form a chain
  // that the rebuild has to follow in order.
  const Json second = event(change("later", "Likes maps and tides", {{{"kind", "fact"}, {"content", "Sails"}}}), "agent");
  ASSERT_TRUE(commit(second).contains("ok"));
  // Kept as text to compare with the same query after the rebuild. The sort by owner makes the two
  // comparable; there is one receipt for "agent" and one for "user".
  const std::string receipts = text(
      "SELECT json_group_array(json_array(owner, submission_id, request_hash, revision, memory_ids_json)) "
      "FROM (SELECT * FROM onboarding_receipts ORDER BY owner)");
  // Includes the created and updated times, so a rebuild that stamped the rows with its own time
  // would show.
  const std::string memories = text(
      "SELECT json_group_array(json_array(id, scope, kind, content, importance, evidence_count, pinned, status, "
      "created_at, updated_at)) FROM (SELECT * FROM memories ORDER BY id)");
  const std::string revision_before = revision();

  ASSERT_TRUE(host.call("rebuild_projections").contains("ok"));
  EXPECT_EQ(text("SELECT json_group_array(json_array(owner, submission_id, request_hash, revision, memory_ids_json)) "
                 "FROM (SELECT * FROM onboarding_receipts ORDER BY owner)"),
            receipts);
  EXPECT_EQ(text("SELECT json_group_array(json_array(id, scope, kind, content, importance, evidence_count, pinned, "
                 "status, created_at, updated_at)) FROM (SELECT * FROM memories ORDER BY id)"),
            memories);
  // All three seeds keep their starting importance; the replay neither reinforces them nor adds a
  // second copy.
  EXPECT_EQ(text("SELECT group_concat(importance, ' ') FROM memories"), "0.7 0.7 0.7");
  // The later summary replaces the earlier one, and the profile names the second event as its
  // source.
  EXPECT_EQ(text("SELECT json_array(summary, updated_event_id) FROM user_profile"),
            Json::array({"Likes maps and tides", second.at("id")}).dump());
  EXPECT_EQ(revision(), revision_before);
  EXPECT_EQ(host.call("verify_projections").at("ok").at("consistent"), true);
}

// An older database whose log holds an onboarding event: migration 38 flags the projections for a
// replay, which derives the receipt, the profile and the memory from the stored event.
TEST(OnboardingLegacySchema, TheReplayAfterTheReceiptsMigrationAppliesTheStoredEvent) {
  TempDir root;
  const std::filesystem::path file = onboarding_database_file(root);
  std::filesystem::create_directories(file.parent_path());
  const std::string payload =
      R"({"submissionId":"old","expectedRevision":"profile2:)" + std::string(64, '0') +
      R"(","summary":"From an older run","seeds":[{"kind":"fact","content":"Reads slowly"}]})";
  {
    // The enclosing block closes this connection before the program below opens the same file.
    auto conn = sql::Connection::open(file.string(), SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE);
    db::apply_connection_pragmas(conn);
    db::register_sql_functions(conn);
    // Stops one step short of migration 38, so that the program applies it itself at start with
    // the event already in the log.
    db::run_schema_migrations(conn, 37, {});
    conn.exec("INSERT INTO sync_profile (id, updated_at) VALUES (1, '2024-01-01T00:00:00.000Z')");
    // Written straight into the log, with a device id that is not the program's. No command
    // derives anything from it, so the rows read later can come only from a replay.
    sql::Statement st = conn.prepare(
        "INSERT INTO domain_events (id, type, hlc_wall_ms, hlc_counter, hlc_device, payload_json, origin, created_at) "
        "VALUES ('onb-old', 'profile.onboarded', 1000, 0, 'old', ?1, 'user', '2024-01-01T00:00:00.000Z')");
    db::execute(st, {payload});
  }
  HeadlessPeer host(root.path());
  // The memory ids are a JSON text inside a column, hence the inner dump(). The created time is
  // the one stored with the event, not the time of the replay.
  const std::string expected =
      Json::array({"user", "old", Json::array({onboarding_seed_memory_id("onb-old", 0)}).dump(), "Reads slowly", 0.7,
                   "2024-01-01T00:00:00.000Z", "onb-old"})
          .dump();
  const auto derived = [&] {
    auto conn = sql::Connection::open(file.string(), SQLITE_OPEN_READWRITE);
    // The program may be writing at the same moment, so a locked file is waited for, up to five
    // seconds.
    conn.exec("PRAGMA busy_timeout = 5000");
    // The three tables are joined without a condition, which gives a single row when each holds
    // one. If any of them is empty there is no row at all and the result is "none".
    sql::Statement st = conn.prepare(
        "SELECT json_array(r.owner, r.submission_id, r.memory_ids_json, m.content, m.importance, m.created_at, "
        "p.updated_event_id) FROM onboarding_receipts r, memories m, user_profile p");
    return db::query_row_optional(st, {}, [](const db::Row& r) { return r.text(0); }).value_or("none");
  };
  // The start-up's recovery catches the flagged projections up beside the first commands (the profile
  // answers "awaiting replay" until it has), then an explicit rebuild derives the same rows again.
  Json inspected = host.call("profile_inspect");
  // Up to 200 waits of 25 ms, about five seconds besides the calls. If the replay has not finished
  // by then, at("ok") below throws and the test fails.
  for (int i = 0; i < 200 && inspected.contains("error"); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(25));
    inspected = host.call("profile_inspect");
  }
  EXPECT_EQ(inspected.at("ok").at("summary"), "From an older run");
  EXPECT_EQ(derived(), expected);
  ASSERT_TRUE(host.call("rebuild_projections").contains("ok"));
  // The rebuild starts from projections that are already filled, so equal rows show that it
  // replaces them and does not add to them.
  EXPECT_EQ(derived(), expected);
}

}  // namespace
}  // namespace qm::commands
