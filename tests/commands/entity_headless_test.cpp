// The entity registry through `quiremark --headless` over a real database: entity_query and entity_commit
// in their wire forms, decisions stamped with this device's id (local_device_get), events of other
// writers through commit_events, stale projections through stage_remote_events, the rebuild, and a data
// folder left at schema version 32 whose entity events are replayed when the program opens it.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <sqlite3.h>

#include <string>
#include <vector>

#include "core/sha256.h"
#include "core/sqlite.h"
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

// Checks how the entity registry answers queries, takes or refuses decisions, and holds its state
// across other writers, a rebuild and a migration. The fixture builds events under the program's
// own device id with a rising clock, commits them with the revision they were prepared against,
// and opens the database file itself where a reply cannot show the stored rows. That revision is a
// hash over the registry's rows, and revision_of_rows computes it a second time for comparison.
// The migration test differs in order: it fills a data folder by hand before the program starts.
const Json kInvalidDecision = error_reply("memory/invalid-input", "Invalid conditional entity decision");
const Json kInvalidQuery = error_reply("memory/invalid-query", "Invalid entity registry query");
// Shares the code memory/conflict with an outdated revision; only the message tells the two apart.
const Json kAwaitingReplay = error_reply("memory/conflict", "Entity projection is awaiting replay");
// A registry without rows still has a revision of its own, which the first commit must name as the
// expected one.
constexpr std::string_view kEmptyRevision =
    "entities1:382224ef9f381ecd897a780b5b998007aa780313e26762885d9369342c296fdd";

// The rows of a statement, columns joined by "|".
std::vector<std::string> registry_rows(sql::Connection& conn, std::string_view sql) {
  auto st = db::prepare_statement(conn, sql);
  return db::query_rows(st, {}, [](const db::Row& r) {
    std::string out;
    // A statement with one column gives its bare text with no separator, which revision_of_rows
    // needs because it hashes these strings byte for byte.
    for (int i = 0; i < r.column_count(); ++i) out += (i > 0 ? "|" : "") + r.text(i);
    return out;
  });
}

// The registry revision computed here from the rows the three statements give on this build's SQLite.
std::string revision_of_rows(sql::Connection& conn) {
  std::string stream;
  // The order of the three sections and the ORDER BY in each statement fix the byte stream, so
  // changing either changes the hash. Creation times are not selected and do not count; the last
  // event id does, for entities and redirects.
  for (const auto& [name, sql] : {
           std::pair{"entities", "SELECT json_array(id,kind,canonical_name,updated_event_id) FROM entities ORDER BY id"},
           std::pair{"aliases", "SELECT json_array(entity_id,alias) FROM entity_aliases ORDER BY entity_id,alias"},
           std::pair{"redirects",
                     "SELECT json_array(merged_id,keep_id,updated_event_id) FROM entity_redirects ORDER BY merged_id"},
       }) {
    // A zero byte opens each section, even one without rows, so an empty table still adds its name
    // to the hash.
    stream += '\0';
    stream += name;
    for (const std::string& row : registry_rows(conn, sql)) {
      stream += '\x01';
      // Writes the row's length as eight bytes, highest first: a row of 300 bytes gives six zero
      // bytes, then 01 and 2c. With the length in front, two neighbouring rows cannot hash like
      // the same text split elsewhere.
      for (int shift = 56; shift >= 0; shift -= 8) stream += static_cast<char>((row.size() >> shift) & 0xff);
      stream += row;
    }
  }
  return "entities1:" + sha256_hex(stream);
}

// Adds event builders and registry calls to the peer fixture. The base class is constructed first,
// so host can already be called when the device id below is initialised.
class EntityHeadless : public HeadlessPeerTest {
 protected:
  std::string device = host.call("local_device_get")["ok"]["deviceId"];
  // Read and raised by decision(), so each event built is stamped later than the one before it:
  // 1000, 1001 and so on, with the counter left at 0.
  std::int64_t wall_ms = 1000;

