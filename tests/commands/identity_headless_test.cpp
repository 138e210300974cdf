// Identity consolidation through `quiremark --headless` over a real database: the snapshot and its
// revision, the work log of one revision, and the consolidation commit with its entity decisions and
// derived profile event, stamped with this device's id (local_device_get); memories through memory_put,
// other writers' events through commit_events.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <functional>
#include <string>
#include <vector>

#include "core/sqlite.h"
#include "db/query.h"
#include "support/headless_peer.h"

namespace qm::commands {
namespace {

using Json = nlohmann::json;
using shell::testing::error_reply;
using shell::testing::HeadlessPeerTest;
using shell::testing::ok_reply;

// The refusals are compared as whole replies, so a changed code fails these tests as surely as a
// reworded message.
const Json kInvalidPage = error_reply("memory/invalid-input", "Invalid identity work page");
const Json kWorkChanged = error_reply("memory/conflict", "Identity work or source set changed");
const Json kCompactFirst = error_reply("memory/invalid-input", "Compact identity work before appending more pages");
const Json kInvalidPlan = error_reply("memory/invalid-input", "Invalid identity consolidation plan");
const Json kSourcesChanged = error_reply("memory/conflict", "Identity consolidation source set changed");
// Revision of a fresh database. It is also expected when memories exist but none of them qualifies
// as a source, which shows that such a memory leaves no trace in the revision.
constexpr std::string_view kEmptyConsolidationRevision = "icg1:39aa68a7306a04634208eb51732d596713a0e8834d28ae68ac74255989a1557e";

// With the defaults the memory is active, unpinned and of user scope, so the evidence count alone
// decides whether it is a source: 2 is too few, 3 is enough.
Json identity_memory(std::string id, int evidence, bool pinned = false, std::string scope = "user",
                     std::string status = "active", std::string content = "c") {
  Json m{{"id", std::move(id)},       {"scope", std::move(scope)},     {"kind", "fact"},
         {"content", std::move(content)}, {"importance", 0.5},        {"evidenceCount", evidence},
         {"pinned", pinned},          {"status", std::move(status)},   {"createdAt", "2024-01-01T00:00:00.000Z"},
         {"updatedAt", "2024-01-01T00:00:00.000Z"}};
  // A memory of book scope carries the book it belongs to; the other scopes go without the member.
  if (m["scope"] == "book") m["bookId"] = "b1";
  return m;
}

class IdentityHeadless : public HeadlessPeerTest {
 protected:
  // The base class and its host are constructed before this member, so the peer can already be
  // asked here. Every stamp the fixture makes then carries the id of the database's own device.
  std::string device = host.call("local_device_get")["ok"]["deviceId"];
  std::int64_t wall_ms = 1700000000000;

  Json put(const Json& m) { return host.call("memory_put", {{"memory", m}}); }
  Json snapshot() { return host.call("identity_consolidation_snapshot"); }
  // at() throws when the reply is an error, so a refused snapshot ends the test here and does not
  // pass on as a null revision.
  std::string revision() { return snapshot().at("ok").at("revision"); }

  Json read(std::string_view r, std::int64_t index) {
    return host.call("identity_work_read", {{"expectedRevision", r}, {"index", index}});
  }
  // The page travels as a string inside the request, not as nested JSON. Spacing therefore reaches
  // the log unchanged, which the tests on retained pages and on size limits depend on.
  Json append(std::string_view r, std::int64_t index, std::string_view text) {
    return host.call("identity_work_append", {{"expectedRevision", r}, {"index", index}, {"json", text}});
  }
  // The count is the number of pages the caller believes the log has, folded ones included;
  // another number than the log's own is a conflict.
  Json compact(std::string_view r, std::int64_t count, std::string_view text) {
    return host.call("identity_work_compact", {{"expectedRevision", r}, {"expectedPageCount", count}, {"json", text}});
  }
  // Append and compact answer in the same form. The status tells a write (appended, compacted)
  // from a repeat that found its text already there (retained).
  static Json receipt(std::string_view r, std::int64_t count, std::string_view status) {
    return ok_reply({{"revision", r}, {"pageCount", count}, {"status", status}});
  }

