// The entity registry over a real database: its revision against a stream built here from the rows this
// SQLite renders, the registry query (listings, search, paging, the table of refused queries), and the
// entity decisions (what changes the registry, what is refused, and that a refusal leaves nothing).
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <span>
#include <string>
#include <vector>

#include "assistant/entity_mutations.h"
#include "assistant/entity_queries.h"
#include "assistant/entity_registry.h"
#include "core/sha256.h"
#include "events/event_log.h"
#include "events/projection_state.h"
#include "json/encode.h"
#include "support/event_test_support.h"

namespace qm::assistant {
namespace {

using events::EventRow;
using Json = nlohmann::json;
using testing_support::error_of;

// Many different refusals share this one error, so a case proves its own rule only while the rest
// of its query is valid.
const CommandError kInvalidQuery = CommandError::memory_invalid_query("Invalid entity registry query");
const CommandError kInvalidDecision = CommandError::memory_invalid_input("Invalid conditional entity decision");
const CommandError kUnknownClass =
    CommandError::memory_not_found("Merge requires two known classes with resolved keepers");

// The revision as the registry defines it, computed from the rows of the three statements.
std::string revision_from_rows(sql::Connection& conn) {
  // Section names, their order, the selected columns and the ORDER BY clauses all feed the hash,
  // so changing any of them gives another revision for the same rows. The created_at and
  // updated_at columns are not selected, while updated_event_id is.
  const std::pair<std::string_view, std::string_view> sections[] = {
      {"entities", "SELECT json_array(id,kind,canonical_name,updated_event_id) FROM entities ORDER BY id"},
      {"aliases", "SELECT json_array(entity_id,alias) FROM entity_aliases ORDER BY entity_id,alias"},
      {"redirects", "SELECT json_array(merged_id,keep_id,updated_event_id) FROM entity_redirects ORDER BY merged_id"},
  };
  std::string stream;
  for (const auto& [name, sql] : sections) {
    // This must be a character: a string literal holding only a zero byte counts as empty and
    // would append nothing. The section header is written even when its table has no rows.
    stream += '\0';
    stream += name;
    auto st = db::prepare_statement(conn, sql);
    for (const std::string& row : db::query_rows(st, {}, [](const db::Row& r) { return r.text(0); })) {
      // Byte 1 opens a row as byte 0 opens a section. The length that follows settles where the
      // row ends, so two neighbouring rows cannot be regrouped into the same stream.
      stream += '\x01';
      // Eight bytes, most significant first, counting the bytes of the UTF-8 text and not its
      // characters. A row of 300 bytes gives six zero bytes, then 0x01 and 0x2c.
      for (int shift = 56; shift >= 0; shift -= 8) stream += static_cast<char>((row.size() >> shift) & 0xff);
      stream += row;
    }
  }
  // The prefix has 10 characters and the digest 64 hex digits, so a whole revision is 74
  // characters long. The query refusals cut one to 73 to get a short one.
  return "entities1:" + sha256_hex(stream);
}

// Gives each test its own database and two ways to write to it: commit goes through the decision
// checks, while record stores and projects without them. Tests use record for states that a
// decision would be refused for, such as redirects between ids that have no entities row.
class EntityRegistry : public ::testing::Test {
 protected:
  // Declared before conn and device, because both are initialised from it and members are
  // initialised in the order of declaration.
  events::testing::EventDatabase db;
  sql::Connection& conn = db.conn;
  std::string device = db.device_id();
  // The next stamp to hand out; it only grows, so a test that needs an old stamp has to write it
  // into the event itself.
  std::int64_t wall_ms = 1000;

