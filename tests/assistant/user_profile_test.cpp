// The user profile's store and projection over a real database: the revision and what it hashes, the
// summary length rule, the partial updates of "profile.updated" and their refusals, the checks of the
// two summary writes, and the legacy summary's move into the log, value by value.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <optional>
#include <span>
#include <string>
#include <vector>

#include "assistant/user_profile.h"
#include "assistant/user_profile_projection.h"
#include "assistant/user_profile_queries.h"
#include "core/sha256.h"
#include "events/event_log.h"
#include "events/projection_state.h"
#include "support/event_test_support.h"

namespace qm::assistant {
namespace {

using events::testing::EventDatabase;
using events::testing::make_event;
using Json = nlohmann::json;
using testing_support::error_of;

// The two refusals of a summary write: this one for a type, payload, aggregate or revision that
// does not fit the operation, the next for an envelope that does not hold, such as a reused id or
// another device.
const CommandError kProfileInvalidOperation = CommandError::memory_invalid_input("Invalid profile operation");
const CommandError kProfileInvalidEnvelope = CommandError::memory_invalid_input("Invalid local decision envelope");

class UserProfileStore : public ::testing::Test {
 protected:
  // A "profile.updated" event of this device, stamped after the one before.
  events::EventRow event(Json payload, std::optional<std::string> origin = "user") {
    // The counter gives both the id and the wall time, so the third event is p3 at 3000 ms, stored
    // as 1970-01-01T00:00:03.000Z. It also advances for events that are refused or add nothing,
    // which the expected ids and stamps below depend on.
    ++n;
    events::EventRow e = make_event("p" + std::to_string(n), {1000 * n, 0, device}, "profile.updated");
    e.payload = std::move(payload);
    e.origin = std::move(origin);
    return e;
  }
  events::CommitReport apply(Json payload) {
    const events::EventRow e = event(std::move(payload));
    // The report is {appended, applied}: {1, 1} when the projection wrote the profile, {1, 0} when
    // the event reached the log alone.
    return events::commit_events_tx(db.conn, std::span(&e, 1));
  }
  std::string row() {
    // json_array shows a NULL column as null and a text column in quotes, so the two cannot be
    // confused; traits_json appears as a quoted string with its own quotes escaped.
    return db.text("SELECT json_array(display_name, summary, traits_json, created_at, updated_at, updated_event_id) "
                   "FROM user_profile");
  }
  void store_legacy(std::string_view value_json) {
    sql::Statement st = db.conn.prepare(
        "INSERT INTO app_kv (key, value_json, updated_at) VALUES ('quire-mark-agent-profile', ?1, 't')");
    db::execute(st, {value_json});
  }