  // Building an event spends a clock tick whether or not it is ever committed, so stamps follow
  // the order in which a test builds its events.
  Json decision(std::string_view id, std::string_view type, Json payload, std::string_view aggregate_id) {
    return {{"id", id},
            {"type", type},
            {"hlc", {{"wallMs", wall_ms++}, {"counter", 0}, {"deviceId", device}}},
            {"aggregateType", "entity"},
            {"aggregateId", aggregate_id},
            {"origin", "user"},
            {"payload", std::move(payload)}};
  }
  // A null aliases argument leaves the key out altogether. Tests that want an explicit JSON null
  // set it in the payload afterwards, because the two are treated differently.
  Json resolution(std::string_view id, std::string_view entity, std::string_view name, Json aliases = nullptr) {
    Json p{{"entityId", entity}, {"kind", "person"}, {"canonicalName", name}};
    if (!aliases.is_null()) p["aliases"] = std::move(aliases);
    return decision(id, "entity.resolved", std::move(p), entity);
  }
  // The aggregate of a merge is the entity that is kept, not the one that is merged away.
  Json merger(std::string_view id, std::string_view merged, std::string_view keep) {
    return decision(id, "entity.merged", {{"mergedId", merged}, {"keepId", keep}}, keep);
  }
  Json query(Json q) { return host.call("entity_query", {{"query", std::move(q)}}); }
  std::string revision() { return query({{"kind", "identities"}})["ok"]["revision"]; }
  Json commit(const Json& event, std::string_view expected) {
    return host.call("entity_commit", {{"event", event}, {"expectedRevision", expected}});
  }
  // Asks for the current revision just before committing, for tests where the expected revision is
  // not the point.
  Json commit(const Json& event) { return commit(event, revision()); }
  // With no "after" argument the command returns the whole log; tests compare the count before and
  // after to show that a call stored nothing.
  std::size_t event_count() { return host.call("read_events_since")["ok"].size(); }
  // Reads the tables over a connection of the test's own, beside the one the running program
  // holds.
  std::vector<std::string> table(std::string_view sql) {
    sql::Connection conn = open_database();
    return registry_rows(conn, sql);
  }
};

TEST_F(EntityHeadless, TheRevisionOfTheEmptyRegistryAndOfItsRows) {
  EXPECT_EQ(query({{"kind", "identities"}}),
            ok_reply({{"kind", "identities"}, {"canonicalId", nullptr}, {"canonicalDefinition", nullptr},
                      {"items", Json::array()}, {"offset", 0}, {"nextOffset", nullptr}, {"total", 0},
                      {"revision", kEmptyRevision}}));

  const Json first = commit(resolution("r1", "e1", "Ann", {"Annie"}), kEmptyRevision);
  ASSERT_TRUE(first.contains("ok")) << first.dump();
  std::string from_rows;
  {
    sql::Connection conn = open_database();
    from_rows = revision_of_rows(conn);
  }
  // The reply carries the revision after the decision, not the expected one that was sent, so a
  // caller can chain commits without a query in between.
  EXPECT_EQ(first, ok_reply({{"entityId", "e1"}, {"canonicalId", "e1"}, {"changed", true}, {"revision", from_rows}}));
  EXPECT_EQ(revision(), from_rows);

  // The same names again under a new event id, through another writer: the event id is hashed.
  ASSERT_EQ(host.call("commit_events", {{"events", {resolution("r2", "e1", "Ann", {"Annie"})}}}),
            ok_reply({{"appended", 1}, {"applied", 1}}));
  // Only updated_event_id differs, r2 in place of r1, and that is enough to change the revision.
  EXPECT_NE(revision(), from_rows);
  sql::Connection conn = open_database();
  EXPECT_EQ(revision(), revision_of_rows(conn));
}

TEST_F(EntityHeadless, MergesLeaveFlatRedirects) {
  for (std::string_view id : {"A", "B", "C"}) ASSERT_TRUE(commit(resolution(std::string("r") += id, id, id)).contains("ok"));
  EXPECT_EQ(commit(merger("m1", "B", "A"))["ok"]["canonicalId"], "A");
  // B already points to A when A is merged into C. The earlier redirect is rewritten to B|C, so no
  // chain B to A to C is left and one lookup finds the keeper.
  const Json ac = commit(merger("m2", "A", "C"));
  EXPECT_EQ(ac["ok"]["entityId"], "C");
  EXPECT_EQ(table("SELECT merged_id, keep_id FROM entity_redirects ORDER BY merged_id"),
            (std::vector<std::string>{"A|C", "B|C"}));

  // Asking about a merged entity answers for its whole class, with C as the canonical one and the
  // members in id order.
  const Json members = query({{"kind", "members"}, {"entityId", "B"}});
  EXPECT_EQ(members["ok"]["canonicalId"], "C");
  EXPECT_EQ(members["ok"]["canonicalDefinition"], (Json{{"kind", "person"}, {"canonicalName", "C"}}));
  std::vector<std::string> ids;
  for (const Json& item : members["ok"]["items"]) ids.push_back(item["id"]);
  EXPECT_EQ(ids, (std::vector<std::string>{"A", "B", "C"}));

  const std::size_t events = event_count();
  // B is in C's class already, so the merge changes nothing: the revision stays and, as the count
  // below shows, no event is stored.
  EXPECT_EQ(commit(merger("m3", "B", "C")),
            ok_reply({{"entityId", "C"}, {"canonicalId", "C"}, {"changed", false}, {"revision", ac["ok"]["revision"]}}));
  EXPECT_EQ(event_count(), events);
  // An unknown entity is an error, unlike a merge that is merely redundant.
  EXPECT_EQ(commit(merger("m4", "nobody", "C")),
            error_reply("memory/not-found", "Merge requires two known classes with resolved keepers"));
}