  // A decision event of this device, stamped after every earlier one.
  EventRow decision(std::string id, std::string type, Json payload, std::string aggregate_id) {
    // The stamp is taken when the event is built, not when it is committed: the first event gets
    // 1000, the next 1001. Events must therefore be committed in the order they were built, or the
    // later commit is refused for a stamp older than the log's newest.
    EventRow e = events::testing::make_event(std::move(id), {wall_ms++, 0, device}, std::move(type));
    e.payload = std::move(payload);
    e.origin = "user";
    e.aggregate_type = "entity";
    e.aggregate_id = std::move(aggregate_id);
    return e;
  }
  // Builds a valid resolution whose aggregate is the entity itself. Kind is fixed to person; tests
  // that need another kind change the payload afterwards.
  EventRow resolution(std::string id, std::string entity, std::string name, Json aliases = nullptr) {
    Json p{{"entityId", entity}, {"kind", "person"}, {"canonicalName", name}};
    // A null argument means that the payload has no aliases member at all. A payload with an
    // explicit null, which is refused, has to be made by setting the member later.
    if (!aliases.is_null()) p["aliases"] = std::move(aliases);
    return decision(std::move(id), "entity.resolved", std::move(p), entity);
  }
  EventRow merger(std::string id, std::string merged, std::string keep) {
    // The aggregate of a merge is the keeper, not the entity that is merged away; the refusals
    // below check the opposite choice.
    return decision(std::move(id), "entity.merged", {{"mergedId", merged}, {"keepId", keep}}, keep);
  }
  // Reads the revision immediately before the decision, so a refusal seen through this helper is
  // never about an outdated revision. Tests of the revision check call commit_entity_decision with
  // their own value.
  EntityCommitResult commit(const EventRow& e) {
    return commit_entity_decision(conn, e, read_entity_registry_revision(conn));
  }
  // Events recorded as another writer (sync, a replay) would: stored and projected, no decision checks.
  void record(const EventRow& e) { events::commit_events_tx(conn, std::span(&e, 1)); }
  // Comparing the encoded text checks the order of the members and the explicit nulls along with
  // the values.
  std::string page(Json query) { return json::encode_json_text(query_entity_registry(conn, query)); }
  std::int64_t events_count() { return db.count("SELECT count(*) FROM domain_events"); }
};

TEST_F(EntityRegistry, TheRevisionHashesTheRowsAndTheirEventIdsButNotTheirTimes) {
  // The value for an empty registry is written out and not computed, so a format change made both
  // in the registry and in revision_from_rows would still fail here.
  EXPECT_EQ(read_entity_registry_revision(conn),
            "entities1:382224ef9f381ecd897a780b5b998007aa780313e26762885d9369342c296fdd");
  // The quote, the backslash and the accented letters make the rendered JSON differ from the plain
  // text, so the hash covers the escaping and byte lengths as well. The two aliases differ only in
  // the case of a non-ASCII letter.
  record(resolution("r1", "e1", "Émile \"E\" \\", {"émile", "Émile"}));
  record(resolution("r2", "e2", "B"));
  record(merger("m1", "e2", "e1"));
  const std::string three = read_entity_registry_revision(conn);
  EXPECT_EQ(three, revision_from_rows(conn));

  // Written straight to the tables, without events, so that nothing but the times changes.
  conn.exec("UPDATE entities SET created_at = 'x', updated_at = 'y'; UPDATE entity_aliases SET created_at = 'z';"
            "UPDATE entity_redirects SET updated_at = 'w'");
  EXPECT_EQ(read_entity_registry_revision(conn), three);
  // The ids of the redirect stay the same; the event id alone must give a new revision.
  conn.exec("UPDATE entity_redirects SET updated_event_id = 'm2'");
  EXPECT_NE(read_entity_registry_revision(conn), three);
  EXPECT_EQ(read_entity_registry_revision(conn), revision_from_rows(conn));
}

// Works on three classes: a with its merged member b, c alone, and keeper with its merged member
// ghost. The last two ids are known only from a redirect, so their definitions are null.
TEST_F(EntityRegistry, ListingsOfClassesMembersAndAliases) {
  record(resolution("r1", "a", "Ann", {"Annie"}));
  record(resolution("r2", "b", "Bo", {"Anne"}));
  record(resolution("r3", "c", "Cy", {"Anne"}));
  record(merger("m1", "b", "a"));
  record(merger("m2", "ghost", "keeper"));  // ids without entities rows
  // Read after the last record, because every page below carries the revision and nothing changes
  // the registry from here on.
  const std::string revision = read_entity_registry_revision(conn);

  // Only roots are listed, so b and ghost are missing and the total is 3. The canonical fields are
  // null because this listing is not about one class.
  EXPECT_EQ(page({{"kind", "identities"}}),
            R"({"kind":"identities","canonicalId":null,"canonicalDefinition":null,"items":[)"
            R"({"id":"a","definition":{"kind":"person","canonicalName":"Ann"}},)"
            R"({"id":"c","definition":{"kind":"person","canonicalName":"Cy"}},)"
            R"({"id":"keeper","definition":null}],"offset":0,"nextOffset":null,"total":3,"revision":")" +
                revision + R"("})");
  // A merged id names its root's class.
  const std::string members =
      R"({"kind":"members","canonicalId":"a","canonicalDefinition":{"kind":"person","canonicalName":"Ann"},)"
      R"("items":[{"id":"a","definition":{"kind":"person","canonicalName":"Ann"}},)"
      R"({"id":"b","definition":{"kind":"person","canonicalName":"Bo"}}],"offset":0,"nextOffset":null,"total":2,)"
      R"("revision":")" + revision + R"("})";
  EXPECT_EQ(page({{"kind", "members"}, {"entityId", "b"}}), members);
  EXPECT_EQ(page({{"kind", "members"}, {"entityId", "a"}}), members);
  // The class is found through the redirect alone: ghost leads to keeper, and both count as
  // members although neither has an entities row.
  EXPECT_EQ(page({{"kind", "members"}, {"entityId", "ghost"}}),
            R"({"kind":"members","canonicalId":"keeper","canonicalDefinition":null,"items":[)"
            R"({"id":"ghost","definition":null},{"id":"keeper","definition":null}],"offset":0,"nextOffset":null,)"
            R"("total":2,"revision":")" + revision + R"("})");
  // The aliases of every member, by alias and then entity id; paged by two.
  EXPECT_EQ(page({{"kind", "aliases"}, {"entityId", "a"}, {"limit", 2}}),
            R"({"kind":"aliases","canonicalId":"a","canonicalDefinition":{"kind":"person","canonicalName":"Ann"},)"
            R"("items":[{"entityId":"a","alias":"Ann"},{"entityId":"b","alias":"Anne"}],"offset":0,"nextOffset":2,)"
            R"("total":4,"revision":")" + revision + R"("})");
  // A page past offset 0 must name the revision of the first page. Of the four aliases Ann, Anne,
  // Annie and Bo, this takes the last two; c also has the alias Anne, but it belongs to another
  // class and is not counted.
  const auto second = query_entity_registry(
      conn, {{"kind", "aliases"}, {"entityId", "a"}, {"limit", 2}, {"offset", 2}, {"expectedRevision", revision}});
  EXPECT_EQ(json::encode_json_text(second.items), R"([{"entityId":"a","alias":"Annie"},{"entityId":"b","alias":"Bo"}])");
  // Offset 2 plus two items reaches the total of 4, so no further page is announced.
  EXPECT_EQ(second.next_offset, std::nullopt);
  // Offset equal to the total is an empty last page; one past it is refused.
  const auto end = query_entity_registry(
      conn, {{"kind", "aliases"}, {"entityId", "a"}, {"offset", 4}, {"expectedRevision", revision}});
  EXPECT_TRUE(end.items.empty());
  EXPECT_EQ(end.next_offset, std::nullopt);
  EXPECT_EQ(error_of([&] {
              query_entity_registry(conn, {{"kind", "aliases"}, {"entityId", "a"}, {"offset", 5},
                                           {"expectedRevision", revision}});
            }),
            kInvalidQuery);
  // An id outside the registry is an empty class, and any offset past 0 is beyond it.
  EXPECT_EQ(page({{"kind", "aliases"}, {"entityId", "nobody"}}),
            R"({"kind":"aliases","canonicalId":null,"canonicalDefinition":null,"items":[],"offset":0,)"
            R"("nextOffset":null,"total":0,"revision":")" + revision + R"("})");
  // The revision is the current one, so the refusal can only come from offset 1 against a total of
  // 0.
  EXPECT_EQ(error_of([&] {
              query_entity_registry(conn, {{"kind", "members"}, {"entityId", "nobody"}, {"offset", 1},
                                           {"expectedRevision", revision}});
            }),
            kInvalidQuery);
}