  // The clock is raised before it is used, so each stamp is later than the one before while the
  // counter stays 0. The first is 1700000000001. Plans must have rising stamps, so tests create
  // their events in the order they are to be committed.
  Json stamp() { return {{"wallMs", ++wall_ms}, {"counter", 0}, {"deviceId", device}}; }
  Json entity_event(std::string_view id, std::string_view entity, std::string_view name) {
    return {{"id", id},
            {"type", "entity.resolved"},
            {"hlc", stamp()},
            {"aggregateType", "entity"},
            {"aggregateId", entity},
            {"origin", "agent"},
            {"payload", {{"entityId", entity}, {"kind", "person"}, {"canonicalName", name}}}};
  }
  // No aggregate members here, unlike in an entity event: a profile event that has one is refused
  // as an invalid plan. The origin can be changed for the same kind of check.
  Json profile_event(std::string_view id, Json consolidated, std::string_view origin = "agent") {
    return {{"id", id},
            {"type", "profile.updated"},
            {"hlc", stamp()},
            {"origin", origin},
            {"payload", {{"traits", {{"consolidated", std::move(consolidated)}}}}}};
  }
  // The consolidated profile of a snapshot: its sources, and evidence naming every source per event.
  static Json consolidated(const Json& snap, std::string summary, const std::vector<Json>& entity_events) {
    // Sources are copied in the snapshot's order, because a plan that lists the same sources in
    // another order is refused.
    Json sources = Json::array();
    Json ids = Json::array();
    for (const Json& s : snap.at("sources")) {
      sources.push_back({{"memoryId", s.at("memory").at("id")}, {"revision", s.at("revision")}});
      ids.push_back(s.at("memory").at("id"));
    }
    // One entry for each entity event, in the order of the events, and all entries share the same
    // memory ids. Without entity events the array is empty but still present.
    Json evidence = Json::array();
    for (const Json& e : entity_events) evidence.push_back({{"eventId", e.at("id")}, {"memoryIds", ids}});
    return {{"version", 1}, {"summary", std::move(summary)}, {"sources", sources}, {"entityEvidence", evidence}};
  }
  Json commit(std::string_view r, const Json& profile, const std::vector<Json>& entities, bool complete = true) {
    return host.call("identity_consolidation_commit", {{"expectedRevision", r},
                                                        {"profileEvent", profile},
                                                        {"entityEvents", entities},
                                                        {"complete", complete}});
  }
  std::size_t event_count() { return host.call("read_events_since")["ok"].size(); }
  // Opens a connection of its own for each query, so it sees what the peer has committed to the
  // database file. Columns are joined with a bar, and an SQL null is written as NULL to keep it
  // apart from empty text.
  std::vector<std::string> rows(std::string_view sql) {
    sql::Connection conn = open_database();
    auto st = db::prepare_statement(conn, sql);
    return db::query_rows(st, {}, [](const db::Row& r) {
      std::string out;
      for (int i = 0; i < r.column_count(); ++i) out += (i > 0 ? "|" : "") + (r.type(i) == 5 ? "NULL" : r.text(i));
      return out;
    });
  }
  // The whole work log as text: the work row first, then the pages by index. Numbers are cast
  // because rows() reads columns as text. A revision with one page and no checkpoint gives
  // "revision|1|0|NULL" and "0|{}"; an empty vector means no log at all.
  std::vector<std::string> work_tables() {
    std::vector<std::string> out = rows(
        "SELECT revision,CAST(page_count AS TEXT),CAST(base_index AS TEXT),checkpoint FROM identity_consolidation_work");
    for (std::string& page : rows("SELECT CAST(page_index AS TEXT),json FROM identity_consolidation_pages ORDER BY page_index"))
      out.push_back(std::move(page));
    return out;
  }
};

TEST_F(IdentityHeadless, AnEmptyDatabaseAnswersTheEmptyStateTwice) {
  const Json first = snapshot();
  // The reply is const, and operator[] on a const object must not meet a missing key, so the test
  // stops here if the call was refused.
  ASSERT_TRUE(first.contains("ok")) << first.dump();
  const Json& s = first["ok"];
  EXPECT_EQ(s["revision"], kEmptyConsolidationRevision);
  EXPECT_EQ(s["profile"]["summary"], nullptr);
  EXPECT_TRUE(s["profile"]["revision"].get<std::string>().starts_with("profile2:"));
  EXPECT_EQ(s["derived"], nullptr);
  EXPECT_TRUE(s["entitiesRevision"].get<std::string>().starts_with("entities1:"));
  EXPECT_EQ(s["sources"], Json::array());
  EXPECT_EQ(s["settled"], false);
  // Taking a snapshot writes nothing that a second one would show.
  EXPECT_EQ(snapshot(), first);
}

TEST_F(IdentityHeadless, OnlyStrongActiveUserAndGlobalMemoriesAreSources) {
  struct Case {
    Json memory;
    bool source;
  };
  // The refused memories each fail one condition: a-two has too little evidence and no pin, while
  // b-forgotten and c-book have both evidence and a pin but the wrong status or scope. d-three
  // sits exactly on the threshold, and e-pinned has only its pin.
  const std::vector<Case> cases = {
      {identity_memory("a-two", 2), false},
      {identity_memory("b-forgotten", 5, true, "user", "forgotten"), false},
      {identity_memory("c-book", 5, true, "book"), false},
      {identity_memory("d-three", 3), true},
      {identity_memory("e-pinned", 1, true, "global"), true},
  };
  for (const Case& c : cases) ASSERT_EQ(put(c.memory), ok_reply(nullptr)) << c.memory.dump();
  const Json s = snapshot().at("ok");
  std::vector<std::string> ids;
  for (const Json& source : s["sources"]) {
    ids.push_back(source["memory"]["id"]);
    EXPECT_TRUE(source["revision"].get<std::string>().starts_with("mem1:"));
  }
  // Built in the order of the cases, so the comparison covers the order of the sources too:
  // d-three, then e-pinned.
  std::vector<std::string> expected;
  for (const Case& c : cases)
    if (c.source) expected.push_back(c.memory["id"]);
  EXPECT_EQ(ids, expected);
  EXPECT_NE(s["revision"], kEmptyConsolidationRevision);
}

TEST_F(IdentityHeadless, TheRevisionMovesWhenAMemoryBecomesOrStaysASource) {
  ASSERT_EQ(put(identity_memory("m1", 2)), ok_reply(nullptr));
  EXPECT_EQ(revision(), kEmptyConsolidationRevision);  // evidence 2 is not enough
  // Putting the same id again updates the memory, and with evidence 3 it crosses the threshold.
  ASSERT_EQ(put(identity_memory("m1", 3)), ok_reply(nullptr));
  const std::string third = revision();
  EXPECT_NE(third, kEmptyConsolidationRevision);
  // A pin alone makes a source too.
  ASSERT_EQ(put(identity_memory("m2", 1)), ok_reply(nullptr));
  // m2 is stored but has evidence 1 and no pin, so the revision stays where m1 left it.
  EXPECT_EQ(revision(), third);
  ASSERT_EQ(put(identity_memory("m2", 1, true)), ok_reply(nullptr));
  const std::string pinned = revision();
  EXPECT_NE(pinned, third);
  // A source's content moves its memory revision and so the consolidation revision.
  ASSERT_EQ(put(identity_memory("m2", 1, true, "user", "active", "changed")), ok_reply(nullptr));
  EXPECT_NE(revision(), pinned);
}

TEST_F(IdentityHeadless, TheWorkLogOfOneRevision) {
  const std::string r = revision();
  // An index equal to the page count is not refused: it answers the state of the log with a null
  // page. This is how a reader finds the end, here at 0 of 0.
  EXPECT_EQ(read(r, 0), ok_reply({{"revision", r}, {"index", 0}, {"pageCount", 0}, {"baseIndex", 0},
                                  {"checkpoint", nullptr}, {"json", nullptr}}));
  EXPECT_EQ(append(r, 0, "{\"p\":0}"), receipt(r, 1, "appended"));
  EXPECT_EQ(append(r, 1, "{\"p\":1}"), receipt(r, 2, "appended"));
  EXPECT_EQ(append(r, 2, " {\"p\": 2} "), receipt(r, 3, "appended"));
  // Repeating the last append with the same text changes nothing and still succeeds, so a caller
  // that missed the reply can send it again.
  EXPECT_EQ(append(r, 2, " {\"p\": 2} "), receipt(r, 3, "retained"));
  // The same JSON value without the spaces is a conflict, since pages are compared as text. Below,
  // index 5 is a conflict as well, because with 3 pages it would leave a gap.
  EXPECT_EQ(append(r, 2, "{\"p\":2}"), kWorkChanged);
  EXPECT_EQ(append(r, 5, "{\"p\":5}"), kWorkChanged);
  // The text is kept as it came, spaces included.
  EXPECT_EQ(read(r, 2)["ok"]["json"], " {\"p\": 2} ");
  EXPECT_EQ(read(r, 3)["ok"]["json"], nullptr);

  // Compaction folds all three pages into one checkpoint. The page count stays 3 and the base
  // index rises to it, so later pages keep their numbering.
  EXPECT_EQ(compact(r, 3, "{\"c\":3}"), receipt(r, 3, "compacted"));
  EXPECT_EQ(compact(r, 3, "{\"c\":3}"), receipt(r, 3, "retained"));
  EXPECT_EQ(compact(r, 3, "{\"c\":4}"), kWorkChanged);
  // Index 0 is still answered after compaction, as the way to fetch the checkpoint and the base
  // index, although page 0 itself is gone.
  EXPECT_EQ(read(r, 0), ok_reply({{"revision", r}, {"index", 0}, {"pageCount", 3}, {"baseIndex", 3},
                                  {"checkpoint", "{\"c\":3}"}, {"json", nullptr}}));
  EXPECT_EQ(read(r, 1), kWorkChanged);  // folded into the checkpoint
  EXPECT_EQ(append(r, 3, "{}"), receipt(r, 4, "appended"));
  // Four pages counted, three of them folded: only page 3 is left as a row beside the checkpoint.
  EXPECT_EQ(work_tables(), (std::vector<std::string>{r + "|4|3|{\"c\":3}", "3|{}"}));
}

TEST_F(IdentityHeadless, RequestFormsAreRefusedBeforeTheLog) {
  const std::string r = revision();
  std::string upper = r;
  // Position 5 is the first digit after "icg1:". Digits must be lower case, so the right length
  // does not help this revision.
  upper[5] = 'A';
  // The wrapping takes 8 bytes, 6 before the filler and 2 after it, so 48000 bytes hold 47992
  // letters. The argument must be at least 8, or the subtraction wraps around.
  const auto sized = [](std::size_t bytes) { return "{\"a\":\"" + std::string(bytes - 8, 'x') + "\"}"; };
  ASSERT_EQ(sized(48000).size(), 48000u);
  struct Case {
    std::string revision;
    std::int64_t index;
    std::string text;
    Json answer;
  };
  // The order matters: the first case fills index 0 at exactly the size limit, and most later ones
  // name index 1, the next free page. They would be appended if their form were accepted, so the
  // refusal comes from the form alone. The revision has 69 characters; the last two cases have 68
  // and 70.
  const std::vector<Case> cases = {
      {r, 0, sized(48000), receipt(r, 1, "appended")},
      {r, 1, sized(48001), kInvalidPage},
      {r, 1, "[1]", kInvalidPage},
      {r, 1, "null", kInvalidPage},
      {r, 1, "\"{}\"", kInvalidPage},
      {r, 1, "{} x", kInvalidPage},
      {r, -1, "{}", kInvalidPage},
      {r, 9007199254740991, "{}", kInvalidPage},
      {upper, 1, "{}", kInvalidPage},
      {r.substr(0, 68), 1, "{}", kInvalidPage},
      {r + "0", 1, "{}", kInvalidPage},
  };
  for (const Case& c : cases) EXPECT_EQ(append(c.revision, c.index, c.text), c.answer) << c.text.size() << " " << c.index;
  EXPECT_EQ(read(upper, 0), kInvalidPage);
  EXPECT_EQ(compact(r, 0, "{}"), kInvalidPage);
  EXPECT_EQ(compact(r, 1, "[]"), kInvalidPage);
  // Spaces count toward the limit: 255999 of them and the two braces make 256001 bytes, one too
  // many.
  EXPECT_EQ(compact(r, 1, std::string(256001 - 2, ' ') + "{}"), kInvalidPage);
  // Exactly 256000 bytes pass. The count of 1 is accepted too, which shows that none of the
  // refused appends above left a page.
  EXPECT_EQ(compact(r, 1, std::string(256000 - 2, ' ') + "{}"), receipt(r, 1, "compacted"));
}

TEST_F(IdentityHeadless, AtMost4096LivePagesUntilCompacted) {
  const std::string r = revision();
  ASSERT_EQ(append(r, 0, "{}"), receipt(r, 1, "appended"));
  {
    // Pages 1 … 4094 written as the appends would have written them.
    sql::Connection conn = open_database();
    // With page 0 already appended, rows 1 to 4094 bring the log to 4095 pages. The enclosing
    // block closes this connection before the peer is called again.
    conn.exec("WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i+1 FROM n WHERE i<4094) "
              "INSERT INTO identity_consolidation_pages(page_index,json) SELECT i,'{}' FROM n");
    // The count in the work row has to agree with the page rows, or the next append would be
    // judged against the wrong index.
    conn.exec("UPDATE identity_consolidation_work SET page_count=4095 WHERE id=1");
  }
  EXPECT_EQ(append(r, 4095, "{}"), receipt(r, 4096, "appended"));
  // Page 4096 would be the 4097th live page. The second attempt gets the same answer, so the
  // refusal leaves the log as it was.
  EXPECT_EQ(append(r, 4096, "{}"), kCompactFirst);
  EXPECT_EQ(append(r, 4096, "{}"), kCompactFirst);
  EXPECT_EQ(compact(r, 4096, "{\"all\":true}"), receipt(r, 4096, "compacted"));
  // The limit is on live pages, not on the total: after compaction the base index is 4096, and a
  // count of 4097 means one live page.
  EXPECT_EQ(append(r, 4096, "{}"), receipt(r, 4097, "appended"));
  EXPECT_EQ(work_tables(), (std::vector<std::string>{r + "|4097|4096|{\"all\":true}", "4096|{}"}));
}

TEST_F(IdentityHeadless, AnOlderRevisionIsRefusedEverywhereAndChangesNothing) {
  ASSERT_EQ(put(identity_memory("m1", 3)), ok_reply(nullptr));
  const Json before = snapshot().at("ok");
  const std::string r = before["revision"];
  ASSERT_EQ(append(r, 0, "{\"p\":0}"), receipt(r, 1, "appended"));
  ASSERT_EQ(put(identity_memory("m1", 4)), ok_reply(nullptr));
  // Taken after the memory changed: the log of the old revision is still in the tables, and the
  // refused calls must leave it there.
  const std::vector<std::string> work = work_tables();
  const std::size_t events = event_count();

  EXPECT_EQ(read(r, 0), kWorkChanged);
  EXPECT_EQ(append(r, 1, "{}"), kWorkChanged);
  // This repeat would be answered as retained under a current revision; the revision is what
  // refuses it.
  EXPECT_EQ(append(r, 0, "{\"p\":0}"), kWorkChanged);
  EXPECT_EQ(compact(r, 1, "{}"), kWorkChanged);
  EXPECT_EQ(commit(r, profile_event("p1", consolidated(before, "s", {})), {}), kSourcesChanged);
  EXPECT_EQ(work_tables(), work);
  EXPECT_EQ(event_count(), events);

  // The new revision sees no log; its first page replaces the stale one.
  const std::string now = revision();
  EXPECT_EQ(read(now, 0)["ok"]["pageCount"], 0);
  EXPECT_EQ(append(now, 0, "{}"), receipt(now, 1, "appended"));
  EXPECT_EQ(work_tables(), (std::vector<std::string>{now + "|1|0|NULL", "0|{}"}));
}

TEST_F(IdentityHeadless, InvalidPlansAreRefusedAndWriteNothing) {
  ASSERT_EQ(put(identity_memory("m1", 3)), ok_reply(nullptr));
  ASSERT_EQ(put(identity_memory("m2", 3)), ok_reply(nullptr));
  const Json snap = snapshot().at("ok");
  const std::string r = snap["revision"];

  // Too many entity events is refused before anything is read, even under a revision that is not current.
  std::vector<Json> many;
  for (int i = 0; i < 33; ++i) many.push_back(entity_event("e" + std::to_string(i), "x" + std::to_string(i), "N"));
  // Well formed but not current, so its form cannot be the reason for either refusal below.
  const std::string stale = "icg1:" + std::string(64, '0');
  EXPECT_EQ(commit(stale, profile_event("p0", consolidated(snap, "s", many)), many), kInvalidPlan);
  // Without the events the same revision is reported as changed, which shows that the count is
  // checked before the revision.
  EXPECT_EQ(commit(stale, profile_event("p0", consolidated(snap, "s", {})), {}), kSourcesChanged);

  struct Case {
    std::string name;
    // Edits a plan that is valid until then, so the named change is the reason for the refusal.
    std::function<void(Json& profile, std::vector<Json>& entities)> change;
  };
  const std::vector<Case> cases = {
      {"origin user", [](Json& p, std::vector<Json>&) { p["origin"] = "user"; }},
      {"aggregate", [](Json& p, std::vector<Json>&) { p["aggregateType"] = "profile"; }},
      {"second traits member", [](Json& p, std::vector<Json>&) { p["payload"]["traits"]["other"] = 1; }},
      {"second payload member", [](Json& p, std::vector<Json>&) { p["payload"]["summary"] = "s"; }},
      {"version 2", [](Json& p, std::vector<Json>&) { p["payload"]["traits"]["consolidated"]["version"] = 2; }},
      {"version 1.0", [](Json& p, std::vector<Json>&) { p["payload"]["traits"]["consolidated"]["version"] = 1.0; }},
      {"extra member", [](Json& p, std::vector<Json>&) { p["payload"]["traits"]["consolidated"]["x"] = 1; }},
      {"sources reordered",
       [](Json& p, std::vector<Json>&) {
         Json& s = p["payload"]["traits"]["consolidated"]["sources"];
         std::swap(s[0], s[1]);
       }},
      {"equal entity stamps", [](Json&, std::vector<Json>& e) { e[1]["hlc"] = e[0]["hlc"]; }},
      {"profile before the last entity event",
       [](Json& p, std::vector<Json>& e) { p["hlc"]["wallMs"] = e[1]["hlc"]["wallMs"].get<std::int64_t>() - 1; }},
      {"entity id twice",
       [](Json& p, std::vector<Json>& e) {
         // The evidence is changed along with the event, so it still matches the events one by one
         // and the repeated id is the only thing wrong.
         e[1]["id"] = e[0]["id"];
         p["payload"]["traits"]["consolidated"]["entityEvidence"][1]["eventId"] = e[0]["id"];
       }},
      {"evidence names a memory twice",
       [](Json& p, std::vector<Json>&) {
         p["payload"]["traits"]["consolidated"]["entityEvidence"][0]["memoryIds"] = {"m1", "m1"};
       }},
      {"evidence names no source",
       [](Json& p, std::vector<Json>&) { p["payload"]["traits"]["consolidated"]["entityEvidence"][0]["memoryIds"] = {"m3"}; }},
      {"empty evidence",
       [](Json& p, std::vector<Json>&) {
         p["payload"]["traits"]["consolidated"]["entityEvidence"][0]["memoryIds"] = Json::array();
       }},
  };
  const std::size_t events = event_count();
  for (const Case& c : cases) {
    // The case name goes into the ids, so no case reuses an id of an earlier one. Stamps rise from
    // the first entity event over the second to the profile event: n, n+1, n+2. The case that
    // moves the profile back gives it n.
    std::vector<Json> entities = {entity_event("ea-" + c.name, "ann", "Ann"), entity_event("eb-" + c.name, "bob", "Bob")};
    Json profile = profile_event("p-" + c.name, consolidated(snap, "s", entities));
    c.change(profile, entities);
    EXPECT_EQ(commit(r, profile, entities), kInvalidPlan) << c.name;
  }
  EXPECT_EQ(event_count(), events);
  EXPECT_EQ(snapshot().at("ok"), snap);
}

TEST_F(IdentityHeadless, WithoutSourcesOnlyAnEmptySummaryAndNoEntityEventsPass) {
  const Json snap = snapshot().at("ok");
  const std::string r = snap["revision"];
  std::vector<Json> one = {entity_event("e1", "ann", "Ann")};
  EXPECT_EQ(commit(r, profile_event("p1", consolidated(snap, "s", {})), {}), kInvalidPlan);
  Json with_entity = consolidated(snap, "", {});
  // The memory list is empty because there is no source to name; the entity event is refused all
  // the same.
  with_entity["entityEvidence"] = {{{"eventId", "e1"}, {"memoryIds", Json::array()}}};
  EXPECT_EQ(commit(r, profile_event("p2", with_entity), one), kInvalidPlan);
  const Json done = commit(r, profile_event("p3", consolidated(snap, "", {})), {});
  ASSERT_TRUE(done.contains("ok")) << done.dump();
  EXPECT_EQ(done["ok"]["emittedEventIds"], Json::array({"p3"}));
}

TEST_F(IdentityHeadless, ACompleteCommitSettlesAndAnIncompleteOneUnsettles) {
  ASSERT_EQ(put(identity_memory("m1", 3)), ok_reply(nullptr));
  const Json snap = snapshot().at("ok");
  const std::string r = snap["revision"];
  // Gives the commit a log to clear; the tables are checked to be empty afterwards.
  ASSERT_EQ(append(r, 0, "{}"), receipt(r, 1, "appended"));
  std::vector<Json> entities = {entity_event("e1", "ann", "Ann"), entity_event("e2", "bob", "Bob")};
  const Json value = consolidated(snap, "Reads at night.", entities);
  const Json done = commit(r, profile_event("p1", value), entities);
  ASSERT_TRUE(done.contains("ok")) << done.dump();
  // The sources are unchanged, yet the revision moves: it covers the stored consolidation as well.
  // A caller that goes on must use the revision from this reply.
  const std::string after = done["ok"]["revision"];
  EXPECT_NE(after, r);
  // Entity events come in plan order, with the profile event last.
  EXPECT_EQ(done["ok"]["emittedEventIds"], Json::array({"e1", "e2", "p1"}));
  EXPECT_EQ(done["ok"]["settled"], true);

  const Json settled = snapshot().at("ok");
  EXPECT_EQ(settled["revision"], after);
  EXPECT_EQ(settled["settled"], true);
  EXPECT_EQ(settled["derived"], value);
  EXPECT_EQ(work_tables(), std::vector<std::string>{});
  EXPECT_EQ(read(r, 0), kWorkChanged);

  // An incomplete commit: an entity decision already in force emits nothing, the new evidence is a new
  // derived value, and the settled mark goes.
  std::vector<Json> again = {entity_event("e3", "ann", "Ann")};
  const Json undone = commit(after, profile_event("p2", consolidated(settled, "Reads at night.", again)), again, false);
  ASSERT_TRUE(undone.contains("ok")) << undone.dump();
  EXPECT_EQ(undone["ok"]["emittedEventIds"], Json::array({"p2"}));
  EXPECT_EQ(undone["ok"]["settled"], false);
  EXPECT_EQ(snapshot().at("ok")["revision"], undone["ok"]["revision"]);
  EXPECT_EQ(snapshot().at("ok")["settled"], false);
}

TEST_F(IdentityHeadless, ACommitThatChangesNothingKeepsTheRevisionAndOnlyMovesTheMark) {
  ASSERT_EQ(put(identity_memory("m1", 3)), ok_reply(nullptr));
  const Json first = commit(revision(), profile_event("p1", consolidated(snapshot().at("ok"), "s", {})), {});
  ASSERT_TRUE(first.contains("ok")) << first.dump();
  const std::string r = first["ok"]["revision"];
  const Json value = consolidated(snapshot().at("ok"), "s", {});
  // The first round repeats the mark already set, the second takes it away and the third sets it
  // again, all under one revision.
  for (const bool complete : {true, false, true}) {
    const std::size_t events = event_count();
    // The id is built before profile_event raises the clock, so the first round uses
    // p-1700000000001, the stamp p1 had, and each later round gets a new id.
    EXPECT_EQ(commit(r, profile_event("p-" + std::to_string(wall_ms), value), {}, complete),
              ok_reply({{"revision", r}, {"emittedEventIds", Json::array()}, {"settled", complete}}));
    EXPECT_EQ(snapshot().at("ok")["settled"], complete);
    EXPECT_EQ(event_count(), events);
  }
}

TEST_F(IdentityHeadless, AnEqualDerivedValueAppendsNoProfileEventButNumberKindsDiffer) {
  ASSERT_EQ(put(identity_memory("m1", 3)), ok_reply(nullptr));
  Json snap = snapshot().at("ok");
  // The stored value written by another writer, with version 1.0.
  Json stored = consolidated(snap, "s", {});
  stored["version"] = 1.0;
  ASSERT_EQ(host.call("commit_events", {{"events", {profile_event("w1", stored)}}}),
            ok_reply({{"appended", 1}, {"applied", 1}}));
  snap = snapshot().at("ok");
  // Json treats 1 and 1.0 as equal, so only the dumped texts show that the 1.0 was kept.
  ASSERT_EQ(snap["derived"].dump(), stored.dump());

  // 1 is not 1.0: the event is appended.
  const Json first = commit(snap["revision"].get<std::string>(), profile_event("p1", consolidated(snap, "s", {})), {});
  ASSERT_TRUE(first.contains("ok")) << first.dump();
  EXPECT_EQ(first["ok"]["emittedEventIds"], Json::array({"p1"}));

  // The same value, stored with its members in another order, and one entity event that changes the
  // registry beside one that does not: only the changing entity event is emitted.
  ASSERT_EQ(host.call("commit_events", {{"events", {entity_event("e0", "ann", "Ann")}}}),
            ok_reply({{"appended", 1}, {"applied", 1}}));
  snap = snapshot().at("ok");
  // Ann is already in the registry through e0, so e1 changes nothing, while Bob is new.
  std::vector<Json> entities = {entity_event("e1", "ann", "Ann"), entity_event("e2", "bob", "Bob")};
  const Json value = consolidated(snap, "s", entities);
  ASSERT_EQ(host.call("commit_events", {{"events", {profile_event("w2", value)}}}),
            ok_reply({{"appended", 1}, {"applied", 1}}));
  {
    // Json sorts its members by name, so value begins with entityEvidence; ordered_json keeps the
    // order of insertion and begins with version. The check below makes sure that the two texts
    // really differ.
    nlohmann::ordered_json reversed;
    for (const char* key : {"version", "summary", "sources", "entityEvidence"}) reversed[key] = value.at(key);
    ASSERT_NE(reversed.dump(), value.dump());
    sql::Connection conn = open_database();
    auto st = db::prepare_statement(conn, "UPDATE user_profile SET traits_json=?1 WHERE id='local'");
    // Written straight into the table and not through an event, so the stored text keeps this
    // order. Exactly one row must be hit, or the test would go on with the old text.
    ASSERT_EQ(db::execute(st, {nlohmann::ordered_json{{"consolidated", reversed}}.dump()}), 1);
  }
  snap = snapshot().at("ok");
  for (Json& e : entities) e["hlc"] = stamp();  // after the other writer's event
  const std::size_t events = event_count();
  const Json second = commit(snap["revision"].get<std::string>(), profile_event("p2", value), entities);
  ASSERT_TRUE(second.contains("ok")) << second.dump();
  EXPECT_EQ(second["ok"]["emittedEventIds"], Json::array({"e2"}));
  // One event more, e2: the profile event is left out because member order does not count as a
  // difference.
  EXPECT_EQ(event_count(), events + 1);
}

}  // namespace
}  // namespace qm::commands