TEST_F(EntityHeadless, WhatADecisionAccepts) {
  Json aliases = Json::array();
  // Thirty-two aliases are accepted; too_many below adds one and is refused at 33.
  for (int i = 0; i < 32; ++i) aliases.push_back("name " + std::to_string(i));
  const Json accepted = commit(resolution("r1", "e1", "Ann", aliases));
  ASSERT_TRUE(accepted.contains("ok")) << accepted.dump();
  EXPECT_EQ(accepted["ok"]["changed"], true);
  const std::string revision_after = accepted["ok"]["revision"];

  Json too_many = resolution("r2", "e2", "Bo", aliases);
  too_many["payload"]["aliases"].push_back("one more");
  Json null_aliases = resolution("r3", "e2", "Bo");
  // Leaving the key out is allowed, as the resolutions without aliases in other tests show, but an
  // explicit null is not.
  null_aliases["payload"]["aliases"] = nullptr;
  Json long_kind = resolution("r4", "e2", "Bo");
  long_kind["payload"]["kind"] = std::string(64, 'k') + "\u00e9";  // 65 UTF-16 units in 66 bytes
  Json other_aggregate = resolution("r5", "e2", "Bo");
  // The payload is about e2 while the aggregate says e1; the two must agree.
  other_aggregate["aggregateId"] = "e1";
  // The four go out with the current revision, so the refusal comes from the decision itself and
  // not from a conflict.
  for (const Json& e : {too_many, null_aliases, long_kind, other_aggregate})
    EXPECT_EQ(commit(e, revision_after), kInvalidDecision) << e.dump();

  // A resolution already in force, under a fresh id and a later stamp.
  const std::size_t events = event_count();
  EXPECT_EQ(commit(resolution("r6", "e1", "Ann", aliases), revision_after),
            ok_reply({{"entityId", "e1"}, {"canonicalId", "e1"}, {"changed", false}, {"revision", revision_after}}));
  EXPECT_EQ(event_count(), events);

  // Revisions: a well-formed but outdated one, then an upper-case one.
  EXPECT_EQ(commit(resolution("r7", "e2", "Bo"), kEmptyRevision),
            error_reply("memory/conflict", "Entity registry changed since the decision was prepared"));
  std::string upper = revision_after;
  // Starts at 10 to leave the prefix "entities1:" alone and raises only the hex letters after it.
  for (std::size_t i = 10; i < upper.size(); ++i) upper[i] = static_cast<char>(std::toupper(upper[i]));
  // Guards the next check: a hash made of digits alone would come out unchanged and prove nothing.
  ASSERT_NE(upper, revision_after);
  // The answer is an invalid decision, not a conflict: the form of a revision is judged before it
  // is compared.
  EXPECT_EQ(commit(resolution("r8", "e2", "Bo"), upper), kInvalidDecision);
  EXPECT_EQ(event_count(), events);
}