// The root is named Zed and its merged member x9 carries the searchable texts, so a hit on x9
// shows that the search looks through the whole class and answers with the root.
TEST_F(EntityRegistry, SearchMatchesAnyMemberAndFoldsOnlyAsciiCase) {
  record(resolution("r1", "root", "Zed"));
  record(resolution("r2", "x9", "Ada_Lovelace", {"emile"}));
  record(resolution("r3", "lone", "\u00e9mile"));  // "émile"
  record(resolution("r4", "other", "Plain"));
  record(merger("m1", "x9", "root"));
  // Returns the ids in the order of the page, unsorted, so the expected lists check the order by
  // id too. The std::get throws if an item is not an EntityMember.
  auto roots = [&](std::string search) {
    const EntityQueryPage page = query_entity_registry(conn, {{"kind", "identities"}, {"search", search}});
    std::vector<std::string> ids;
    for (const auto& item : page.items) ids.push_back(std::get<EntityMember>(item.value).id);
    return ids;
  };
  using Ids = std::vector<std::string>;
  struct Case {
    std::string search;
    Ids roots;
  };
  // Each text must match as a plain substring. The underscore finds root only through
  // Ada_Lovelace; as a wildcard it would match all three classes, and the percent sign would too.
  const Case cases[] = {
      {"EMI", {"root"}},                   // the alias "emile" of a merged member counts for its root
      {"MILE", {"lone", "root"}},          // anywhere in the text
      {"\u00c9MILE", {}},                  // "ÉMILE": lower() leaves "É" as it is, so "émile" is not found
      {"\u00e9mile", {"lone"}},
      {"X9", {"root"}},                    // a member's id
      {"zED", {"root"}},                   // the root's own name
      {"lovelace", {"root"}},              // a member's canonical name
      {"%", {}},                           // no wildcards
      {"_", {"root"}},                     // only the underscore itself
      {"", {"lone", "other", "root"}},
  };
  for (const Case& c : cases) EXPECT_EQ(roots(c.search), c.roots) << c.search;
}