  EventDatabase db;
  // Members are initialized in declaration order, so db has to stand before device, whose
  // initializer asks it for the id.
  std::string device = db.device_id();
  std::int64_t n = 0;
};

TEST(ProfileRevision, HashesTheSummaryAndTheWritingEventAsEscapedJson) {
  const struct {
    std::optional<std::string> summary, event_id;
    std::string hashed;
  } cases[] = {
      {std::nullopt, std::nullopt, "[null,null]"},       // no row
      {std::nullopt, "e1", R"([null,"e1"])"},             // a row without a summary is not a missing row
      {"say \"hi\" \\ now", "e1", R"(["say \"hi\" \\ now","e1"])"},
      {"a\nb\tc\b\f\r\x01\x1f", "e1", R"(["a\nb\tc\b\f\r\u0001\u001f","e1"])"},
      {"a/b \xC3\xA9 \x7f", "e/2", "[\"a/b \xC3\xA9 \x7f\",\"e/2\"]"},  // solidus, non-ASCII and DEL unescaped
  };
  for (const auto& c : cases) EXPECT_EQ(profile_revision(c.summary, c.event_id), "profile2:" + sha256_hex(c.hashed)) << c.hashed;
  // Written out in full, this value holds even if the helper that computes the expectations above
  // changes.
  EXPECT_EQ(profile_revision(std::nullopt, std::nullopt),
            "profile2:95cb9b4f84ceff132cc7a875d8c192bf4997016a939ee64141c1fd628c0e8738");
}

TEST_F(UserProfileStore, TheRevisionFollowsTheLatestEventEvenForAnEqualSummary) {
  ASSERT_EQ(apply({{"summary", "x"}}), (events::CommitReport{1, 1}));
  EXPECT_EQ(read_profile_revision(db.conn), (ProfileSnapshot{"x", profile_revision("x", "p1")}));
  ASSERT_EQ(apply({{"summary", "x"}}), (events::CommitReport{1, 1}));
  EXPECT_EQ(read_profile_revision(db.conn), (ProfileSnapshot{"x", profile_revision("x", "p2")}));
  // Traits are not part of the hashed text, but the event id is: a change of traits alone moves
  // the row to p3 and with it the revision.
  ASSERT_EQ(apply({{"traits", {{"t", 1}}}}), (events::CommitReport{1, 1}));
  EXPECT_EQ(read_profile_revision(db.conn).revision, profile_revision("x", "p3"));
}

TEST(ProfileSummaryLength, CountsUtf16UnitsNotBytesOrCharacters) {
  auto repeat = [](std::string_view s, int count) {
    std::string out;
    for (int i = 0; i < count; ++i) out += s;
    return out;
  };
  // The limit is 16,000 units. A character outside the basic plane takes four bytes in UTF-8 and
  // two units in UTF-16, so 8,000 of them just fit and 8,001 do not.
  const struct {
    std::string text;
    bool too_long;
  } cases[] = {
      {std::string(16000, 'a'), false},
      {std::string(16001, 'a'), true},
      {repeat("\xC3\xA9", 16000), false},          // 32,000 bytes, 16,000 units
      {repeat("\xF0\x9F\x98\x80", 8000), false},   // 8,000 characters, 16,000 units
      {repeat("\xF0\x9F\x98\x80", 8001), true},    // 8,001 characters, 16,002 units
      {repeat("\xE2\x82\xAC", 16001), true},       // three bytes, one unit each
  };
  for (const auto& c : cases) EXPECT_EQ(profile_summary_too_long(c.text), c.too_long) << c.text.size();
}

TEST_F(UserProfileStore, APartialUpdateWritesOnlyWhatItNames) {
  // A payload that names no known member is logged but does not create the row, and the revision
  // stays that of a profile without one.
  EXPECT_EQ(apply(Json::object()), (events::CommitReport{1, 0}));
  EXPECT_EQ(apply({{"other", 1}}), (events::CommitReport{1, 0}));
  EXPECT_EQ(db.count("SELECT count(*) FROM user_profile"), 0);
  EXPECT_EQ(read_profile_revision(db.conn).revision, profile_revision(std::nullopt, std::nullopt));

  // Naming a member is enough to create the row, even with null. The two events above used up p1
  // and p2, so the row carries p3 and the stamp of the third second.
  ASSERT_EQ(apply({{"displayName", nullptr}}), (events::CommitReport{1, 1}));
  EXPECT_EQ(row(), R"([null,null,"{}","1970-01-01T00:00:03.000Z","1970-01-01T00:00:03.000Z","p3"])");
  ASSERT_EQ(apply({{"displayName", "Ann"}, {"traits", {{"tone", "warm"}}}}), (events::CommitReport{1, 1}));
  ASSERT_EQ(apply({{"summary", "Reads at night"}}), (events::CommitReport{1, 1}));
  EXPECT_EQ(row(),
            R"(["Ann","Reads at night","{\"tone\":\"warm\"}","1970-01-01T00:00:03.000Z","1970-01-01T00:00:05.000Z","p5"])");
  // Null clears a named column, while traits, which the payload does not name, and created_at keep
  // their values.
  ASSERT_EQ(apply({{"summary", nullptr}, {"displayName", nullptr}}), (events::CommitReport{1, 1}));
  EXPECT_EQ(row(), R"([null,null,"{\"tone\":\"warm\"}","1970-01-01T00:00:03.000Z","1970-01-01T00:00:06.000Z","p6"])");
}

TEST_F(UserProfileStore, StoredTraitsAreRewrittenInCompactSortedForm) {
  ASSERT_EQ(apply({{"summary", "x"}}), (events::CommitReport{1, 1}));
  // The text is written directly, with spaces and unsorted members. An event that names the
  // summary alone still has the traits parsed and written again, which sorts a before z and c
  // before d and turns the escape into the character's two bytes.
  db.conn.exec(R"(UPDATE user_profile SET traits_json = '{ "z": 1, "a": {"d": [1, 2.5], "c": "\u00e9"} }')");
  ASSERT_EQ(apply({{"summary", "y"}}), (events::CommitReport{1, 1}));
  EXPECT_EQ(db.text("SELECT traits_json FROM user_profile"), "{\"a\":{\"c\":\"\xC3\xA9\",\"d\":[1,2.5]},\"z\":1}");
}

TEST_F(UserProfileStore, RefusedPayloadsStoreNoEvent) {
  // The last case has two wrong members and pins the order of the checks: displayName is reported
  // before summary.
  const struct {
    Json payload;
    CommandError error;
  } cases[] = {
      {Json::array({1}), CommandError::memory_invalid_input("Invalid profile payload")},
      {"text", CommandError::memory_invalid_input("Invalid profile payload")},
      {{{"traits", nullptr}}, CommandError::memory_invalid_input("Profile traits must be an object")},
      {{{"traits", {1}}}, CommandError::memory_invalid_input("Profile traits must be an object")},
      {{{"summary", 5}}, CommandError::memory_invalid_input("Invalid profile summary")},
      {{{"displayName", true}}, CommandError::memory_invalid_input("Invalid profile displayName")},
      {{{"displayName", 5}, {"summary", 5}}, CommandError::memory_invalid_input("Invalid profile displayName")},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(error_of([&] { apply(c.payload); }), c.error) << c.payload.dump();
  }
  EXPECT_EQ(db.count("SELECT count(*) FROM domain_events"), 0);
  EXPECT_EQ(db.count("SELECT count(*) FROM user_profile"), 0);
}

TEST_F(UserProfileStore, StoredTraitsThatAreNoObjectFailEveryWritingEvent) {
  ASSERT_EQ(apply({{"summary", "x"}}), (events::CommitReport{1, 1}));
  // An event that changes the profile reads the stored traits first, so traits that cannot be
  // parsed to an object stop it with an internal error. One that changes nothing is logged as
  // usual, and the summary stays x throughout.
  for (const char* stored : {"[1]", "not json", "7"}) {
    sql::Statement st = db.conn.prepare("UPDATE user_profile SET traits_json = ?1");
    db::execute(st, {stored});
    EXPECT_EQ(error_of([&] { apply({{"summary", "y"}}); }).code, "internal") << stored;
    EXPECT_EQ(apply({{"other", 1}}), (events::CommitReport{1, 0})) << stored;  // never read
  }
  EXPECT_EQ(db.text("SELECT summary FROM user_profile"), "x");
}

TEST_F(UserProfileStore, ASummaryWriteIsCheckedBeforeTheDatabaseIsTouched) {
  // The right revision for an empty database, so each case fails for the one thing it changes. It
  // has 73 characters, nine of prefix and 64 hex digits, which is why 72 and 74 are the lengths
  // tried.
  const std::string fresh = profile_revision(std::nullopt, std::nullopt);
  auto with = [&](auto change) {
    events::EventRow e = event({{"summary", "x"}});
    change(e);
    return e;
  };
  const struct {
    const char* rule;
    events::EventRow event;
    std::string revision;
    CommandError error;
  } cases[] = {
      {"origin absent", with([](auto& e) { e.origin.reset(); }), fresh, kProfileInvalidEnvelope},
      {"another type", with([](auto& e) { e.type = "profile.onboarded"; }), fresh, kProfileInvalidOperation},
      {"an aggregate id", with([](auto& e) { e.aggregate_id = "local"; }), fresh, kProfileInvalidOperation},
      {"an aggregate type", with([](auto& e) { e.aggregate_type = "profile"; }), fresh, kProfileInvalidOperation},
      {"a second member", with([](auto& e) { e.payload["other"] = 1; }), fresh, kProfileInvalidOperation},
      {"a null summary", with([](auto& e) { e.payload["summary"] = nullptr; }), fresh, kProfileInvalidOperation},
      {"a number summary", with([](auto& e) { e.payload["summary"] = 5; }), fresh, kProfileInvalidOperation},
      {"no summary", with([](auto& e) { e.payload = Json::object(); }), fresh, kProfileInvalidOperation},
      {"72 characters", event({{"summary", "x"}}), fresh.substr(0, 72), kProfileInvalidOperation},
      {"74 characters", event({{"summary", "x"}}), fresh + "0", kProfileInvalidOperation},
      {"another family", event({{"summary", "x"}}), "profile1:" + fresh.substr(9), kProfileInvalidOperation},
      {"another device", with([](auto& e) { e.hlc.device_id = "elsewhere"; }), fresh, kProfileInvalidEnvelope},
  };
  for (const auto& c : cases) {
    // Both operations share these checks and must give the same error.
    for (auto operation : {ProfileOperation::commit, ProfileOperation::restore}) {
      EXPECT_EQ(error_of([&] { commit_profile_operation(db.conn, c.event, c.revision, operation); }), c.error) << c.rule;
    }
  }
  EXPECT_EQ(db.count("SELECT count(*) FROM domain_events"), 0);
}

TEST_F(UserProfileStore, AReusedIdIsRefusedEvenWhenTheSummaryWouldNotChange) {
  const events::EventRow first = event({{"summary", "x"}});
  const ProfileWriteResult written =
      commit_profile_operation(db.conn, first, profile_revision(std::nullopt, std::nullopt), ProfileOperation::commit);
  EXPECT_EQ(written, (ProfileWriteResult{true, profile_revision("x", first.id)}));
  events::EventRow again = event({{"summary", "x"}});
  // The id is checked before the summary is compared: the same summary under a used id is refused,
  // while under a new id it returns false with the old revision and appends nothing.
  again.id = first.id;
  EXPECT_EQ(error_of([&] { commit_profile_operation(db.conn, again, written.revision, ProfileOperation::commit); }),
            kProfileInvalidEnvelope);
  EXPECT_EQ(commit_profile_operation(db.conn, event({{"summary", "x"}}), written.revision, ProfileOperation::restore),
            (ProfileWriteResult{false, written.revision}));
  EXPECT_EQ(db.count("SELECT count(*) FROM domain_events"), 1);
}

TEST_F(UserProfileStore, InitializeTakesAStringsTextAndAnyOtherValueVerbatim) {
  // A JSON string gives its decoded text. A null gives no summary, and the other values, even text
  // that does not parse, become the summary exactly as stored, spacing included.
  const struct {
    const char* value_json;
    std::optional<std::string> summary;  // absent: nothing is appended
  } cases[] = {
      {R"("Caf\u00e9 reader")", "Caf\xC3\xA9 reader"},
      {R"("")", ""},
      {"null", std::nullopt},
      {"42", "42"},
      {"true", "true"},
      {R"([1, "a"])", R"([1, "a"])"},
      {R"({"s": "x"})", R"({"s": "x"})"},
      {"not json", "not json"},
      {R"("open)", R"("open)"},
  };
  for (const auto& c : cases) {
    // Each case gets its own database, because a successful move deletes the legacy entry and
    // fills the profile the next case would start from.
    EventDatabase fresh;
    const events::EventRow e = [&] {
      events::EventRow r = make_event("init", {1000, 0, fresh.device_id()}, "profile.updated");
      r.origin = "system";
      return r;
    }();
    sql::Statement st = fresh.conn.prepare(
        "INSERT INTO app_kv (key, value_json, updated_at) VALUES ('quire-mark-agent-profile', ?1, 't')");
    db::execute(st, {c.value_json});
    const ProfileInitializeResult result = initialize_profile(fresh.conn, e);
    // With a summary the revision names the init event; for null nothing is appended and the
    // revision is that of a profile without a row. The legacy entry is gone either way.
    EXPECT_EQ(result, (ProfileInitializeResult{c.summary.has_value(),
                                               {c.summary, profile_revision(c.summary, c.summary ? std::optional<std::string>("init") : std::nullopt)}}))
        << c.value_json;
    EXPECT_EQ(fresh.count("SELECT count(*) FROM app_kv WHERE key = 'quire-mark-agent-profile'"), 0) << c.value_json;
    EXPECT_EQ(fresh.count("SELECT count(*) FROM domain_events"), c.summary ? 1 : 0) << c.value_json;
  }
}

TEST_F(UserProfileStore, InitializeRefusesOtherEventsAndStaleProjections) {
  store_legacy(R"("old")");
  auto with = [&](auto change) {
    // The base event has the form that initialize_profile accepts: origin system and an empty
    // object as payload. Each case changes one part of it.
    events::EventRow e = event(Json::object(), "system");
    change(e);
    return e;
  };
  const struct {
    const char* rule;
    events::EventRow event;
    CommandError error;
  } cases[] = {
      {"origin user", with([](auto& e) { e.origin = "user"; }), kProfileInvalidOperation},
      {"a payload member", with([](auto& e) { e.payload = {{"summary", "x"}}; }), kProfileInvalidOperation},
      {"a payload that is no object", with([](auto& e) { e.payload = nullptr; }), kProfileInvalidOperation},
      {"an aggregate id", with([](auto& e) { e.aggregate_id = "local"; }), kProfileInvalidOperation},
      {"another type", with([](auto& e) { e.type = "profile.onboarded"; }), kProfileInvalidOperation},
      {"a bad envelope", with([](auto& e) { e.id = " "; }), kProfileInvalidEnvelope},
      {"another device", with([](auto& e) { e.hlc.device_id = "elsewhere"; }), kProfileInvalidEnvelope},
  };
  for (const auto& c : cases) EXPECT_EQ(error_of([&] { initialize_profile(db.conn, c.event); }), c.error) << c.rule;
  events::set_projections_stale(db.conn, true);
  EXPECT_EQ(error_of([&] { initialize_profile(db.conn, event(Json::object(), "system")); }),
            CommandError::memory_conflict("Profile projection is awaiting replay"));
  // The refusals leave the legacy entry in place, so the summary is still there for a later
  // attempt.
  EXPECT_EQ(db.count("SELECT count(*) FROM app_kv WHERE key = 'quire-mark-agent-profile'"), 1);
  EXPECT_EQ(db.count("SELECT count(*) FROM domain_events"), 0);
}

TEST_F(UserProfileStore, TheProfileQueriesAndTheirDefaults) {
  EXPECT_EQ(query_profile_traits_json(db.conn), "{}");
  const UserProfileRow empty = query_user_profile_row(db.conn);
  EXPECT_EQ(empty.display_name, std::nullopt);
  EXPECT_EQ(empty.summary, std::nullopt);
  EXPECT_EQ(empty.traits_json, "{}");
  EXPECT_EQ(read_legacy_profile_value(db.conn), std::nullopt);
  store_legacy("null");
  // The raw text is returned, so a stored null is the string null and differs from nullopt, which
  // means no entry.
  EXPECT_EQ(read_legacy_profile_value(db.conn), "null");

  const struct {
    const char* type;
    Json payload;
    bool counts;
  } events_cases[] = {
      {"profile.updated", {{"displayName", "a"}}, false},
      {"memory.promoted", {{"summary", "x"}}, false},
      {"profile.updated", {{"summary", nullptr}}, true},  // json_type of a JSON null is 'null'
      {"profile.onboarded", {{"summary", "x"}}, true},
  };
  // The log is not cleared between cases, so once an event has counted the answer stays true. That
  // is why the two that do not count come first.
  bool expected = false;
  for (const auto& c : events_cases) {
    const events::EventRow e = [&] {
      events::EventRow r = event(c.payload);
      r.type = c.type;
      return r;
    }();
    events::append_events_tx(db.conn, std::span(&e, 1));
    expected = expected || c.counts;
    EXPECT_EQ(query_profile_event_exists(db.conn), expected) << c.type << " " << c.payload.dump();
  }
  ASSERT_EQ(apply({{"displayName", "Ann"}, {"traits", {{"b", 1}}}}), (events::CommitReport{1, 1}));
  EXPECT_EQ(query_profile_traits_json(db.conn), R"({"b":1})");
  EXPECT_EQ(query_user_profile_row(db.conn).display_name, "Ann");
}

}  // namespace
}  // namespace qm::assistant