TEST_F(EntityHeadless, SearchAndPages) {
  ASSERT_TRUE(commit(resolution("r1", "e1", "Emil", {"emile"})).contains("ok"));
  ASSERT_TRUE(commit(resolution("r2", "e2", "\u00e9mile")).contains("ok"));  // "émile"
  ASSERT_TRUE(commit(resolution("r3", "e3", "Other")).contains("ok"));
  auto found = [&](std::string search) {
    const Json reply = query({{"kind", "identities"}, {"search", search}});
    std::vector<std::string> ids;
    for (const Json& item : reply.at("ok").at("items")) ids.push_back(item["id"]);
    return ids;
  };
  // Case is ignored for ASCII letters, and the accented name of e2 is no match for a plain e.
  EXPECT_EQ(found("EMI"), (std::vector<std::string>{"e1"}));
  // Case folding stops at ASCII: the capital É does not find é, while the exact spelling below
  // does.
  EXPECT_EQ(found("\u00c9MILE"), (std::vector<std::string>{}));  // "ÉMILE"
  EXPECT_EQ(found("\u00e9mile"), (std::vector<std::string>{"e2"}));

  const Json first = query({{"kind", "identities"}, {"limit", 2}});
  EXPECT_EQ(first["ok"]["nextOffset"], 2);
  const std::string rev = first["ok"]["revision"];
  // An offset equal to the total, 3 here, gives an empty page, and the 4 in the next loop is
  // refused.
  EXPECT_EQ(query({{"kind", "identities"}, {"offset", 3}, {"expectedRevision", rev}}),
            ok_reply({{"kind", "identities"}, {"canonicalId", nullptr}, {"canonicalDefinition", nullptr},
                      {"items", Json::array()}, {"offset", 3}, {"nextOffset", nullptr}, {"total", 3},
                      {"revision", rev}}));
  // Limits 0 and 101 fall outside the range, 10.0 is not an integer, and entityId has no place in
  // an identities query.
  for (const Json& q : {Json{{"kind", "identities"}, {"offset", 4}, {"expectedRevision", rev}},
                        Json{{"kind", "identities"}, {"limit", 0}}, Json{{"kind", "identities"}, {"limit", 101}},
                        Json{{"kind", "identities"}, {"limit", 10.0}},
                        Json{{"kind", "identities"}, {"entityId", "e1"}}})
    EXPECT_EQ(query(q), kInvalidQuery) << q.dump();

  // A new alias on e3 changes the revision, so the second page asked for under the old one is
  // refused instead of mixing two states of the registry.
  ASSERT_TRUE(commit(resolution("r4", "e3", "Other", {"Another"})).contains("ok"));
  EXPECT_EQ(query({{"kind", "identities"}, {"limit", 2}, {"offset", 2}, {"expectedRevision", rev}}),
            error_reply("memory/conflict", "Entity registry changed; restart pagination"));
}

TEST_F(EntityHeadless, OtherWritersEventsAreProjectedAndStaleProjectionsRefuseWork) {
  ASSERT_EQ(host.call("commit_events", {{"events", {resolution("r1", "e1", "A", {"B", "A", "B"})}}}),
            ok_reply({{"appended", 1}, {"applied", 1}}));
  // The alias list may repeat names and include the canonical one; each name is stored once per
  // entity.
  EXPECT_EQ(table("SELECT entity_id, alias FROM entity_aliases ORDER BY alias"),
            (std::vector<std::string>{"e1|A", "e1|B"}));
  Json null_aliases = resolution("r2", "e2", "C");
  // Through commit_events the same null gets the code memory/invalid-input with a message of its
  // own, not the text of kInvalidDecision.
  null_aliases["payload"]["aliases"] = nullptr;
  EXPECT_EQ(host.call("commit_events", {{"events", {null_aliases}}}),
            error_reply("memory/invalid-input", "Entity aliases must be an array"));

  // Taken before staging, because a query is refused afterwards. The commit below then carries the
  // right revision and can fail only for the stale projection.
  const std::string current = revision();
  // The staged event's type has nothing to do with entities, yet staging alone is enough to block
  // both query and commit.
  ASSERT_TRUE(host.call("stage_remote_events",
                        {{"events", {{{"id", "remote"},
                                      {"type", "test.unprojected"},
                                      {"hlc", {{"wallMs", 5000}, {"counter", 0}, {"deviceId", "other"}}},
                                      {"payload", Json::object()}}}}})
                  .contains("ok"));
  EXPECT_EQ(query({{"kind", "identities"}}), kAwaitingReplay);
  EXPECT_EQ(commit(resolution("r3", "e3", "D"), current), kAwaitingReplay);
}

