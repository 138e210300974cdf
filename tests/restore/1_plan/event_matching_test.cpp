/*
 * Checks how stored events are read into envelopes with a digest, and how the events of a source
 * log are matched with a target log by id and by stamp, which is wall time, counter and device
 * together. StoredEvent rows go into in-memory logs, from which envelope_of and digest_of read one
 * back. Plan holds both logs and the database where record_event_matches writes its rows for
 * query_event_match_page to read. The matching tests compute their expected digests with
 * digest_of, so they lean on the envelope tests, one of which pins a digest as a literal.
 */
#include "restore/1_plan/event_matching.h"

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <nlohmann/json.hpp>

#include <optional>
#include <string>
#include <vector>

#include "db/query.h"
#include "json/value.h"
#include "support/test_support.h"

namespace qm::restore {
namespace {

using testing_support::error_of;

// The one error for a row that breaks an envelope rule, whether it is met while reading a single
// event or in the middle of a matching.
const CommandError kInvalidEnvelope("db/error", "event identity planning encountered an invalid stored envelope");

// For callers that need no cancelling; CheckpointStopsTheMatching passes one that throws.
const auto no_checkpoint = [] {};

// The stored columns of one event, as the log keeps them; a value that breaks a rule is stored as given.
struct StoredEvent {
  // The columns are sql::Value rather than plain strings and integers, so that a test can store
  // NULL, a blob, or text where a number belongs.
  sql::Value id = std::string("e1");
  sql::Value type = std::string("book.opened");
  sql::Value schema_version = std::int64_t{1};
  sql::Value wall_ms = std::int64_t{1700000000000};
  sql::Value counter = std::int64_t{0};
  sql::Value device = std::string("dev-a");
  sql::Value aggregate_type = std::string("book");
  sql::Value aggregate_id = std::string("b1");
  sql::Value payload = std::string(R"({"bookId":"b1","n":100})");
  sql::Value actor = std::string("local");
  sql::Value origin = std::string("user");
  // The same moment as wall_ms: 1,700,000,000 seconds after the epoch.
  sql::Value created_at = std::string("2023-11-14T22:13:20.000Z");
};

// A log without the live table's constraints, so that damaged rows can be stored as a foreign file might
// hold them.
sql::Connection event_log() {
  auto conn = sql::Connection::open(":memory:", SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE);
  // The columns have no declared types, so SQLite converts nothing on the way in. With an INTEGER
  // column the text "0" would be stored as a number, and the conversion error could not be tested.
  // Without a primary key, two rows may also share an id.
  conn.exec(
      "CREATE TABLE domain_events(id, type, schema_version, hlc_wall_ms, hlc_counter, hlc_device, aggregate_type, "
      "aggregate_id, payload_json, actor_id, origin, created_at)");
  return conn;
}

void store(sql::Connection& conn, const StoredEvent& e) {
  // The INSERT names no columns, so the array below must keep the order of the CREATE TABLE above.
  // A new column needs a change in both, and in the count of the loop.
  auto st = conn.prepare("INSERT INTO domain_events VALUES (?1,?2,?3,?4,?5,?6,?7,?8,?9,?10,?11,?12)");
  const sql::Value* values[] = {&e.id,      &e.type,           &e.schema_version, &e.wall_ms,
                                &e.counter, &e.device,         &e.aggregate_type, &e.aggregate_id,
                                &e.payload, &e.actor,          &e.origin,         &e.created_at};
  for (int i = 0; i < 12; ++i) st.bind(i + 1, *values[i]);
  st.run();
}

// Sends the event through a log of its own and reads it back as the planning does. An error from
// the reading passes on to the caller, which the tests of damaged columns rely on.
EventEnvelope envelope_of(const StoredEvent& e) {
  auto conn = event_log();
  store(conn, e);
  auto st = conn.prepare("SELECT " + std::string(kEventEnvelopeColumns) + " FROM domain_events");
  EXPECT_TRUE(st.step());
  return read_event_envelope(st, no_checkpoint);
}

std::string digest_of(const StoredEvent& e) { return envelope_of(e).digest; }

// The literal digest fixes the canonical form itself. Comparing two computed digests would not
// notice a change that alters both in the same way.
TEST(EventEnvelope, GoldenDigestIgnoresMemberOrder) {
  StoredEvent e;
  const EventEnvelope envelope = envelope_of(e);
  EXPECT_EQ(envelope.digest, "978f587a5f6d3d8c47a18718f2dd60f7e9b9179e7747c1abd7c66c81fdb36b9c");
  EXPECT_EQ(envelope.id, "e1");
  EXPECT_EQ(envelope.hlc_device, "dev-a");
  EXPECT_EQ(envelope.hlc_wall_ms, 1700000000000);
  EXPECT_EQ(envelope.hlc_counter, 0);
  // The members are swapped and spaces added, while the values stay the same.
  e.payload = std::string(R"({ "n" : 100, "bookId" : "b1" })");
  EXPECT_EQ(digest_of(e), envelope.digest);
  // A number spelled otherwise is the same number.
  e.payload = std::string(R"({"n":1e2,"bookId":"b1"})");
  EXPECT_EQ(digest_of(e), envelope.digest);
}

TEST(EventEnvelope, CanonicalNumbers) {
  // The canonical form is an integer without trailing zeros and a power of ten. For 120.50 the
  // digits are 12050 with exponent -2; dropping the zero gives 1205 and -1. Zero is 0e0 whatever
  // its sign or spelling. The integer 2^64 becomes a double whose shortest form is
  // 1.8446744073709552e19, that is 18446744073709552e3.
  const std::pair<const char*, const char*> cases[] = {
      {"100", "1e2"},   {"1.5", "15e-1"}, {"0.001", "1e-3"}, {"-2", "-2e0"}, {"1e21", "1e21"},
      {"0", "0e0"},     {"-0.0", "0e0"},  {"1", "1e0"},      {"1.0", "1e0"}, {"10e-1", "1e0"},
      {"-0", "0e0"},    {"120.50", "1205e-1"},
      // Beyond the signed range an integer is still held exactly (unsigned); beyond that it is a double.
      {"18446744073709551615", "18446744073709551615e0"},
      {"-9223372036854775808", "-9223372036854775808e0"},
      {"18446744073709551616", "18446744073709552e3"},
      {"5e-324", "5e-324"},
  };
  for (const auto& [text, canonical] : cases) {
    EXPECT_EQ(canonical_json_number(json::parse_json(text)), canonical) << text;
  }
  // The text form on its own: exponents are read strictly and may not overflow.
  EXPECT_EQ(canonical_json_number_text("0.000e+5"), "0e0");
  EXPECT_EQ(canonical_json_number_text("12E-2"), "12e-2");
  // The lowest exponent that fits 64 signed bits is accepted as long as the digits need no shift.
  EXPECT_EQ(canonical_json_number_text("1e-9223372036854775808"), "1e-9223372036854775808");
  // The last two exponents fit when read but overflow when adjusted: 1.5 moves its point and needs
  // one less than the minimum, and 10 drops its zero and needs one more than the maximum.
  for (const char* bad : {"1e", "1e+", "1e-", "1ex", "1e9223372036854775808", "1.5e-9223372036854775808",
                          "10e9223372036854775807"}) {
    EXPECT_EQ(error_of([&] { canonical_json_number_text(bad); }), kInvalidEnvelope) << bad;
  }
}

TEST(EventEnvelope, DigestSeparatesWhatTheValuesSeparate) {
  StoredEvent base;
  struct Case {
    const char* rule;
    StoredEvent changed;
  };
  std::vector<Case> cases;
  // Edits a fresh copy of the base event, so that each case differs from it in one column only.
  auto with = [&](const char* rule, auto edit) {
    StoredEvent e = base;
    edit(e);
    cases.push_back({rule, e});
  };
  with("NULL aggregate type against the empty text", [](StoredEvent& e) { e.aggregate_type = std::string(); });
  with("another number", [](StoredEvent& e) { e.payload = std::string(R"({"bookId":"b1","n":100.5})"); });
  with("a string against a number", [](StoredEvent& e) { e.payload = std::string(R"({"bookId":"b1","n":"100"})"); });
  with("null against false", [](StoredEvent& e) { e.payload = std::string(R"({"bookId":"b1","n":null})"); });
  with("nested order", [](StoredEvent& e) { e.payload = std::string(R"({"bookId":"b1","n":[1,2]})"); });
  with("counter", [](StoredEvent& e) { e.counter = std::int64_t{1}; });

  // NULL and the empty text both enter the list of digests, so they must differ from each other
  // and not only from the base.
  StoredEvent null_aggregate = base;
  null_aggregate.aggregate_type = std::monostate{};
  std::vector<std::string> digests = {digest_of(base), digest_of(null_aggregate)};
  for (const Case& c : cases) digests.push_back(digest_of(c.changed));
  // Array order carries meaning, unlike member order: [2,1] has to differ from the [1,2] of the
  // "nested order" case.
  StoredEvent reversed = base;
  reversed.payload = std::string(R"({"bookId":"b1","n":[2,1]})");
  digests.push_back(digest_of(reversed));
  // std::unique compares neighbours only, so equal digests must first be sorted next to each
  // other. It returns the end just when no two are equal.
  std::sort(digests.begin(), digests.end());
  EXPECT_EQ(std::unique(digests.begin(), digests.end()), digests.end());

  // The list above holds null but not false, so these two are compared directly.
  StoredEvent falsy = base;
  falsy.payload = std::string(R"({"bookId":"b1","n":false})");
  StoredEvent nully = base;
  nully.payload = std::string(R"({"bookId":"b1","n":null})");
  EXPECT_NE(digest_of(falsy), digest_of(nully));
}

// 2^53 - 1 is the largest integer up to which a double holds each whole number exactly, and 1e400
// is beyond the range of a double. A type of spaces, a tab and a no-break space counts as blank,
// while an aggregate id may be blank.
TEST(EventEnvelope, LimitsOfTheStoredColumns) {
  struct Case {
    const char* rule;
    void (*edit)(StoredEvent&);
    bool accepted;
  } cases[] = {
      {"id of 4096 bytes", [](StoredEvent& e) { e.id = std::string(4096, 'i'); }, true},
      {"id of 4097 bytes", [](StoredEvent& e) { e.id = std::string(4097, 'i'); }, false},
      {"schema version 0", [](StoredEvent& e) { e.schema_version = std::int64_t{0}; }, false},
      {"schema version 2^53 - 1", [](StoredEvent& e) { e.schema_version = std::int64_t{9007199254740991}; }, true},
      {"schema version 2^53", [](StoredEvent& e) { e.schema_version = std::int64_t{9007199254740992}; }, false},
      {"negative wall time", [](StoredEvent& e) { e.wall_ms = std::int64_t{-1}; }, false},
      {"payload {}", [](StoredEvent& e) { e.payload = std::string("{}"); }, true},
      {"payload []", [](StoredEvent& e) { e.payload = std::string("[]"); }, false},
      {"payload null", [](StoredEvent& e) { e.payload = std::string("null"); }, false},
      {"payload not JSON", [](StoredEvent& e) { e.payload = std::string("{"); }, false},
      {"payload number out of range", [](StoredEvent& e) { e.payload = std::string(R"({"n":1e400})"); }, false},
      {"blank type", [](StoredEvent& e) { e.type = std::string(" \t\u00a0"); }, false},
      {"blank aggregate id", [](StoredEvent& e) { e.aggregate_id = std::string(" "); }, true},
      {"zero byte in the origin", [](StoredEvent& e) { e.origin = std::string("us\0er", 5); }, false},
      {"device not UTF-8", [](StoredEvent& e) { e.device = std::string("dev\xff"); }, false},
      {"actor stored as a blob", [](StoredEvent& e) { e.actor = std::vector<std::uint8_t>{'l'}; }, false},
  };
  for (const Case& c : cases) {
    // The defaults form a valid event, so a refusal comes from the one edited column.
    StoredEvent e;
    c.edit(e);
    if (c.accepted) {
      // An accepted event gives 64 characters of digest; its value does not matter here.
      EXPECT_EQ(digest_of(e).size(), 64u) << c.rule;
    } else {
      EXPECT_EQ(error_of([&] { digest_of(e); }), kInvalidEnvelope) << c.rule;
    }
  }
  // An integer column stored as text fails with the frame's conversion error.
  StoredEvent text_counter;
  // The index in the message counts from zero, so 4 is the fifth column. A text column holding a
  // blob gives kInvalidEnvelope instead, as the actor case above shows.
  text_counter.counter = std::string("0");
  EXPECT_EQ(error_of([&] { digest_of(text_counter); }),
            CommandError("db/error", "Invalid column type Text at index: 4, name: hlc_counter"));
}

// ---- matching ---------------------------------------------------------------------------------------

struct Plan {
  // Each opening of :memory: makes a database of its own, so the three share no tables.
  sql::Connection source = event_log();
  sql::Connection target = event_log();
  sql::Connection plan = sql::Connection::open(":memory:", SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE);
  Plan() {
    // The matching writes into this table and does not get it made elsewhere in these tests. The
    // CHECK admits the five kinds, 0 to 4.
    plan.exec(
        "CREATE TABLE event_matches(source_id TEXT PRIMARY KEY, kind INTEGER NOT NULL CHECK(kind BETWEEN 0 AND 4), "
        "source_digest TEXT NOT NULL, id_target_digest TEXT, clock_target_id TEXT, clock_target_digest TEXT)");
  }
  EventMatchCounts run() { return record_event_matches(source, target, plan, no_checkpoint); }
  // An empty start id and a limit of 1000 bring all rows of these small plans in a single page.
  std::vector<EventMatchEntry> entries() { return query_event_match_page(plan, "", 1000); }
};

// Wall time and device keep their defaults, so two events made here share a stamp exactly when
// their counters are equal. The tests steer stamp conflicts through the counter alone.
StoredEvent event(std::string id, std::int64_t counter, std::string payload = R"({"n":1})") {
  StoredEvent e;
  e.id = std::move(id);
  e.counter = counter;
  e.payload = std::move(payload);
  return e;
}

TEST(EventMatching, KindsOfOneTable) {
  // The result must be the same with and without an index on the stamp, since a lookup may not
  // depend on the target having one.
  for (const bool unique_stamps : {false, true}) {
  Plan p;
  // The live log keeps stamps unique; a foreign file may not.
  if (unique_stamps) p.target.exec("CREATE UNIQUE INDEX stamps ON domain_events(hlc_wall_ms,hlc_counter,hlc_device)");
  // a: new id and free stamp; b: in the target as it is; c: same id and stamp, other payload; d: another
  // id holds its stamp; e: its id holds another payload and another event its stamp.
  store(p.source, event("a", 1));
  store(p.source, event("b", 2));
  store(p.target, event("b", 2));
  store(p.source, event("c", 3));
  store(p.target, event("c", 3, R"({"n":2})"));
  store(p.source, event("d", 4));
  store(p.target, event("x", 4));
  store(p.source, event("e", 5));
  // The target's e has counter 6, so its own stamp is out of the way and y alone holds the stamp
  // of the source's e.
  store(p.target, event("e", 6, R"({"n":2})"));
  store(p.target, event("y", 5));

  const std::string a = digest_of(event("a", 1)), b = digest_of(event("b", 2)), c = digest_of(event("c", 3)),
                    c_target = digest_of(event("c", 3, R"({"n":2})")), d = digest_of(event("d", 4)),
                    x = digest_of(event("x", 4)), e = digest_of(event("e", 5)),
                    e_target = digest_of(event("e", 6, R"({"n":2})")), y = digest_of(event("y", 5));
  // One new, one existing and three conflicts. Two of these are by id (c and e) and two by stamp
  // (d and e), so e is counted under both and the last two numbers add up to more than three.
  EXPECT_EQ(p.run(), (EventMatchCounts{1, 1, 3, 2, 2}));
  // The stamp lookup is recorded even when it finds the event's own id: b and c name themselves as
  // holders of their stamps. For c this is no clock conflict, because the holder is the same
  // event.
  const std::vector<EventMatchEntry> expected = {
      {"a", EventMatchKind::New, a, std::nullopt, std::nullopt, std::nullopt},
      {"b", EventMatchKind::Existing, b, b, "b", b},
      {"c", EventMatchKind::IdConflict, c, c_target, "c", c_target},
      {"d", EventMatchKind::ClockConflict, d, std::nullopt, "x", x},
      {"e", EventMatchKind::IdAndClockConflict, e, e_target, "y", y},
  };
  EXPECT_EQ(p.entries(), expected) << unique_stamps;
  }
}

TEST(EventMatching, AnotherSpellingOfTheSameEnvelopeIsExisting) {
  Plan p;
  store(p.source, event("s", 1, R"({"a":1,"b":2})"));
  // The members are swapped and 1 is written as 1.0e0; both spellings reduce to 1e0, so the
  // digests agree.
  store(p.target, event("s", 1, R"({"b":2,"a":1.0e0})"));
  EXPECT_EQ(p.run(), (EventMatchCounts{0, 1, 0, 0, 0}));
  EXPECT_EQ(p.entries()[0].clock_target_id, "s");
  EXPECT_EQ(p.entries()[0].id_target_digest, p.entries()[0].source_digest);
}

TEST(EventMatching, InvalidStoredEnvelopesStopThePlanning) {
  struct Case {
    const char* rule;
    void (*fill)(Plan&);
  } cases[] = {
      {"source id of 4097 bytes", [](Plan& p) { store(p.source, event(std::string(4097, 'a'), 1)); }},
      {"source payload []", [](Plan& p) { store(p.source, event("a", 1, "[]")); }},
      {"target payload null under the same id",
       [](Plan& p) {
         // The counters differ, so only the id leads to the damaged target row. Rows of the target
         // are validated just like those of the source.
         store(p.source, event("a", 1));
         store(p.target, event("a", 2, "null"));
       }},
      {"a second row from the id lookup",
       [](Plan& p) {
         // Two target rows share the id but not the stamp. The matching refuses such a log rather
         // than pick one of them.
         store(p.source, event("a", 1));
         store(p.target, event("a", 1));
         store(p.target, event("a", 2));
       }},
      {"a second row from the stamp lookup",
       [](Plan& p) {
         // The same for stamps: x and y both hold counter 1, and neither has the id that is looked
         // up.
         store(p.source, event("a", 1));
         store(p.target, event("x", 1));
         store(p.target, event("y", 1));
       }},
  };
  for (const Case& c : cases) {
    Plan p;
    // A valid event comes before the bad one both in storage and in id order, and its counter 9
    // meets no other. The empty plan at the end thus shows that good rows are not left behind
    // either.
    store(p.source, event("0-first", 9));
    c.fill(p);
    EXPECT_EQ(error_of([&] { p.run(); }), kInvalidEnvelope) << c.rule;
    // The plan's rows went with the failed matching.
    EXPECT_TRUE(p.entries().empty()) << c.rule;
  }
}

TEST(EventMatching, CheckpointStopsTheMatching) {
  Plan p;
  for (int i = 0; i < 5; ++i) store(p.source, event("e" + std::to_string(i), i));
  int calls = 0;
  auto checkpoint = [&] {
    // Throws on one call only, so the count of 20 below also shows that the checkpoint is not
    // called again after it has thrown. Five events reach 20 calls, so it runs more often than
    // once an event.
    if (++calls == 20) throw CommandError::backup_cancelled("Backup task cancelled");
  };
  EXPECT_EQ(error_of([&] { record_event_matches(p.source, p.target, p.plan, checkpoint); }),
            CommandError("backup/cancelled", "Backup task cancelled"));
  EXPECT_EQ(calls, 20);
}

TEST(EventMatching, PagesAndStoredKinds) {
  auto plan = sql::Connection::open(":memory:", SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE);
  // This table has no CHECK on the kind, so that the test can later store kinds outside the enum.
  // The rows go in out of order to show that pages are sorted by id.
  plan.exec(
      "CREATE TABLE event_matches(source_id TEXT PRIMARY KEY, kind INTEGER NOT NULL, source_digest TEXT NOT NULL, "
      "id_target_digest TEXT, clock_target_id TEXT, clock_target_digest TEXT);"
      "INSERT INTO event_matches VALUES ('b',1,'db','ib','b','cb'),('a',0,'da',NULL,NULL,NULL),"
      "('d',4,'dd','id','x','cx'),('c',3,'dc',NULL,'y','cy')");
  // The start id itself is excluded: after "a" with a limit of 2 come b and c, while d is left for
  // the next page.
  EXPECT_EQ(query_event_match_page(plan, "a", 2),
            (std::vector<EventMatchEntry>{{"b", EventMatchKind::Existing, "db", "ib", "b", "cb"},
                                          {"c", EventMatchKind::ClockConflict, "dc", std::nullopt, "y", "cy"}}));
  EXPECT_EQ(query_event_match_page(plan, "c", 10).size(), 1u);
  // The empty text sorts before each id here, so it starts at the first row.
  EXPECT_EQ(query_event_match_page(plan, "", 10).front().source_id, "a");
  // 5 and -1 lie just outside the range on either side. One such row fails the whole page, even as
  // the last of four.
  for (const char* kind : {"5", "-1"}) {
    plan.exec(std::string("UPDATE event_matches SET kind=") + kind + " WHERE source_id='d'");
    EXPECT_EQ(error_of([&] { query_event_match_page(plan, "", 10); }), CommandError("db/error", "Query is not read-only"))
        << kind;
  }
}

}  // namespace
}  // namespace qm::restore