// Runs on an empty registry, so the total is 0 and offset 1 is already beyond it.
TEST_F(EntityRegistry, RefusedQueries) {
  const std::string revision = read_entity_registry_revision(conn);
  // Right prefix and right length, with hex digits in upper case: only the case of the digits is
  // wrong.
  const std::string upper = "entities1:" + std::string(64, 'A');
  struct Case {
    std::string_view rule;
    Json query;
  };
  // Cases about an offset past 0 carry the current revision unless its absence is the rule under
  // test, since a missing revision gives the same error.
  const Case cases[] = {
      {"not an object", Json::array({"identities"})},
      {"kind missing", Json{{"limit", 5}}},
      {"kind unknown", Json{{"kind", "Identities"}}},
      {"kind null", Json{{"kind", nullptr}}},
      {"extra key", Json{{"kind", "identities"}, {"cursor", "x"}}},
      {"entityId with identities", Json{{"kind", "identities"}, {"entityId", "a"}}},
      {"search with members", Json{{"kind", "members"}, {"entityId", "a"}, {"search", ""}}},
      {"members without entityId", Json{{"kind", "members"}}},
      {"entityId of spaces", Json{{"kind", "aliases"}, {"entityId", " \u00a0 "}}},
      {"entityId of 257 units", Json{{"kind", "aliases"}, {"entityId", std::string(257, 'i')}}},
      {"search null", Json{{"kind", "identities"}, {"search", nullptr}}},
      {"search of 129 units", Json{{"kind", "identities"}, {"search", std::string(129, 's')}}},
      {"search of 65 astral characters", Json{{"kind", "identities"}, {"search", [] {
                                                // Each of these characters takes two UTF-16 units,
                                                // so 65 of them make 130 units and exceed the limit
                                                // of 128. A count of characters would let them pass.
                                                std::string s;
                                                for (int i = 0; i < 65; ++i) s += "\U0001F600";
                                                return s;
                                              }()}}},
      {"limit 0", Json{{"kind", "identities"}, {"limit", 0}}},
      {"limit 101", Json{{"kind", "identities"}, {"limit", 101}}},
      {"limit 10.0", Json{{"kind", "identities"}, {"limit", 10.0}}},
      {"limit text", Json{{"kind", "identities"}, {"limit", "10"}}},
      {"negative offset", Json{{"kind", "identities"}, {"offset", -1}, {"expectedRevision", revision}}},
      {"offset 2^53", Json{{"kind", "identities"}, {"offset", 9007199254740992}, {"expectedRevision", revision}}},
      {"offset without revision", Json{{"kind", "identities"}, {"offset", 1}}},
      {"offset beyond the total", Json{{"kind", "identities"}, {"offset", 1}, {"expectedRevision", revision}}},
      {"upper-case revision", Json{{"kind", "identities"}, {"expectedRevision", upper}}},
      {"short revision", Json{{"kind", "identities"}, {"expectedRevision", revision.substr(0, 73)}}},
  };
  // The rule's name is printed on failure; without it the rows could not be told apart, as they
  // all expect the same error.
  for (const Case& c : cases) EXPECT_EQ(error_of([&] { query_entity_registry(conn, c.query); }), kInvalidQuery) << c.rule;

  // At the edges of the bounds the query is accepted.
  for (const Json& q : {Json{{"kind", "identities"}, {"limit", 100}, {"search", std::string(128, 's')}},
                        Json{{"kind", "identities"}, {"limit", 1}, {"expectedRevision", revision}, {"offset", 0}},
                        Json{{"kind", "members"}, {"entityId", std::string(256, 'i')}}})
    EXPECT_EQ(error_of([&] { query_entity_registry(conn, q); }), testing_support::kNoError) << q.dump();
}