TEST_F(EntityHeadless, TheRebuildReproducesTheRegistry) {
  // The three entities share the alias x, so the rebuild must keep an alias that is not unique
  // across entities.
  for (std::string_view id : {"A", "B", "C"}) ASSERT_TRUE(commit(resolution(std::string("r") += id, id, id, {"x"})).contains("ok"));
  ASSERT_TRUE(commit(merger("m1", "B", "A")).contains("ok"));
  ASSERT_TRUE(commit(merger("m2", "A", "C")).contains("ok"));
  const std::string before = revision();
  // Joins the three tables into one sorted list, with a letter in front of each row to tell its
  // table. It includes the creation and update times, which the revision leaves out, so this
  // comparison is the stricter one.
  const std::string_view kTables =
      "SELECT 'e|' || id || '|' || kind || '|' || canonical_name || '|' || created_at || '|' || updated_at || '|' || "
      "updated_event_id FROM entities UNION ALL SELECT 'a|' || entity_id || '|' || alias || '|' || created_at FROM "
      "entity_aliases UNION ALL SELECT 'r|' || merged_id || '|' || keep_id || '|' || updated_at || '|' || "
      "updated_event_id FROM entity_redirects ORDER BY 1";
  const std::vector<std::string> rows_before = table(kTables);

  ASSERT_TRUE(host.call("rebuild_projections").contains("ok"));
  EXPECT_EQ(table(kTables), rows_before);
  EXPECT_EQ(revision(), before);
  const Json verified = host.call("verify_projections");
  EXPECT_EQ(verified["ok"]["consistent"], true) << verified.dump();
}

TEST(EntityHeadlessMigration, AFolderAtVersion32ReplaysItsEntityEventsWhenOpened) {
  shell::testing::TempDir root;
  // The folder must be the one the peer will use under the same root, or the program would open a
  // fresh database instead of this one.
  const auto data_dir = shell::testing::peer_data_dir(root.path());
  {
    std::filesystem::create_directories(data_dir);
    auto conn = sql::Connection::open((data_dir / "quire-mark.db").string(), SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE);
    db::register_sql_functions(conn);
    // Stops at version 32, which leaves the later migrations for the program to run when it opens
    // the file.
    db::run_schema_migrations(conn, 32, {});
    // Written straight into the event log, past the program, so the registry rows found later can
    // come only from replaying these events.
    conn.exec(
        "INSERT INTO domain_events (id, type, hlc_wall_ms, hlc_counter, hlc_device, payload_json, created_at) VALUES "
        R"(('r1', 'entity.resolved', 10, 0, 'd', '{"aliases":["Bee"],"canonicalName":"B","entityId":"b","kind":"person"}', '2026-01-01T00:00:00.000Z'),)"
        R"(('r2', 'entity.resolved', 20, 0, 'd', '{"canonicalName":"A","entityId":"a","kind":"person"}', '2026-01-02T00:00:00.000Z'),)"
        R"(('m1', 'entity.merged', 30, 0, 'd', '{"keepId":"a","mergedId":"b"}', '2026-01-03T00:00:00.000Z'))");
  }
  HeadlessPeer host(root.path());
  const Json aliases = host.call("entity_query", {{"query", {{"kind", "aliases"}, {"entityId", "b"}}}});
  ASSERT_TRUE(aliases.contains("ok")) << aliases.dump();
  EXPECT_EQ(aliases["ok"]["canonicalId"], "a");
  // Asked about b, the reply covers the class of a and b. The event for a lists no aliases, yet
  // its canonical name A is there as one.
  EXPECT_EQ(aliases["ok"]["items"], (Json::array({{{"entityId", "a"}, {"alias", "A"}}, {{"entityId", "b"}, {"alias", "B"}},
                                                   {{"entityId", "b"}, {"alias", "Bee"}}})));
  auto conn = sql::Connection::open((data_dir / "quire-mark.db").string(), SQLITE_OPEN_READWRITE);
  // The program is still running on this file; the timeout makes SQLite wait up to five seconds
  // for a lock before giving up.
  conn.exec("PRAGMA busy_timeout = 5000");
  // The redirect carries the time stored with event m1, not the time of the replay.
  EXPECT_EQ(registry_rows(conn, "SELECT merged_id, keep_id, updated_at, updated_event_id FROM entity_redirects"),
            (std::vector<std::string>{"b|a|2026-01-03T00:00:00.000Z|m1"}));
  EXPECT_EQ(aliases["ok"]["revision"], revision_of_rows(conn));
}

}  // namespace
}  // namespace qm::commands
