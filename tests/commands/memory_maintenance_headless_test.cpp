// Memory maintenance, the memory snapshot, the chapter digest list and the conversation insights through
// `quiremark --headless` over a real database, as the web application drives them: memories written with
// memory_put, maintenance events stamped with the device id of local_device_get in increasing order, each
// answer compared in its wire form. Where a case needs many rows, the test writes them into the program's
// database file between two calls.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <sqlite3.h>

#include <cstdio>
#include <string>
#include <vector>

#include "core/sha256.h"
#include "core/sqlite.h"
#include "db/sql_functions.h"
#include "support/headless_peer.h"
#include "support/shell_test_support.h"

namespace qm::commands {
namespace {

using Json = nlohmann::json;
using shell::testing::error_reply;
using shell::testing::HeadlessPeerTest;
using shell::testing::ok_reply;

// A plan refused for its own contents answers memory/invalid-input, one whose memories have moved
// on answers memory/conflict, so each comparison with these constants also pins which check
// refused the plan.
const Json kInvalidPlan = error_reply("memory/invalid-input", "Invalid memory maintenance plan");
const Json kReadSetChanged = error_reply("memory/conflict", "Memory maintenance read set changed");
const Json kInvalidTarget = error_reply("ui/invalid-target", "Invalid conversation insights target");

// A memory row as memory_put takes it.
Json maintained_memory(std::string_view id, double importance, std::int64_t evidence, std::string_view scope = "user",
                       bool pinned = false) {
  // Both times are fixed, so two requests with the same id differ only in the arguments given
  // here.
  return {{"id", id},
          {"scope", scope},
          {"kind", "fact"},
          {"content", "reads at night"},
          {"importance", importance},
          {"evidenceCount", evidence},
          {"pinned", pinned},
          {"createdAt", "2024-01-01T00:00:00.000Z"},
          {"updatedAt", "2024-01-01T00:00:00.000Z"}};
}

class MaintenanceHeadless : public HeadlessPeerTest {
 protected:
  // Read before any event is stamped, because an event carrying another device id is refused as an
  // invalid local decision envelope.
  MaintenanceHeadless() { device = host.call("local_device_get")["ok"]["deviceId"]; }

  // Each call uses a connection of its own beside the host's. Rows written here go round the
  // commands, which is how a test reaches sizes and states it could not quickly reach through
  // memory_put.
  void exec(const std::string& sql) {
    auto conn = open_database();
    db::register_sql_functions(conn);
    conn.exec(sql);
  }
  // The next event of this device; every call stamps later than the one before.
  Json stamped(std::string_view type, std::string_view aggregate_type, std::string_view aggregate_id, Json payload,
               std::string_view origin) {
    // The elements of a braced list are evaluated from left to right, so the increment in the id
    // comes before the clock reads event_number: the first event is "ev1" at wallMs 1001, the
    // second "ev2" at 1002.
    return {{"id", "ev" + std::to_string(++event_number)},
            {"type", type},
            {"hlc", {{"wallMs", 1000 + event_number}, {"counter", 0}, {"deviceId", device}}},
            {"aggregateType", aggregate_type},
            {"aggregateId", aggregate_id},
            {"origin", origin},
            {"payload", std::move(payload)}};
  }
  // A maintenance event of the assistant: the type, and the payload beside memoryId.
  Json plan_event(std::string_view type, std::string_view memory_id, Json members) {
    // The payload's memoryId and the aggregate id come from the same argument and so agree.
    // update() overwrites equal keys, so a memoryId among the members would replace the one set
    // here.
    Json payload{{"memoryId", memory_id}};
    payload.update(members);
    return stamped(type, "memory", memory_id, std::move(payload), "agent");
  }
  // A put adds nothing to the event log, so event_count sees only what maintenance or
  // commit_events wrote; after two puts AChangedReadSetWritesNothing still reads 0.
  Json put(const Json& memory) { return host.call("memory_put", {{"memory", memory}}); }
  // The memory together with its revision, the same shape as an element of the maintenance answer
  // and of the snapshot, so the tests compare them whole. An error reply has no "ok" and gives
  // null here.
  Json inspect(std::string_view id) { return host.call("memory_inspect", {{"id", id}})["ok"]; }
  // The revision is read at the moment of the call. Build a condition after the last put of its
  // memory, or keep an older one on purpose to get a stale read set.
  Json condition(std::string_view id) { return {{"memoryId", id}, {"revision", inspect(id)["revision"]}}; }
  // The conditions are the read set the plan was decided on; the events are applied in the order
  // given, all of them or none.
  Json maintain(Json conditions, Json events) {
    return host.call("memory_maintenance_commit", {{"conditions", std::move(conditions)}, {"events", std::move(events)}});
  }
  std::size_t event_count() { return host.call("read_events_since")["ok"].size(); }
  Json snapshot(Json args = Json::object()) { return host.call("memories_snapshot", std::move(args)); }