TEST_F(EntityRegistry, PagesAreGuardedByTheRevisionAndTheProjections) {
  record(resolution("r1", "a", "Ann"));
  record(resolution("r2", "b", "Bo"));
  // Two roots and a limit of 1 leave a second page at offset 1, which the next query asks for with
  // the revision of this one.
  const auto first = query_entity_registry(conn, {{"kind", "identities"}, {"limit", 1}});
  EXPECT_EQ(first.next_offset, 1);
  // The alias would not show in a listing of identities, yet it is part of the hashed rows, so the
  // pagination has to start again.
  record(resolution("r3", "b", "Bo", {"Bobby"}));  // an added alias
  EXPECT_EQ(error_of([&] {
              query_entity_registry(conn,
                                    {{"kind", "identities"}, {"offset", 1}, {"expectedRevision", first.revision}});
            }),
            CommandError::memory_conflict("Entity registry changed; restart pagination"));

  // A first page without an expected revision is refused as well: the state of the projections is
  // checked whether or not the caller names a revision.
  events::set_projections_stale(conn, true);
  EXPECT_EQ(error_of([&] { query_entity_registry(conn, {{"kind", "identities"}}); }),
            CommandError::memory_conflict("Entity projection is awaiting replay"));
  // The refusal was thrown out of the query, so this shows that no transaction is left open on the
  // connection.
  EXPECT_FALSE(conn.in_transaction());
}

TEST_F(EntityRegistry, ResolutionsChangeTheRegistryOnlyWhenTheyAddSomething) {
  // The canonical name is stored as an alias too, so this creates three alias rows: Ann, Annie and
  // A.
  const auto first = commit(resolution("r1", "e1", "Ann", {"Annie", "A."}));
  EXPECT_TRUE(first.changed);
  EXPECT_EQ(first.entity_id, "e1");
  EXPECT_EQ(first.canonical_id, "e1");
  EXPECT_EQ(first.revision, read_entity_registry_revision(conn));

  // Already in force: the same names, a subset of the aliases, and the aliases given in another order.
  for (const EventRow& e : {resolution("r2", "e1", "Ann", {"Annie", "A."}), resolution("r3", "e1", "Ann"),
                            resolution("r4", "e1", "Ann", {"A.", "Annie", "Ann"})}) {
    // All three decisions can use the first revision because none of them changes the registry.
    // The missing alias list of r3 does not remove the aliases already stored.
    const auto same = commit_entity_decision(conn, e, first.revision);
    EXPECT_FALSE(same.changed) << e.id;
    EXPECT_EQ(same.revision, first.revision) << e.id;
  }
  // A decision that changes nothing is not appended to the log either, so only r1 is there.
  EXPECT_EQ(events_count(), 1);

  // A new alias, or another kind, is a change; the old aliases remain.
  EXPECT_TRUE(commit(resolution("r5", "e1", "Ann", {"Nan"})).changed);
  EventRow other_kind = resolution("r6", "e1", "Ann");
  other_kind.payload["kind"] = "place";
  EXPECT_TRUE(commit(other_kind).changed);
  // Ann, Annie, A. and Nan: r5 added one, and r6, which gave no aliases, removed none.
  EXPECT_EQ(db.count("SELECT count(*) FROM entity_aliases"), 4);

  // A merged id's resolution is weighed against its own row, and answers its root.
  record(resolution("r7", "e2", "Bo"));
  record(merger("m1", "e2", "e1"));
  // Bobby is new for e2, so this is a change. The result names e2 as the entity that was decided
  // on and e1 as the root of its class.
  const auto merged_member = commit(resolution("r8", "e2", "Bo", {"Bobby"}));
  EXPECT_TRUE(merged_member.changed);
  EXPECT_EQ(merged_member.entity_id, "e2");
  EXPECT_EQ(merged_member.canonical_id, "e1");
  // The name Bo matches the row of e2 itself; compared with its root Ann it would have counted as
  // a change.
  EXPECT_FALSE(commit(resolution("r9", "e2", "Bo")).changed);
}

