// The reads of the log: read_events_since, list_event_aggregate_ids, the row conversion, and the shared
// lookups and clock queries.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "support/event_test_support.h"
#include "events/event_log.h"
#include "events/event_queries.h"
#include "events/hlc.h"
#include "json/encode.h"

namespace qm::events {
namespace {

using testing::error_of;
using testing::EventDatabase;
using testing::make_event;

// Checks the read side of the event log, with a fresh database for each test. Events go in through
// insert_domain_event, and raw SQL then adds or damages rows where a test needs a shape the insert
// does not give. Results are compared as whole lists, encoded JSON or complete CommandErrors, so
// order and wording are part of what is checked. ids_of keeps the order the reader returned, which
// lets the ordering tests compare plain lists of ids.
std::vector<std::string> ids_of(const std::vector<EventRow>& events) {
  std::vector<std::string> ids;
  for (const EventRow& e : events) ids.push_back(e.id);
  return ids;
}

// Stores the events as local ones without a sequence number, in the order given. An insert answers
// false for an id or a stamp already taken, so both must be distinct within a test. A failed
// ASSERT returns from this helper only; the calling test goes on.
void store(EventDatabase& db, const std::vector<EventRow>& events) {
  for (const EventRow& e : events) ASSERT_TRUE(insert_domain_event(db.conn, e, false, std::nullopt));
}

TEST(ReadEventsSince, StampOrderAndAfterExcludesItsOwnEvent) {
  EventDatabase db;
  // An empty log reads as an empty list, not as an error.
  EXPECT_TRUE(read_events_since(db.conn, std::nullopt).empty());
  // Inserted out of order: the log order is the stamp order, the device bytewise ("B" < "a").
  store(db, {make_event("w2", {2, 0, "a"}), make_event("c1", {1, 1, "a"}), make_event("dB", {1, 0, "a"}),
             make_event("dA", {1, 0, "B"}), make_event("w10", {10, 0, "a"})});
  // Stamps compare by wall time, then counter, then device: (1,0,B), (1,0,a), (1,1,a), (2,0,a),
  // (10,0,a). w10 after w2 shows that wall times compare as numbers, since as text "10" would come
  // before "2".
  EXPECT_EQ(ids_of(read_events_since(db.conn, std::nullopt)),
            (std::vector<std::string>{"dA", "dB", "c1", "w2", "w10"}));
  EXPECT_EQ(ids_of(read_events_since(db.conn, Hlc{1, 0, "a"})), (std::vector<std::string>{"c1", "w2", "w10"}));
  // dB shares wall time 1 and counter 0 with the bound and is still returned, because "a" sorts
  // after "B". A bound that compared only the two numbers would lose it.
  EXPECT_EQ(ids_of(read_events_since(db.conn, Hlc{1, 0, "B"})),
            (std::vector<std::string>{"dB", "c1", "w2", "w10"}));
  EXPECT_TRUE(read_events_since(db.conn, Hlc{10, 0, "a"}).empty());
}

TEST(ReadEventsSince, RowsReadBackAsStored) {
  EventDatabase db;
  // The payload is given with b before a and read back with a first, because the insert stores
  // members sorted. The 1 beside 1.0 shows that an integer and a float of equal value stay
  // distinct.
  EventRow e = make_event("e1", {1700000000000, 2, "d"}, "book.opened", R"({"b":[1,1.0],"a":"x"})");
  e.aggregate_type = "book";
  e.aggregate_id = "b1";
  store(db, {e});
  const std::vector<EventRow> got = read_events_since(db.conn, std::nullopt);
  ASSERT_EQ(got.size(), 1u);
  // The stored defaults come back; the payload keeps its number kinds.
  EXPECT_EQ(json::encode_json_text(got[0]),
            R"({"id":"e1","type":"book.opened","hlc":{"wallMs":1700000000000,"counter":2,"deviceId":"d"},)"
            R"("schemaVersion":1,"aggregateType":"book","aggregateId":"b1","actorId":"local","origin":"user",)"
            R"("createdAt":"2023-11-14T22:13:20.000Z","payload":{"a":"x","b":[1,1.0]}})");
}

TEST(ReadEventsSince, DamagedPayloadReadsAsNull) {
  EventDatabase db;
  store(db, {make_event("e1", {1, 0, "d"})});
  // The JSON is cut off but the column still holds text, so only the payload is lost and the other
  // fields read normally. A column of the wrong storage class fails the whole read instead.
  db.conn.exec("UPDATE domain_events SET payload_json = '{\"a\":' ");
  const std::vector<EventRow> got = read_events_since(db.conn, std::nullopt);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_TRUE(got[0].payload.is_null());
  EXPECT_EQ(got[0].id, "e1");
  EXPECT_EQ(got[0].actor_id, "local");
}

TEST(DomainEventFromRow, ColumnsByNameNullsAndWrongClasses) {
  EventDatabase db;
  // Any column order; NULL optional columns read as absent.
  sql::Statement st = db.conn.prepare(
      "SELECT NULL AS created_at, NULL AS origin, NULL AS actor_id, NULL AS aggregate_id, NULL AS aggregate_type, "
      "NULL AS schema_version, 'd' AS hlc_device, 3 AS hlc_counter, 4 AS hlc_wall_ms, 't.x' AS type, 'e' AS id, "
      "'[1]' AS payload_json");
  // Missing values stay null here, even schema_version and actor_id: the defaults are filled in by
  // the insert, not by the row conversion. The payload [1] is also accepted, though the insert
  // refuses a new event whose payload is not an object.
  const EventRow e = db::query_row(st, {}, domain_event_from_row);
  EXPECT_EQ(json::encode_json_text(e),
            R"({"id":"e","type":"t.x","hlc":{"wallMs":4,"counter":3,"deviceId":"d"},"schemaVersion":null,)"
            R"("aggregateType":null,"aggregateId":null,"actorId":null,"origin":null,"createdAt":null,"payload":[1]})");

  struct Case {
    const char* rule;
    const char* sql;
    CommandError expected;
  };
  // Each SELECT leaves out columns that are read later, so the expected errors also pin the
  // reading order: payload_json and id before type, and hlc_wall_ms before hlc_counter. The index
  // in a message is the column's place in that SELECT, such as 1 for id.
  const std::vector<Case> cases = {
      {"NULL payload", "SELECT NULL AS payload_json, 'e' AS id",
       CommandError("db/error", "Invalid column type Null at index: 0, name: payload_json")},
      {"NULL id", "SELECT '{}' AS payload_json, NULL AS id",
       CommandError("db/error", "Invalid column type Null at index: 1, name: id")},
      {"an integer id", "SELECT '{}' AS payload_json, 7 AS id",
       CommandError("db/error", "Invalid column type Integer at index: 1, name: id")},
      {"a text wall time", "SELECT '{}' AS payload_json, 'e' AS id, 't' AS type, 'x' AS hlc_wall_ms",
       CommandError("db/error", "Invalid column type Text at index: 3, name: hlc_wall_ms")},
      {"a missing column", "SELECT '{}' AS payload_json", CommandError("db/error", "Invalid column name: id")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.rule);
    sql::Statement bad = db.conn.prepare(c.sql);
    EXPECT_EQ(error_of([&] { db::query_row(bad, {}, domain_event_from_row); }), c.expected);
  }
}

TEST(ReadEventsSince, WrongStoredClassFailsTheWholeRead) {
  EventDatabase db;
  store(db, {make_event("e1", {1, 0, "d"}), make_event("e2", {2, 0, "d"})});
  // e1 is still intact, yet the read throws and does not return the good row alone.
  db.conn.exec("UPDATE domain_events SET type = x'00' WHERE id = 'e2'");
  EXPECT_EQ(error_of([&] { read_events_since(db.conn, std::nullopt); }),
            CommandError("db/error", "Invalid column type Blob at index: 1, name: type"));
}

TEST(ListEventAggregateIds, TypesAndOnboardingReceipts) {
  EventDatabase db;
  // Two events share the aggregate m1, so the log should contribute that id once.
  EventRow a = make_event("e1", {1, 0, "d"}, "memory.promoted");
  a.aggregate_id = "m1";
  EventRow b = make_event("e2", {2, 0, "d"}, "memory.promoted");
  b.aggregate_id = "m1";
  EventRow c = make_event("e3", {3, 0, "d"}, "memory.promoted");  // no aggregate id: never listed
  EventRow d = make_event("e4", {4, 0, "d"}, "book.opened");
  d.aggregate_id = "b1";
  store(db, {a, b, c, d});
  // The last column is a JSON array of ids. m2 stands in both receipts and m1 also in the log, so
  // the lists expected below tell merging within the receipts from merging across the two sources.
  db.conn.exec(
      "INSERT INTO onboarding_receipts VALUES ('o', 's1', 'h', 'r', '[\"m1\",\"m2\"]'), "
      "('o', 's2', 'h', 'r', '[\"m2\"]')");

  using List = std::vector<std::string>;
  EXPECT_EQ(list_event_aggregate_ids(db.conn, List{}), List{});
  // The receipts are left out unless memory.promoted is among the types, so m1 and m2 do not
  // appear here.
  EXPECT_EQ(list_event_aggregate_ids(db.conn, List{"book.opened"}), List{"b1"});
  EXPECT_EQ(list_event_aggregate_ids(db.conn, List{"nothing.here"}), List{});
  // The receipts follow, once however often the type is named; an id found by both is listed twice.
  EXPECT_EQ(list_event_aggregate_ids(db.conn, List{"memory.promoted", "memory.promoted"}), (List{"m1", "m1", "m2"}));
  List both = list_event_aggregate_ids(db.conn, List{"book.opened", "memory.promoted"});
  // Only the first two entries, the ids from the log, are sorted, which leaves their relative
  // order unchecked. The receipt ids m1 and m2 must already stand after them in order.
  std::sort(both.begin(), both.begin() + 2);
  EXPECT_EQ(both, (List{"b1", "m1", "m1", "m2"}));

  // A receipt value that is not text fails the command.
  db.conn.exec("INSERT INTO onboarding_receipts VALUES ('o', 's3', 'h', 'r', '[5]')");
  EXPECT_EQ(error_of([&] { list_event_aggregate_ids(db.conn, List{"memory.promoted"}); }),
            CommandError("db/error", "Invalid column type Integer at index: 0, name: value"));
}

// ---- shared queries -------------------------------------------------------------------------------------

TEST(EventQueries, EmptyLogAndCheckpoints) {
  EventDatabase db;
  EXPECT_FALSE(query_newest_local_hlc(db.conn));
  EXPECT_FALSE(query_newest_hlc_for_restore(db.conn));
  EXPECT_FALSE(query_oldest_event_hlc(db.conn));
  // This query throws on an empty log, while the three above answer with no value; callers must
  // know there is an event before asking.
  EXPECT_EQ(error_of([&] { query_newest_event_hlc(db.conn); }), CommandError("db/error", "Query returned no rows"));
  EXPECT_EQ(query_event_count_for_checkpoint(db.conn), 0);
  EXPECT_EQ(query_event_count_for_maintenance(db.conn), 0);
  EXPECT_FALSE(query_event_exists_for_guard(db.conn, "x"));
  EXPECT_FALSE(query_event_exists_for_digest(db.conn, "x"));
  EXPECT_FALSE(query_memory_or_event_exists(db.conn, "m", "x"));

  // The log is still empty, so the checkpoint is the only source of a stamp. The newest-stamp
  // queries for the local clock and for restore take it into account; the oldest-event query looks
  // at events alone.
  db.conn.exec(
      "INSERT INTO projection_checkpoints (blob_key, schema_version, hlc_wall_ms, hlc_counter, hlc_device, "
      "event_count, byte_size, origin, created_at) VALUES ('k', 53, 50, 2, 'cp', 0, 1, 'local', 'now')");
  EXPECT_EQ(query_newest_local_hlc(db.conn), (Hlc{50, 2, "cp"}));
  EXPECT_EQ(query_newest_hlc_for_restore(db.conn), (db::HlcPair{50, 2}));
  EXPECT_FALSE(query_oldest_event_hlc(db.conn));
}

TEST(EventQueries, StampsCountsAndLookups) {
  EventDatabase db;
  // The later stamp, 90, is inserted before the earlier one, 10, so that insertion order and stamp
  // order give different answers for the last memory event.
  EventRow m1 = make_event("m-late", {90, 0, "a"}, "memory.revised");
  m1.aggregate_type = "memory";
  m1.aggregate_id = "mem";
  EventRow m2 = make_event("m-early", {10, 0, "a"}, "memory.revised");
  m2.aggregate_type = "memory";
  m2.aggregate_id = "mem";
  EventRow merged = make_event("merge", {20, 0, "a"}, "book.merged");
  merged.aggregate_type = "book";
  merged.aggregate_id = "b1";
  EventRow digest = make_event("dig", {30, 0, "a"}, "book.chapterDigested", R"({"chapterIndex":3})");
  digest.aggregate_type = "book";
  digest.aggregate_id = "b2";
  store(db, {m1, m2, merged, digest, make_event("tieB", {5, 5, "B"}), make_event("tiea", {5, 5, "a"})});

  EXPECT_EQ(query_newest_event_hlc(db.conn), (Hlc{90, 0, "a"}));
  // Two events tie at (5,5) and the device decides. Bytewise "B" comes before "a"; a comparison
  // that ignored case would pick the other one.
  EXPECT_EQ(query_oldest_event_hlc(db.conn), (Hlc{5, 5, "B"}));
  EXPECT_EQ(query_newest_local_hlc(db.conn), (Hlc{90, 0, "a"}));
  EXPECT_EQ(query_event_count_for_checkpoint(db.conn), 6);
  // The count is strictly after the stamp: merge at 20 is left out, and dig at 30 and m-late at 90
  // remain. From (5,5,B) five of the six count, tiea among them, because the device takes part in
  // the comparison.
  EXPECT_EQ(query_event_count_after_hlc(db.conn, Hlc{20, 0, "a"}), 2);
  EXPECT_EQ(query_event_count_after_hlc(db.conn, Hlc{5, 5, "B"}), 5);

  EXPECT_TRUE(query_event_exists_for_maintenance(db.conn, "merge"));
  // Either match is enough: there is no memory "nope", so the event id alone makes this true.
  EXPECT_TRUE(query_memory_or_event_exists(db.conn, "nope", "merge"));
  // Insertion order, not stamp order.
  EXPECT_EQ(query_last_memory_event_id(db.conn, "mem"), "m-early");
  EXPECT_FALSE(query_last_memory_event_id(db.conn, "other"));
  // The chapter is matched against chapterIndex in the payload, 3 for dig, so asking for chapter 4
  // finds nothing.
  EXPECT_EQ(query_last_chapter_digest_event_id(db.conn, "b2", 3), "dig");
  EXPECT_FALSE(query_last_chapter_digest_event_id(db.conn, "b2", 4));

  // An event counts when its stamp is at or after the one given: merge at (20,0,a) meets its own
  // stamp but falls short of (20,0,b). A digest event counts only for the chapter in its payload.
  EXPECT_TRUE(query_book_digest_source_event_exists(db.conn, "b1", 0, Hlc{20, 0, "a"}));   // at the stamp
  EXPECT_FALSE(query_book_digest_source_event_exists(db.conn, "b1", 0, Hlc{20, 0, "b"}));  // after it
  EXPECT_TRUE(query_book_digest_source_event_exists(db.conn, "b2", 3, Hlc{1, 0, "a"}));
  EXPECT_FALSE(query_book_digest_source_event_exists(db.conn, "b2", 4, Hlc{1, 0, "a"}));  // another chapter

  // One prepared statement serves both lookups, so the query must leave it ready to run again with
  // another id.
  sql::Statement committed = db.conn.prepare(kEventIdCommittedSql);
  EXPECT_TRUE(query_event_id_committed(committed, "dig"));
  EXPECT_FALSE(query_event_id_committed(committed, "unknown"));

  sql::Statement by_id = db.conn.prepare(kDomainEventByIdSql);
  EXPECT_EQ(query_domain_event_by_id(by_id, "dig").payload, nlohmann::json({{"chapterIndex", 3}}));
  // An unknown id is an error here, unlike in the committed check above, which answers false.
  EXPECT_EQ(error_of([&] { query_domain_event_by_id(by_id, "gone"); }),
            CommandError("db/error", "Query returned no rows"));
  EXPECT_EQ(query_local_device_id_for_guard(db.conn), db.device_id());
}

}  // namespace
}  // namespace qm::events