  std::string device;
  std::int64_t event_number = 0;
};

TEST_F(MaintenanceHeadless, ThePlanBoundsComeBeforeTheDatabase) {
  // "ghost" has no row: a plan outside the bounds is refused before the read set is looked at.
  const Json ghost = Json::array({{{"memoryId", "ghost"}, {"revision", "mem1:0"}}});
  // A plan without events is refused, which sets the lower bound at one.
  EXPECT_EQ(maintain(ghost, Json::array()), kInvalidPlan);
  // Five events are one over the upper bound of four.
  Json five = Json::array();
  for (int i = 0; i < 5; ++i) five.push_back(plan_event("memory.revised", "ghost", {{"importance", 0.1}}));
  EXPECT_EQ(maintain(ghost, five), kInvalidPlan);
  // One event is within the bounds, but no condition covers its memory.
  EXPECT_EQ(maintain(Json::array(), Json::array({five[0]})), kInvalidPlan);

  // Four reinforcements of one memory pass the bound and are applied one after another.
  ASSERT_EQ(put(maintained_memory("m", 0.5, 1)), ok_reply(nullptr));
  Json four = Json::array();
  // The sum starts at the stored 0.5 and grows by the small step: about 0.6, 0.7, 0.8 and 0.9 with
  // evidence 2, 3, 4 and 5. Each event is a single step only against the state left by the event
  // before it; against the stored row the second would already be two steps.
  double importance = 0.5;
  for (std::int64_t evidence = 2; evidence <= 5; ++evidence) {
    importance += 0.1;
    four.push_back(plan_event("memory.revised", "m", {{"importance", importance}, {"evidenceCount", evidence}}));
  }
  // Four events on one memory still need one condition, and the answer holds one element for each
  // condition, not for each event.
  const Json passed = maintain(Json::array({condition("m")}), four);
  ASSERT_TRUE(passed.contains("ok")) << passed.dump();
  ASSERT_EQ(passed["ok"].size(), 1u);
  EXPECT_EQ(passed["ok"][0]["memory"]["evidenceCount"], 5);
  // The answered revision is the one stored after the last event, so a caller can use it as the
  // condition of its next plan.
  EXPECT_EQ(passed["ok"][0]["revision"], inspect("m")["revision"]);
  EXPECT_EQ(event_count(), 4u);
}

TEST_F(MaintenanceHeadless, AChangedReadSetWritesNothing) {
  put(maintained_memory("m", 0.5, 1));
  // Taken while importance is 0.5; the put below moves it to 0.6 and leaves this revision behind.
  const Json stale = condition("m");
  put(maintained_memory("m", 0.6, 1));
  EXPECT_EQ(maintain(Json::array({stale}), Json::array({plan_event("memory.revised", "m", {{"importance", 0.2}})})),
            kReadSetChanged);
  EXPECT_EQ(event_count(), 0u);

  // Forgetting m and then decaying it: the decay meets a memory no longer active, and the forgetting goes
  // with the rest of the plan.
  const Json before = inspect("m");
  // The reason must be "decay", since another reason is refused as an invalid plan before the
  // order of the two events matters.
  const Json plan = Json::array({plan_event("memory.forgotten", "m", {{"reason", "decay"}}),
                                 plan_event("memory.revised", "m", {{"importance", 0.1}})});
  // The condition is fresh here, so the conflict comes from the second event meeting the state the
  // first one left, not from the revision.
  EXPECT_EQ(maintain(Json::array({condition("m")}), plan), kReadSetChanged);
  // Equality covers the revision too. With the empty log checked below, it shows that the
  // forgetting was undone in the table as well as in the log.
  EXPECT_EQ(inspect("m"), before);
  EXPECT_EQ(before["memory"]["status"], "active");
  EXPECT_EQ(event_count(), 0u);

  // A memory id in two conditions.
  EXPECT_EQ(maintain(Json::array({condition("m"), condition("m")}),
                     Json::array({plan_event("memory.revised", "m", {{"importance", 0.1}})})),
            kInvalidPlan);
}

// A reinforcement adds 0.1 or 0.15 to importance, with 1.0 as the ceiling, and exactly one to the
// evidence count. From 0.95 either step would pass 1.0 and is sent as 1.0; from 0.3 the two
// accepted values are 0.4 and 0.45.
TEST_F(MaintenanceHeadless, ReinforcementRaisesImportanceByOneOfTheTwoStepsUnderTheCeiling) {
  struct Case {
    const char* rule;
    double importance;
    std::int64_t evidence;
    Json sent_importance;
    // Held as Json so that a case fixes the number's written form: 5 goes out as an integer and
    // 5.0 as a fraction, which is refused although the values are equal.
    Json sent_evidence;
    bool passes;
  };
  // The last case misses the small step by 0.0000001, which bounds the tolerance for rounding from
  // above.
  const Case cases[] = {
      {"both steps cap at the ceiling", 0.95, 4, 1.0, 5, true},
      {"evidence written as a fraction", 0.95, 4, 1.0, 5.0, false},
      {"evidence must grow by exactly one", 0.95, 4, 1.0, 6, false},
      {"the small step", 0.3, 1, 0.4, 2, true},
      {"the large step", 0.3, 1, 0.45, 2, true},
      {"outside the tolerance", 0.3, 1, 0.4000001, 2, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.rule);
    // The same id is written again for each case, so a case starts from its own importance and
    // evidence whatever the case before it left.
    put(maintained_memory("m", c.importance, c.evidence));
    // Counted anew each time because the passing cases leave their events in the log.
    const std::size_t events_before = event_count();
    const Json answer = maintain(
        Json::array({condition("m")}),
        Json::array({plan_event("memory.revised", "m",
                                {{"importance", c.sent_importance}, {"evidenceCount", c.sent_evidence}})}));
    if (c.passes) {
      ASSERT_TRUE(answer.contains("ok")) << answer.dump();
      EXPECT_EQ(answer["ok"][0]["memory"]["importance"], c.sent_importance);
      EXPECT_EQ(answer["ok"][0]["memory"]["evidenceCount"], c.sent_evidence);
      EXPECT_EQ(event_count(), events_before + 1);
    } else {
      EXPECT_EQ(answer, kInvalidPlan);
      EXPECT_EQ(event_count(), events_before);
    }
  }
}

TEST_F(MaintenanceHeadless, TransitionsFollowTheMemoryAsTheEarlierEventsLeftIt) {
  // Reinforced to three pieces of evidence, a book's memory may leave the book's scope in the same plan.
  put(maintained_memory("b", 0.5, 2, "book:b1"));
  // The row holds two pieces of evidence, one too few for a promotion. The second event passes
  // only because it is checked against the three left by the first; "b2" below, without that first
  // event, is refused.
  const Json promoted = maintain(
      Json::array({condition("b")}),
      Json::array({plan_event("memory.revised", "b", {{"importance", 0.6}, {"evidenceCount", 3}}),
                   plan_event("memory.revised", "b", {{"scope", "user"}})}));
  ASSERT_TRUE(promoted.contains("ok")) << promoted.dump();
  EXPECT_EQ(promoted["ok"][0]["memory"]["scope"], "user");
  EXPECT_EQ(promoted["ok"][0]["memory"]["evidenceCount"], 3);

  put(maintained_memory("b2", 0.5, 2, "book:b1"));
  put(maintained_memory("pinned", 0.5, 1, "user", true));
  put(maintained_memory("s", 0.5, 1));
  put(maintained_memory("t", 0.5, 1));
  struct Case {
    const char* rule;
    Json conditions;
    Json events;
  };
  // The conditions and stamps are made here, before the loop runs. They stay valid through it
  // because a refused plan changes no revision and puts nothing in the log. In the last case t's
  // importance falls to 0.4 and its evidence stays, so t does not take over what s had.
  const Case refused[] = {
      {"promotion needs three pieces of evidence", Json::array({condition("b2")}),
       Json::array({plan_event("memory.revised", "b2", {{"scope", "global"}})})},
      {"a pinned memory does not decay", Json::array({condition("pinned")}),
       Json::array({plan_event("memory.revised", "pinned", {{"importance", 0.1}})})},
      {"forgetting by maintenance is decay only", Json::array({condition("s")}),
       Json::array({plan_event("memory.forgotten", "s", {{"reason", "user"}})})},
      {"a supersession needs its follower", Json::array({condition("s"), condition("t")}),
       Json::array({plan_event("memory.superseded", "s", {{"bySupersedingId", "t"}})})},
      {"the follower carries the new evidence", Json::array({condition("s"), condition("t")}),
       Json::array({plan_event("memory.superseded", "s", {{"bySupersedingId", "t"}}),
                    plan_event("memory.revised", "t", {{"importance", 0.4}})})},
  };
  const std::size_t events_before = event_count();
  for (const Case& c : refused) {
    SCOPED_TRACE(c.rule);
    // The read sets are current, so a refusal as a conflict would mean that the wrong check had
    // answered.
    EXPECT_EQ(maintain(c.conditions, c.events), kInvalidPlan);
  }
  EXPECT_EQ(event_count(), events_before);

  // The answer: the read set's memories still active, in the order of the conditions.
  const Json superseded = maintain(
      Json::array({condition("t"), condition("pinned"), condition("s")}),
      Json::array({plan_event("memory.superseded", "s", {{"bySupersedingId", "t"}}),
                   plan_event("memory.revised", "t", {{"importance", 0.6}, {"evidenceCount", 2}})}));
  ASSERT_TRUE(superseded.contains("ok")) << superseded.dump();
  ASSERT_EQ(superseded["ok"].size(), 2u);
  EXPECT_EQ(superseded["ok"][0], inspect("t"));
  EXPECT_EQ(superseded["ok"][1], inspect("pinned"));
  // Superseding keeps the row: s is no longer part of the answer but can still be read by id.
  EXPECT_EQ(host.call("memory_get", {{"id", "s"}})["ok"]["status"], "superseded");
}

TEST_F(MaintenanceHeadless, EachEventFollowsTheDecisionClock) {
  put(maintained_memory("m", 0.5, 1));
  Json late = plan_event("memory.revised", "m", {{"importance", 0.4}});
  Json early = plan_event("memory.revised", "m", {{"importance", 0.3}});
  // Only the clocks change places, not the ids or payloads: the first event of the plan now
  // carries 1002 and the second 1001, so the second falls behind the first.
  std::swap(late["hlc"], early["hlc"]);
  EXPECT_EQ(maintain(Json::array({condition("m")}), Json::array({late, early})),
            error_reply("memory/conflict", "Decision clock must follow the current log and checkpoint"));
  // Stamped later than both events above, so the device id set on the next line is the only thing
  // wrong with it.
  Json foreign = plan_event("memory.revised", "m", {{"importance", 0.4}});
  foreign["hlc"]["deviceId"] = "another-device";
  EXPECT_EQ(maintain(Json::array({condition("m")}), Json::array({foreign})),
            error_reply("memory/invalid-input", "Invalid local decision envelope"));
  // The first event of the swapped plan had an acceptable clock of its own, and still it was not
  // kept.
  EXPECT_EQ(event_count(), 0u);
}

TEST_F(MaintenanceHeadless, TheSnapshotWithoutQueryHoldsAThousandMemories) {
  // Without memories the answer is an empty list, not an error.
  EXPECT_EQ(snapshot(), ok_reply(Json::array()));
  // The ids are inserted from m1000 down to m0001, the reverse of the order expected below, so an
  // answer in plain insertion order would fail. All times are equal and cannot decide the order
  // either.
  exec("WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 1000) "
       "INSERT INTO memories (id, scope, kind, content, importance, evidence_count, pinned, status, created_at, "
       "updated_at) SELECT printf('m%04d', 1001 - i), 'user', 'fact', 'c', 0.5, 1, 0, 'active', "
       "'2024-01-01T00:00:00.000Z', '2024-01-01T00:00:00.000Z' FROM n");
  // A query of null counts as no query and takes the same path as a missing one.
  const Json all = snapshot({{"query", nullptr}});
  ASSERT_TRUE(all.contains("ok")) << all.dump().substr(0, 300);
  ASSERT_EQ(all["ok"].size(), 1000u);
  for (std::size_t i = 0; i < all["ok"].size(); ++i) {
    // Room for the letter, the twenty digits a 64-bit size_t can have and the closing NUL.
    char id[24];
    std::snprintf(id, sizeof id, "m%04zu", i + 1);
    ASSERT_EQ(all["ok"][i]["memory"]["id"], id);
  }
  EXPECT_EQ(all["ok"][0], inspect("m0001"));
  EXPECT_EQ(all["ok"][999], inspect("m1000"));

  // Forgotten memories are not copied; a 1001st active one is over the budget.
  exec("INSERT INTO memories VALUES ('gone', 'user', 'fact', 'c', 0.5, 1, 0, 'forgotten', '', '')");
  // The table now holds 1001 rows and the answer still fits, so the budget counts active memories
  // and not rows.
  EXPECT_EQ(snapshot()["ok"].size(), 1000u);
  put(maintained_memory("m1001", 0.5, 1));
  // Over the budget the whole snapshot is refused; it is not cut to its first thousand memories.
  EXPECT_EQ(snapshot(), error_reply("memory/input-budget-exceeded", "Memory maintenance read set exceeds its row budget"));

  // With a query, the page's memories.
  const Json paged = snapshot({{"query", {{"scopes", {"user"}}, {"limit", 2}}}});
  // There are still 1001 active memories, but the row budget of the full snapshot does not stop a
  // page limited to two.
  ASSERT_TRUE(paged.contains("ok")) << paged.dump().substr(0, 300);
  EXPECT_EQ(paged["ok"].size(), 2u);
  // An empty list of scopes is an invalid query, not a query that matches nothing.
  EXPECT_EQ(snapshot({{"query", {{"scopes", Json::array()}}}}),
            error_reply("memory/invalid-query", "Invalid memory page query"));
}

TEST_F(MaintenanceHeadless, TheSnapshotPassesAtItsByteBudgetAndNotOneByteOver) {
  // Seventy memories share 8 MiB of record JSON, each row within its own read budget.
  constexpr int kCount = 70;
  // Counting from 100 gives ids s100 to s169, all of one length; s169 is the row that takes the
  // remainder in fill.
  for (int i = 0; i < kCount; ++i) put(maintained_memory("s" + std::to_string(100 + i), 0.5, 1));
  // With the contents emptied, the next snapshot measures what the records cost without them:
  // names, ids, times and revisions.
  exec("UPDATE memories SET content = ''");
  const Json empty = snapshot();
  ASSERT_EQ(empty["ok"].size(), static_cast<std::size_t>(kCount));
  std::size_t base = 0;
  // The elements are measured one by one, so the brackets and commas of the surrounding list stay
  // out of the sum.
  for (const Json& element : empty["ok"]) base += element.dump().size();
  // The division rounds down and the last row takes the rest. Were base 21000, share would be
  // 8367608 / 70 = 119537 and last 8367608 - 119537 * 69 = 119555, so all contents together fill
  // the budget to the byte.
  const std::size_t share = (8388608 - base) / kCount;
  const std::size_t last = 8388608 - base - share * (kCount - 1);
  auto fill = [&](std::size_t extra) {
    // hex() writes each zero byte as "00" and replace() turns each pair into one "c", so
    // zeroblob(n) ends as n letters. A "c" needs no escape and costs one byte in the JSON.
    exec("UPDATE memories SET content = replace(hex(zeroblob(" + std::to_string(share) + ")), '00', 'c')");
    // Runs second because the statement above has just given s169 the common share as well.
    exec("UPDATE memories SET content = replace(hex(zeroblob(" + std::to_string(last + extra) +
         ")), '00', 'c') WHERE id = 's169'");
  };
  fill(0);
  const Json full = snapshot();
  ASSERT_TRUE(full.contains("ok")) << full.dump().substr(0, 300);
  std::size_t total = 0;
  for (const Json& element : full["ok"]) total += element.dump().size();
  // Confirms the arithmetic: without it the snapshot could pass merely by lying below the limit.
  EXPECT_EQ(total, 8388608u);
  for (const Json& element : full["ok"]) ASSERT_EQ(element, inspect(element["memory"]["id"].get<std::string>()));
  fill(1);
  // The message names the byte budget, which tells this refusal from the one for too many rows.
  EXPECT_EQ(snapshot(), error_reply("memory/input-budget-exceeded", "Memory snapshot exceeds its byte budget"));
}

TEST_F(MaintenanceHeadless, TheDigestListStaysInsideItsReadBudget) {
  auto list = [&](Json args) { return host.call("chapter_digests_list", std::move(args)); };
  EXPECT_EQ(list({{"bookId", "b1"}}), ok_reply(Json::array()));
  // The chapters go in from 9999 down to 0, so the ascending order checked below is not insertion
  // order. An even i gets 'v1' and has an odd chapter index: chapter 0 comes from i = 9999 and has
  // no version, chapter 1 from i = 9998 and has 'v1'.
  exec("WITH RECURSIVE n(i) AS (SELECT 0 UNION ALL SELECT i + 1 FROM n WHERE i < 9999) "
       "INSERT INTO chapter_digests (book_id, chapter_index, summary, updated_at, content_version) "
       "SELECT 'b1', 9999 - i, 's', '2024-01-01T00:00:00.000Z', CASE WHEN i % 2 = 0 THEN 'v1' END FROM n");
  // A contentVersion of null means no filter, not "rows without a version": all 10000 come back,
  // versioned or not.
  const Json all = list({{"bookId", "b1"}, {"contentVersion", nullptr}});
  ASSERT_TRUE(all.contains("ok")) << all.dump().substr(0, 300);
  ASSERT_EQ(all["ok"].size(), 10000u);
  for (std::size_t i = 0; i < all["ok"].size(); ++i) ASSERT_EQ(all["ok"][i]["chapterIndex"], i);
  // The insert leaves out several columns, so this also pins what they read as: "[]" for
  // characters and relations, 1 for the digest version, null for the href and the flavor.
  EXPECT_EQ(all["ok"][0], (Json{{"contentVersion", nullptr},
                                {"bookId", "b1"},
                                {"chapterIndex", 0},
                                {"chapterHref", nullptr},
                                {"summary", "s"},
                                {"charactersJson", "[]"},
                                {"relationsJson", "[]"},
                                {"digestVersion", 1},
                                {"flavor", nullptr},
                                {"updatedAt", "2024-01-01T00:00:00.000Z"}}));
  EXPECT_EQ(all["ok"][1]["contentVersion"], "v1");
  EXPECT_EQ(list({{"bookId", "b1"}, {"contentVersion", "v1"}})["ok"].size(), 5000u);
  // The 10001st row of the book, one over the row budget.
  exec("INSERT INTO chapter_digests (book_id, chapter_index, summary, updated_at) VALUES ('b1', 10000, 's', '')");
  EXPECT_EQ(list({{"bookId", "b1"}}),
            error_reply("memory/input-budget-exceeded", "Digest collection exceeds its read budget"));
  EXPECT_TRUE(list({{"bookId", "b1"}, {"contentVersion", 7}}).contains("error"));

  // The byte budget counts summary, characters and relations in UTF-8 bytes ("€" is three).
  exec("DELETE FROM chapter_digests");
  const std::string euro = "\xE2\x82\xAC";
  // The first row counts 4194300 + 3 + 2 + 2 = 4194307 bytes, the second 4194297 + 2 + 2 =
  // 4194301, together exactly 8388608. Were the href or flavor counted, the sum would be over;
  // were "€" counted as one character, it would be two short and the next step would still fit.
  exec("INSERT INTO chapter_digests (book_id, chapter_index, chapter_href, summary, characters_json, relations_json, "
       "flavor, updated_at) VALUES ('b2', 0, 'not counted', replace(hex(zeroblob(4194300)), '00', 'c') || '" + euro +
       "', '[]', '[]', 'not counted', ''), ('b2', 1, NULL, replace(hex(zeroblob(4194297)), '00', 'c'), '[]', '[]', "
       "NULL, '')");
  const Json fits = list({{"bookId", "b2"}});
  ASSERT_TRUE(fits.contains("ok")) << fits.dump().substr(0, 300);
  EXPECT_EQ(fits["ok"].size(), 2u);
  // "[0]" is one byte longer than "[]", which makes the sum 8388609.
  exec("UPDATE chapter_digests SET relations_json = '[0]' WHERE chapter_index = 1");
  EXPECT_EQ(list({{"bookId", "b2"}}),
            error_reply("memory/input-budget-exceeded", "Digest collection exceeds its read budget"));
}

TEST_F(MaintenanceHeadless, InsightsOfTheGlobalConversation) {
  auto insights = [&](Json target) { return host.call("conversation_insights_snapshot", {{"target", std::move(target)}}); };
  // The whole map is stored as one JSON text, so each call replaces the entries of the call
  // before.
  auto store = [&](const Json& map) {
    return host.call("set_kv", {{"key", "quire-mark-agent-insights"}, {"value", map.dump()}});
  };
  const Json global{{"kind", "global"}, {"id", "__global__"}};
  // Without the conversation row a global target is refused.
  EXPECT_EQ(insights(global), kInvalidTarget);
  const Json started = host.call(
      "commit_events",
      {{"events", Json::array({stamped("aiConversation.started", "aiConversation", "__global__",
                                       {{"conversationId", "__global__"}}, "user")})}});
  ASSERT_TRUE(started.contains("ok")) << started.dump();

  // An absent summary has a revision too, so a caller can notice when one appears later.
  EXPECT_EQ(insights(global),
            ok_reply({{"target", global},
                      {"status", "absent"},
                      {"summary", nullptr},
                      {"revision", "cins1:aad0c570ea16bd315e953c4449be5d94fd56e7701291c97c3b97413a223f2e71"}}));
  ASSERT_EQ(store({{"global", "likes maps"}}), ok_reply(nullptr));
  const Json present = insights(global);
  EXPECT_EQ(present["ok"]["status"], "present");
  EXPECT_EQ(present["ok"]["summary"], "likes maps");
  // The revision is a hash over the target, the status and the summary, so a change in any of them
  // changes it.
  EXPECT_EQ(present["ok"]["revision"],
            "cins1:" + sha256_hex(R"(["conversation-insights",1,"global","__global__","present","likes maps"])"));
  // The array form gives the kind first and the id second, and is answered exactly like the
  // object, with the target in the same form.
  EXPECT_EQ(insights(Json::array({"global", "__global__"})), present);

  // The key of the conversation wins over the plain one.
  store({{"global", "likes maps"}, {"global:__global__", "reads at night"}});
  EXPECT_EQ(insights(global)["ok"]["summary"], "reads at night");

  // A summary at the bound is answered, one byte more is not.
  store({{"global:__global__", std::string(1048576, 's')}});
  EXPECT_EQ(insights(global)["ok"]["summary"].get<std::string>().size(), 1048576u);
  store({{"global:__global__", std::string(1048577, 's')}});
  // An oversized summary is an error; it is neither shortened nor reported as absent.
  EXPECT_EQ(insights(global),
            error_reply("memory/invalid-input", "Stored conversation summary exceeds artifact bounds"));

  // Any value of the map that is not a text spoils the whole map.
  store({{"global", "likes maps"}, {"book:other", 5}});
  // The summary asked for is a good text; the number belongs to another conversation's key.
  EXPECT_EQ(insights(global), error_reply("db/error", "Invalid stored conversation insights map"));

  // Cleared, the conversation's summary is withheld (an oversized one is not even measured).
  store({{"global", std::string(1048577, 's')}});
  const Json cleared = host.call(
      "commit_events",
      {{"events", Json::array({stamped("aiConversation.cleared", "aiConversation", "__global__",
                                       {{"conversationId", "__global__"}}, "user")})}});
  ASSERT_TRUE(cleared.contains("ok")) << cleared.dump();
  // The oversized text is still in the store, so an "unavailable" answer in place of the bounds
  // error shows that the clearing is looked at first.
  const Json unavailable = insights(global);
  EXPECT_EQ(unavailable["ok"]["status"], "unavailable");
  EXPECT_EQ(unavailable["ok"]["summary"], nullptr);
}

TEST_F(MaintenanceHeadless, InsightsTargetsAreCheckedBeforeTheDatabase) {
  auto insights = [&](Json target) { return host.call("conversation_insights_snapshot", {{"target", std::move(target)}}); };
  struct Case {
    const char* rule;
    Json target;
  };
  // The object and array forms are both held to the same rules. The id with NUL is built with an
  // explicit length, because a plain C string would end at the NUL and send the acceptable id "b".
  const Case refused[] = {
      {"a book id may not name a thread", {{"kind", "book"}, {"id", "thread-1"}}},
      {"a book id may not name the global conversation", Json::array({"book", "__global__"})},
      {"a global id names the global conversation or a thread", {{"kind", "global"}, {"id", "b1"}}},
      {"the kind is exact", {{"kind", "Book"}, {"id", "b1"}}},
      {"a blank id", {{"kind", "book"}, {"id", "   "}}},
      {"an id of 257 UTF-16 units", {{"kind", "book"}, {"id", std::string(257, 'b')}}},
      {"an id with NUL", {{"kind", "book"}, {"id", std::string("b\0", 2)}}},
      {"an undeclared member", {{"kind", "book"}, {"id", "b1"}, {"title", "t"}}},
      {"a three-element array", Json::array({"book", "b1", "t"})},
      {"null", nullptr},
      {"a number", 5},
      {"a string", "book:b1"},
  };
  for (const Case& c : refused) {
    SCOPED_TRACE(c.rule);
    EXPECT_EQ(insights(c.target), kInvalidTarget);
  }
  // A well-formed target gets as far as the lookup of the book and fails there with another error,
  // so the refusals above come from the target's form alone.
  EXPECT_EQ(insights({{"kind", "book"}, {"id", "b1"}}),
            error_reply("reader/book-not-found", "Conversation book no longer exists"));
}

}  // namespace
}  // namespace qm::commands