TEST_F(EntityRegistry, MergesOfKnownClasses) {
  // Three separate classes, each known through its own resolution, which a merge requires of both
  // sides.
  for (std::string id : {"A", "B", "C"}) commit(resolution("r" + id, id, id));
  const auto ba = commit(merger("m1", "B", "A"));
  EXPECT_TRUE(ba.changed);
  EXPECT_EQ(ba.entity_id, "A");
  EXPECT_EQ(ba.canonical_id, "A");
  // A is already the root of B, so merging it into C moves the whole class: B now leads through A
  // to C.
  const auto ac = commit(merger("m2", "A", "C"));
  EXPECT_EQ(ac.canonical_id, "C");
  const std::int64_t events = events_count();
  // B is in the class of C by way of A, although no event merged the two directly. The decision is
  // therefore already in force: same revision, and no event is added.
  const auto again = commit(merger("m3", "B", "C"));
  EXPECT_FALSE(again.changed);
  EXPECT_EQ(again.revision, ac.revision);
  EXPECT_EQ(events_count(), events);

  // The keeper's answer is its root even when a member was named.
  commit(resolution("rD", "D", "D"));
  const auto into_member = commit(merger("m4", "D", "B"));
  EXPECT_EQ(into_member.entity_id, "B");
  EXPECT_EQ(into_member.canonical_id, "C");

  // Ids outside the registry, and a root known only from a redirect, are refused.
  record(merger("m5", "ghost", "keeper"));
  // The ids are tried on both sides of the merge. The root keeper exists only in a redirect and
  // has no definition, so it cannot be kept, nor can its class be merged away.
  for (const EventRow& e : {merger("m6", "nobody", "A"), merger("m7", "A", "nobody"), merger("m8", "ghost", "A"),
                            merger("m9", "A", "keeper")})
    EXPECT_EQ(error_of([&] { commit(e); }), kUnknownClass) << e.id;
}

