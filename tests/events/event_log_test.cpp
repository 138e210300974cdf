#include "events/event_log.h"

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <functional>
#include <mutex>
#include <set>
#include <string_view>
#include <vector>

#include "core/log.h"
#include "db/local_device.h"
#include "reading/annotation_source_check.h"
#include "support/event_test_support.h"
#include "support/log_capture.h"

namespace qm::events {
namespace {

using testing::collection_created;
using testing::error_of;
using testing::EventDatabase;
using testing::make_event;

using testing_support::LogCapture;

// ---- insert_domain_event ------------------------------------------------------------------------------

TEST(InsertDomainEvent, StoresDefaultsAndOnePendingRow) {
  EventDatabase db;
  EXPECT_TRUE(insert_domain_event(db.conn, make_event("e1", {0, 0, "d"}), false, std::nullopt));
  EXPECT_EQ(db.text("SELECT schema_version || '|' || actor_id || '|' || origin || '|' || created_at "
                    "FROM domain_events WHERE id='e1'"),
            "1|local|user|1970-01-01T00:00:00.000Z");
  EXPECT_EQ(db.text("SELECT push_state || '|' || (pushed_at IS NULL) || (remote_id IS NULL) || (last_error IS NULL) "
                    "FROM event_sync_state WHERE event_id='e1'"),
            "pending|111");
  EXPECT_EQ(db.count("SELECT COUNT(*) FROM event_sync_state"), 1);
}

TEST(InsertDomainEvent, GivenValuesAreStoredAsGiven) {
  EventDatabase db;
  EventRow e = make_event("e1", {1700000000123, 4, "d"}, "book.opened", R"({"z":{"b":1,"a":[2.5,-0.0]},"a":null})");
  e.schema_version = 1;
  e.aggregate_type = "book";
  e.aggregate_id = "b1";
  e.actor_id = "agent-7";
  e.origin = "agent";
  insert_domain_event(db.conn, e, false, std::nullopt);
  EXPECT_EQ(db.text("SELECT schema_version || '|' || aggregate_type || '|' || aggregate_id || '|' || actor_id || '|' "
                    "|| origin || '|' || created_at FROM domain_events"),
            "1|book|b1|agent-7|agent|2023-11-14T22:13:20.123Z");
  // Members sorted bytewise at every level, compact, number kinds kept.
  EXPECT_EQ(db.text("SELECT payload_json FROM domain_events"), R"({"a":null,"z":{"a":[2.5,-0.0],"b":1}})");
}

TEST(InsertDomainEvent, StoredIdIsNeverRewritten) {
  EventDatabase db;
  ASSERT_TRUE(insert_domain_event(db.conn, make_event("e1", {1, 0, "d"}, "a.b", R"({"v":1})"), true, std::nullopt));
  EXPECT_FALSE(insert_domain_event(db.conn, make_event("e1", {2, 0, "d"}, "c.d", R"({"v":2})"), false, std::nullopt));
  EXPECT_EQ(db.text("SELECT type || payload_json || hlc_wall_ms FROM domain_events"), R"(a.b{"v":1}1)");
  // The first insert was remote and the second was not new: no outbox row either time.
  EXPECT_EQ(db.count("SELECT COUNT(*) FROM event_sync_state"), 0);
}

TEST(InsertDomainEvent, TakenStampIsSkippedAndLoggedWithBothIds) {
  EventDatabase db;
  LogCapture capture;
  ASSERT_TRUE(insert_domain_event(db.conn, make_event("first", {5, 1, "d"}), false, std::nullopt));
  EXPECT_FALSE(insert_domain_event(db.conn, make_event("second", {5, 1, "d"}), false, std::nullopt));
  EXPECT_EQ(db.count("SELECT COUNT(*) FROM domain_events WHERE id='second'"), 0);
  std::vector<std::string> warnings;
  for (const log::Record& r : capture.records())
    if (r.level == log::Level::Warn && r.target == kEventsTarget) warnings.push_back(r.message);
  ASSERT_EQ(warnings.size(), 1u);
  EXPECT_EQ(warnings[0], "event second skipped: its stamp (5, 1, d) is already held by event first");
  // Re-sending the same event is not a collision and logs nothing more.
  EXPECT_FALSE(insert_domain_event(db.conn, make_event("first", {5, 1, "d"}), false, std::nullopt));
  EXPECT_EQ(capture.records().size(), 1u);
}

TEST(InsertDomainEvent, RemoteSequenceNumbersMarkTheEventSynced) {
  EventDatabase db;
  ASSERT_TRUE(insert_domain_event(db.conn, make_event("r1", {1, 0, "other"}), true, 42));
  EXPECT_EQ(db.text("SELECT push_state || '|' || remote_id || '|' || (pushed_at IS NOT NULL) || (last_error IS NULL) "
                    "FROM event_sync_state WHERE event_id='r1'"),
            "synced|42|11");
  db.conn.exec("UPDATE event_sync_state SET pushed_at='2000-01-01T00:00:00.000Z'");
  EXPECT_FALSE(insert_domain_event(db.conn, make_event("r1", {1, 0, "other"}), true, 43));
  EXPECT_EQ(db.text("SELECT remote_id || '|' || pushed_at FROM event_sync_state"), "43|2000-01-01T00:00:00.000Z");

  // A remote event without a number takes no part in push bookkeeping.
  ASSERT_TRUE(insert_domain_event(db.conn, make_event("r2", {2, 0, "other"}), true, std::nullopt));
  EXPECT_EQ(db.count("SELECT COUNT(*) FROM event_sync_state WHERE event_id='r2'"), 0);
  ASSERT_TRUE(insert_domain_event(db.conn, make_event("r3", {3, 0, "other"}), true, -5));
  EXPECT_EQ(db.text("SELECT remote_id FROM event_sync_state WHERE event_id='r3'"), "-5");
}

TEST(InsertDomainEvent, FailedLocalEventArrivingFromTheRelayBecomesSynced) {
  EventDatabase db;
  ASSERT_TRUE(insert_domain_event(db.conn, make_event("l1", {1, 0, "d"}), false, std::nullopt));
  db.conn.exec("UPDATE event_sync_state SET push_state='failed', last_error='boom'");
  EXPECT_FALSE(insert_domain_event(db.conn, make_event("l1", {1, 0, "d"}), true, 7));
  EXPECT_EQ(db.text("SELECT push_state || '|' || remote_id || '|' || (last_error IS NULL) FROM event_sync_state"),
            "synced|7|1");
}

TEST(InsertDomainEvent, SequenceNumberForAnEventThatIsNotStoredFailsOnTheForeignKey) {
  EventDatabase db;
  ASSERT_TRUE(insert_domain_event(db.conn, make_event("a", {1, 0, "d"}), false, std::nullopt));
  // "b" loses on the stamp, so its sync row would refer to nothing.
  const CommandError e = error_of([&] { insert_domain_event(db.conn, make_event("b", {1, 0, "d"}), true, 9); });
  EXPECT_EQ(e, CommandError("db/error", "FOREIGN KEY constraint failed"));
}

// The roads a local event takes into the log.
using Road = std::function<void(sql::Connection&, const EventRow&)>;
const std::pair<std::string_view, Road> kLocalRoads[] = {
    {"commit_events", [](sql::Connection& conn, const EventRow& e) { commit_events_tx(conn, std::vector{e}); }},
    {"append_events", [](sql::Connection& conn, const EventRow& e) { append_events_tx(conn, std::vector{e}); }},
    {"a store function's append",
     [](sql::Connection& conn, const EventRow& e) { append_and_apply_event(conn, e, "Incomplete commit"); }},
};

// A row the log cannot hold is refused with the event's id, whichever road appends it, and the batch
// leaves nothing behind; it is never answered as a duplicate that stored nothing.
TEST(InsertDomainEvent, AnEventTheLogCannotHoldIsAnErrorNeverAQuietSkip) {
  const CommandError past_the_log(
      "internal",
      "event far not stored: its wall time 253402300800000 ms lies at or past 10000-01-01T00:00:00.000Z, beyond what "
      "the event log can hold");
  const auto before_the_log = [](std::int64_t wall) {
    return CommandError("internal", "event far not stored: its wall time " + std::to_string(wall) +
                                        " ms lies before 0000-01-01T00:00:00.000Z, earlier than the event log can hold");
  };
  struct Case {
    std::int64_t wall;
    std::optional<std::string> created_at;
    CommandError expected;
  };
  const Case cases[] = {
      {253402300800000, std::nullopt, past_the_log},
      {253402300800000, "2100-01-01T00:00:00.000Z", past_the_log},
      // Before the year 0000, where the log's time texts begin: one that SQLite would write with a
      // negative year, and one before the first day it writes at all (4714 BC).
      {-62167219200001, std::nullopt, before_the_log(-62167219200001)},
      {-62167219200001, "2100-01-01T00:00:00.000Z", before_the_log(-62167219200001)},
      {-210866760000001, std::nullopt, before_the_log(-210866760000001)},
  };
  for (const Case& c : cases) {
    for (const auto& [road, append] : kLocalRoads) {
      SCOPED_TRACE(std::string(road) + " at " + std::to_string(c.wall) + (c.created_at ? " with createdAt" : ""));
      EventDatabase db;
      EventRow far = collection_created("far", {c.wall, 0, db.device_id()}, "c1");
      far.created_at = c.created_at;
      EXPECT_EQ(error_of([&] { append(db.conn, far); }), c.expected);
      EXPECT_EQ(db.count("SELECT COUNT(*) FROM domain_events"), 0);
      EXPECT_EQ(db.count("SELECT COUNT(*) FROM event_sync_state"), 0);
    }
  }
}

// The first and last milliseconds the log stores, each with the time text the log writes for it: a wall
// time before 1970 is one no reader of the log takes (see below), though its time text could be written.
TEST(InsertDomainEvent, TheFirstAndLastWallsTheLogHoldsAreStored) {
  const std::pair<std::int64_t, std::string_view> walls[] = {{0, "1970-01-01T00:00:00.000Z"},
                                                             {db::kLogWallEndMs - 1, "9999-12-31T23:59:59.999Z"}};
  for (const auto& [wall, text] : walls) {
    SCOPED_TRACE(wall);
    EventDatabase db;
    for (const bool remote : {false, true})
      EXPECT_TRUE(insert_domain_event(db.conn, make_event(remote ? "r" : "l", {wall, remote ? 1 : 0, "d"}), remote,
                                      std::nullopt));
    EXPECT_EQ(db.text("SELECT group_concat(created_at) FROM domain_events"), std::string(text) + "," + std::string(text));
  }
}

// An event that breaks a rule the log's readers hold it to (the open of a backup, the restore plan) is
// refused on every local road with the rule's text, and the batch leaves nothing behind; the same event
// within the rules is stored.
TEST(InsertDomainEvent, AnEventBreakingARuleOfTheLogsReadersIsRefusedWithTheRulesText) {
  const std::string clock = "invalid event version or logical clock";
  const std::string identity = "invalid event identity";
  const std::string payload = "event payload must be an object";
  struct Case {
    std::string_view name;
    std::function<void(EventRow&)> edit;
    std::string rule;
  };
  const Case cases[] = {
      {"schema version 2", [](EventRow& e) { e.schema_version = 2; }, clock},
      {"schema version 0", [](EventRow& e) { e.schema_version = 0; }, clock},
      {"a wall time before 1970", [](EventRow& e) { e.hlc.wall_ms = -1; }, clock},
      {"the year 0000", [](EventRow& e) { e.hlc.wall_ms = db::kLogWallStartMs; }, clock},
      {"a counter of 2^53", [](EventRow& e) { e.hlc.counter = 9007199254740992; }, clock},
      {"a negative counter", [](EventRow& e) { e.hlc.counter = -1; }, clock},
      {"a blank origin", [](EventRow& e) { e.origin = "   "; }, identity},
      {"an empty origin", [](EventRow& e) { e.origin = ""; }, identity},
      {"a blank actor", [](EventRow& e) { e.actor_id = " "; }, identity},
      {"a type of no-break spaces", [](EventRow& e) { e.type = "\u00a0\u3000"; }, identity},
      {"a device holding a NUL", [](EventRow& e) { e.hlc.device_id = std::string("d\0d", 3); }, identity},
      {"a blank time", [](EventRow& e) { e.created_at = "\t"; }, identity},
      {"an id of 4,097 bytes", [](EventRow& e) { e.id = std::string(4097, 'i'); }, identity},
      {"an aggregate id of 4,097 bytes", [](EventRow& e) { e.aggregate_id = std::string(4097, 'a'); }, identity},
      {"a payload [1]", [](EventRow& e) { e.payload = nlohmann::json::array({1}); }, payload},
      {"a payload null", [](EventRow& e) { e.payload = nullptr; }, payload},
      {"a payload that is a text", [](EventRow& e) { e.payload = "text"; }, payload},
      {"within the rules: 2^53 - 1, a blank aggregate type, an id of 4,096 bytes",
       [](EventRow& e) {
         e.hlc.counter = 9007199254740991;
         e.aggregate_type = " ";
         e.id = std::string(4096, 'i');
       },
       ""},
  };
  for (const Case& c : cases) {
    for (const auto& [road, append] : kLocalRoads) {
      SCOPED_TRACE(std::string(road) + ": " + std::string(c.name));
      EventDatabase db;
      EventRow event = collection_created("e1", {1000, 0, db.device_id()}, "c1");
      c.edit(event);
      const CommandError got = error_of([&] { append(db.conn, event); });
      if (c.rule.empty()) {
        EXPECT_EQ(got.code, "none") << got.message;
        EXPECT_EQ(db.count("SELECT COUNT(*) FROM domain_events"), 1);
        continue;
      }
      // The id as a message shows it (escaped and bounded: the 4,097 bytes are cut).
      EXPECT_EQ(got, CommandError("internal", "event " + item_text(event.id) + " not stored: " + c.rule));
      EXPECT_EQ(db.count("SELECT COUNT(*) FROM domain_events"), 0);
      EXPECT_EQ(db.count("SELECT COUNT(*) FROM event_sync_state"), 0);
      EXPECT_EQ(db.count("SELECT COUNT(*) FROM collections"), 0);
    }
  }
}

// An event an earlier build stored, which now breaks a rule of the log's readers, is the duplicate it
// always was when it comes again: committed again it appends nothing, and a peer's copy of it is counted
// as pulled; neither is refused nor left out as a new event would be.
TEST(InsertDomainEvent, AnEventAnEarlierBuildStoredIsADuplicateWhereItBreaksARule) {
  struct Case {
    std::string_view name;
    std::string_view stored_as;  // the edit that makes the stored row what an earlier build left
    std::function<void(EventRow&)> edit;
  };
  const Case cases[] = {
      {"schema version 2", "UPDATE domain_events SET schema_version = 2", [](EventRow& e) { e.schema_version = 2; }},
      {"a blank origin", "UPDATE domain_events SET origin = ' '", [](EventRow& e) { e.origin = " "; }},
      {"a payload [1]", "UPDATE domain_events SET payload_json = '[1]'",
       [](EventRow& e) { e.payload = nlohmann::json::array({1}); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EventDatabase db;
    EventRow event = collection_created("e1", {1000, 0, db.device_id()}, "c1");
    ASSERT_EQ(commit_events_tx(db.conn, std::vector{event}), (CommitReport{1, 1}));
    db.conn.exec(std::string(c.stored_as));
    c.edit(event);
    EXPECT_EQ(commit_events_tx(db.conn, std::vector{event}), (CommitReport{0, 0}));
    EXPECT_EQ(error_of([&] { append_events_tx(db.conn, std::vector{event}); }).code, "none");
    EXPECT_FALSE(insert_domain_event(db.conn, event, /*remote=*/true, 7));
    EXPECT_EQ(db.text("SELECT push_state || ' ' || remote_id FROM event_sync_state WHERE event_id = 'e1'"), "synced 7");
    EXPECT_EQ(db.count("SELECT COUNT(*) FROM domain_events"), 1);
  }
}

// ---- batches --------------------------------------------------------------------------------------------

// Refuses the event with id "e3" as the annotation source check would.
void refuse_e3(sql::Connection&, const EventRow& event) {
  if (event.id == "e3") throw new_app_error("reader/stale-location", "Annotation source changed before commit");
}

class AnnotationCheckInstalled {
 public:
  explicit AnnotationCheckInstalled(AnnotationSourceCheck check) { install_annotation_source_check(check); }
  // Puts back the check that start-up installs, for the tests that run after this one in the process.
  ~AnnotationCheckInstalled() { install_annotation_source_check(&reading::check_annotation_source); }
};

TEST(CommitEvents, ThirdEventFailingLeavesNothingOfTheBatch) {
  EventDatabase db;
  AnnotationCheckInstalled check(&refuse_e3);
  const std::vector<EventRow> batch = {collection_created("e1", {1, 0, "d"}, "c1"),
                                       collection_created("e2", {2, 0, "d"}, "c2"),
                                       collection_created("e3", {3, 0, "d"}, "c3"),
                                       collection_created("e4", {4, 0, "d"}, "c4")};
  EXPECT_EQ(error_of([&] { commit_events_tx(db.conn, batch); }),
            CommandError("reader/stale-location", "Annotation source changed before commit"));
  EXPECT_FALSE(db.conn.in_transaction());
  EXPECT_EQ(db.count("SELECT COUNT(*) FROM domain_events"), 0);
  EXPECT_EQ(db.count("SELECT COUNT(*) FROM event_sync_state"), 0);
  EXPECT_EQ(db.count("SELECT COUNT(*) FROM collections"), 0);

  // Without the failing event the same batch commits and projects.
  const std::vector<EventRow> good = {batch[0], batch[1], batch[3]};
  EXPECT_EQ(commit_events_tx(db.conn, good), (CommitReport{3, 3}));
  EXPECT_EQ(db.count("SELECT COUNT(*) FROM collections"), 3);
}

TEST(CommitEvents, InsertFailureRollsBackTheBatch) {
  EventDatabase db;
  // A trigger standing in for any database failure on the third insert.
  db.conn.exec(
      "CREATE TEMP TRIGGER fail_e3 BEFORE INSERT ON domain_events WHEN NEW.id = 'e3' "
      "BEGIN SELECT RAISE(ABORT, 'refused by test'); END");
  const std::vector<EventRow> batch = {collection_created("e1", {1, 0, "d"}, "c1"),
                                       collection_created("e2", {2, 0, "d"}, "c2"),
                                       collection_created("e3", {3, 0, "d"}, "c3")};
  EXPECT_EQ(error_of([&] { commit_events_tx(db.conn, batch); }), CommandError("db/error", "refused by test"));
  EXPECT_EQ(error_of([&] { append_events_tx(db.conn, batch); }), CommandError("db/error", "refused by test"));
  EXPECT_FALSE(db.conn.in_transaction());
  EXPECT_EQ(db.count("SELECT (SELECT COUNT(*) FROM domain_events) + (SELECT COUNT(*) FROM event_sync_state) + "
                     "(SELECT COUNT(*) FROM collections)"),
            0);
}

TEST(CommitEvents, CountsOnlyNewEventsAndAppliedOnesPerEvent) {
  struct Case {
    const char* rule;
    std::vector<EventRow> batch;
    CommitReport report;
  };
  const std::vector<Case> cases = {
      {"an empty batch commits nothing", {}, {0, 0}},
      {"the same event twice counts once",
       {collection_created("e1", {1, 0, "d"}, "c1"), collection_created("e1", {1, 0, "d"}, "c1")},
       {1, 1}},
      {"an unknown type is stored but not applied", {make_event("u1", {1, 0, "d"}, "test.unknown")}, {1, 0}},
      {"a second id on a taken stamp is skipped",
       {collection_created("e1", {1, 0, "d"}, "c1"), collection_created("e2", {1, 0, "d"}, "c2")},
       {1, 1}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.rule);
    EventDatabase db;
    EXPECT_EQ(commit_events_tx(db.conn, c.batch), c.report);
    EXPECT_EQ(db.count("SELECT COUNT(*) FROM domain_events"), static_cast<std::int64_t>(c.report.appended));
    EXPECT_EQ(db.count("SELECT COUNT(*) FROM collections"), static_cast<std::int64_t>(c.report.applied));
    // Re-sending is harmless.
    EXPECT_EQ(commit_events_tx(db.conn, c.batch), (CommitReport{0, 0}));
  }
}

TEST(AppendEvents, StoresWithoutProjectingAndALaterCommitAppliesNothing) {
  EventDatabase db;
  AnnotationCheckInstalled check(&refuse_e3);  // not consulted by an append
  const std::vector<EventRow> batch = {collection_created("e1", {1, 0, "d"}, "c1"),
                                       collection_created("e3", {2, 0, "d"}, "c3")};
  append_events_tx(db.conn, batch);
  EXPECT_EQ(db.count("SELECT COUNT(*) FROM domain_events"), 2);
  EXPECT_EQ(db.count("SELECT COUNT(*) FROM event_sync_state WHERE push_state='pending'"), 2);
  EXPECT_EQ(db.count("SELECT COUNT(*) FROM collections"), 0);
  EXPECT_EQ(commit_events_tx(db.conn, batch), (CommitReport{0, 0}));
  EXPECT_EQ(db.count("SELECT COUNT(*) FROM collections"), 0);
}

std::set<sqlite3_stmt*> live_statements(sql::Connection& conn) {
  std::set<sqlite3_stmt*> live;
  for (sqlite3_stmt* s = sqlite3_next_stmt(conn.handle(), nullptr); s; s = sqlite3_next_stmt(conn.handle(), s))
    live.insert(s);
  return live;
}

// Preparing the log's INSERT compiles the change-feed trigger into it, which costs far more than running
// it: a later batch must run the statements the first one prepared, not prepare its own.
TEST(AppendEvents, LaterBatchesRunTheStatementsTheFirstPrepared) {
  EventDatabase db;
  const auto batch = [](int first) {
    std::vector<EventRow> events;
    for (int i = first; i < first + 10; ++i) {
      const std::string id = std::to_string(i);
      events.push_back(collection_created("c-event-" + id, {2 * i, 0, "d"}, "c" + id));
      EventRow note = make_event("n-event-" + id, {2 * i + 1, 0, "d"}, "note.updated", R"({"text":"t"})");
      note.aggregate_type = "note";
      note.aggregate_id = "n" + std::to_string(i % 3);
      events.push_back(std::move(note));
    }
    return events;
  };
  append_events_tx(db.conn, batch(0));
  const std::set<sqlite3_stmt*> prepared = live_statements(db.conn);
  std::vector<sqlite3_stmt*> inserts;
  for (sqlite3_stmt* s : prepared)
    if (std::string_view(sqlite3_sql(s)).starts_with("INSERT OR IGNORE INTO domain_events")) inserts.push_back(s);
  ASSERT_EQ(inserts.size(), 1u);
  // SQLite counts a run of each trigger program too, so the count is compared, not spelled out.
  const int first_runs = sqlite3_stmt_status(inserts[0], SQLITE_STMTSTATUS_RUN, 0);
  EXPECT_GE(first_runs, 20);

  append_events_tx(db.conn, batch(10));
  EXPECT_EQ(live_statements(db.conn), prepared);
  EXPECT_EQ(sqlite3_stmt_status(inserts[0], SQLITE_STMTSTATUS_RUN, 0), 2 * first_runs);
  EXPECT_EQ(sqlite3_stmt_status(inserts[0], SQLITE_STMTSTATUS_REPREPARE, 0), 0);
  EXPECT_EQ(db.count("SELECT COUNT(*) FROM capability_changes WHERE kind = 'event'"), 40);
}

TEST(AppendAndApplyEvents, RunsInTheCallersTransaction) {
  EventDatabase db;
  db.conn.exec("BEGIN IMMEDIATE");
  EXPECT_EQ(append_and_apply_events(db.conn, std::vector{collection_created("e1", {1, 0, "d"}, "c1")}),
            (CommitReport{1, 1}));
  EXPECT_TRUE(db.conn.in_transaction());
  db.conn.exec("ROLLBACK");
  EXPECT_EQ(db.count("SELECT COUNT(*) FROM domain_events"), 0);
}

}  // namespace
}  // namespace qm::events