TEST_F(EntityRegistry, RefusedDecisionsLeaveNothingBehind) {
  // One accepted decision gives the log a newest stamp and a used event id, which the envelope
  // cases below need.
  commit(resolution("r0", "e0", "Zero"));
  const std::string revision = read_entity_registry_revision(conn);
  auto aliases = [](int n) {
    Json a = Json::array();
    for (int i = 0; i < n; ++i) a.push_back("alias " + std::to_string(i));
    return a;
  };
  // Builds text with twice as many UTF-16 units as characters: 33 characters are 66 units, over
  // the limit of 64 for a kind, and 32 are exactly 64.
  auto astral = [](int n) {
    std::string s;
    for (int i = 0; i < n; ++i) s += "\U0001F600";
    return s;
  };
  // Sets one member on an otherwise valid resolution, either replacing it or adding an undeclared
  // one. It writes the value as given, so an explicit null stays in the payload.
  auto resolved_with = [&](std::string id, std::string_view key, Json v) {
    EventRow e = resolution(std::move(id), "e1", "Ann");
    e.payload[std::string(key)] = std::move(v);
    return e;
  };
  struct Case {
    std::string_view rule;
    EventRow event;
    CommandError error;
  };
  EventRow other_type = resolution("x1", "e1", "Ann");
  other_type.type = "entity.renamed";
  EventRow wrong_aggregate = resolution("x2", "e1", "Ann");
  wrong_aggregate.aggregate_id = "e2";
  EventRow no_aggregate_type = resolution("x3", "e1", "Ann");
  no_aggregate_type.aggregate_type.reset();
  // The keeper e1 is not in the registry, yet the expected error is the one for an invalid
  // decision and not for an unknown class: the form of the event is checked first.
  EventRow merge_third_key = merger("x4", "e0", "e1");
  merge_third_key.payload["reason"] = "same";
  EventRow merge_by_merged = merger("x5", "e0", "e1");
  merge_by_merged.aggregate_id = "e0";
  EventRow not_object = resolution("x6", "e1", "Ann");
  not_object.payload = Json::array({"e1"});
  // The stamp is newer than that of the first r0, so the clock cannot be the reason for the
  // refusal; the repeated id is.
  EventRow reused_id = resolution("r0", "e1", "Ann");  // the id of the first decision, stamped later
  EventRow foreign_device = resolution("x7", "e1", "Ann");
  foreign_device.hlc.device_id = "another-device";
  EventRow early = resolution("x8", "e1", "Ann");
  // The logged decision is stamped 1000, so 1 lies before it. The device and the id are valid,
  // which leaves the clock as the only rule broken.
  early.hlc.wall_ms = 1;
  EventRow no_origin = resolution("x9", "e1", "Ann");
  no_origin.origin.reset();
  const CommandError envelope = CommandError::memory_invalid_input("Invalid local decision envelope");
  const Case cases[] = {
      {"another type", other_type, kInvalidDecision},
      {"aggregate id not the entity", wrong_aggregate, kInvalidDecision},
      {"aggregate type absent", no_aggregate_type, kInvalidDecision},
      {"payload not an object", not_object, kInvalidDecision},
      {"undeclared key", resolved_with("x10", "note", "hi"), kInvalidDecision},
      {"aliases null", resolved_with("x11", "aliases", nullptr), kInvalidDecision},
      {"33 aliases", resolved_with("x12", "aliases", aliases(33)), kInvalidDecision},
      {"blank alias", resolved_with("x13", "aliases", {"ok", " "}), kInvalidDecision},
      {"alias of 513 units", resolved_with("x14", "aliases", {std::string(513, 'a')}), kInvalidDecision},
      {"kind of 65 units", resolved_with("x15", "kind", std::string(65, 'k')), kInvalidDecision},
      {"kind of 33 astral characters", resolved_with("x16", "kind", astral(33)), kInvalidDecision},
      {"canonical name blank", resolved_with("x17", "canonicalName", "\u2003"), kInvalidDecision},
      {"kind missing", [&] {
         EventRow e = resolution("x18", "e1", "Ann");
         e.payload.erase("kind");
         return e;
       }(), kInvalidDecision},
      {"merge with a third key", merge_third_key, kInvalidDecision},
      {"merge aggregate is the merged id", merge_by_merged, kInvalidDecision},
      {"event id already in the log", reused_id, envelope},
      {"another device's stamp", foreign_device, envelope},
      {"origin absent", no_origin, envelope},
      {"stamp before the log's newest", early,
       CommandError::memory_conflict("Decision clock must follow the current log and checkpoint")},
  };
  for (const Case& c : cases) {
    // The revision passed in is still the current one in every round, because no earlier case
    // changed the registry. If one were accepted by mistake, the next check would show it.
    EXPECT_EQ(error_of([&] { commit_entity_decision(conn, c.event, revision); }), c.error) << c.rule;
    EXPECT_EQ(read_entity_registry_revision(conn), revision) << c.rule;
  }
  EXPECT_EQ(events_count(), 1);
  // Every refusal above used this connection, so a transaction left open by one of them would show
  // here.
  EXPECT_FALSE(conn.in_transaction());

  // The largest accepted values: 32 aliases, a kind of 64 units written as 32 astral characters.
  EXPECT_TRUE(commit(resolved_with("ok1", "aliases", aliases(32))).changed);
  // No aliases are given here; the change from person to the new kind is enough to count.
  EXPECT_TRUE(commit(resolved_with("ok2", "kind", astral(32))).changed);

  // The revision: its form, then its value, then the projections' state.
  const EventRow next = resolution("n1", "e3", "Cy");
  // A malformed revision is an invalid input, while a well-formed but outdated one is a conflict.
  EXPECT_EQ(error_of([&] { commit_entity_decision(conn, next, "entities1:" + std::string(64, 'F')); }),
            kInvalidDecision);
  // This revision was taken before ok1 and ok2 were committed, so it no longer matches.
  EXPECT_EQ(error_of([&] { commit_entity_decision(conn, next, revision); }),
            CommandError::memory_conflict("Entity registry changed since the decision was prepared"));
  // Read before the projections are marked stale, so the revision matches and only the stale state
  // can refuse the decision.
  const std::string current = read_entity_registry_revision(conn);
  events::set_projections_stale(conn, true);
  EXPECT_EQ(error_of([&] { commit_entity_decision(conn, next, current); }),
            CommandError::memory_conflict("Entity projection is awaiting replay"));
  // The three events are r0, ok1 and ok2.
  EXPECT_EQ(events_count(), 3);
}

}  // namespace
}  // namespace qm::assistant
