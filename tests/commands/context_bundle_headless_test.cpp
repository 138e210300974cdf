// Context bundles through `quiremark --headless` over a real database: the source revision, publication,
// history pages, reads, a sealed context resource proving its revision, the profile context, and the
// rebuild of both bundle tables from the log. Events are stamped by this device (local_device_get);
// states the page cannot make (a missing or damaged clock row, removed item rows, stale projections) are
// written into the program's database file between two calls.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <sqlite3.h>

#include <cstdint>
#include <filesystem>
#include <regex>
#include <string>
#include <vector>

#include "assistant/context_bundle.h"
#include "core/sqlite.h"
#include "db/query.h"
#include "db/sql_functions.h"
#include "json/decode.h"
#include "support/headless_peer.h"
#include "support/test_support.h"

namespace qm::commands {
namespace {

using Json = nlohmann::json;
using shell::testing::error_reply;
using shell::testing::HeadlessPeerTest;
using shell::testing::ok_reply;

// The version that belongs to user_content("src-1") with no items. It is written out rather than
// computed, so a change in how the program derives versions makes the first publication below
// fail, which bundle_of() could not show.
constexpr std::string_view kKnownVersion = "cb1:d978b0fc094307fbc3432df7dcf78a731adfab87872a7295a59bf64cea9b6e65";
const Json kInvalidBundleQuery = error_reply("memory/invalid-query", "Invalid context bundle query");
// Answers a read of a sealed context resource once the source revision it was committed under no
// longer holds.
const Json kStaleProof = error_reply("memory/conflict", "Context source proof is no longer current");
const Json kInvalidStored = error_reply("db/error", "Invalid stored context bundle");

// The smallest content the tests publish. The version is derived from the content, so the source
// revision is the handle for making distinct bundles: "src-1" and "src-2" give two versions with
// all else equal.
Json user_content(std::string source_revision, Json items = Json::array()) {
  return Json{{"format", "quiremark.context"},      {"schemaVersion", 1},
              {"recipeVersion", 1},                  {"kind", "user_profile_context"},
              {"scope", {{"kind", "user"}}},         {"sourceRevision", std::move(source_revision)},
              {"items", std::move(items)},           {"omissions", Json::array()}};
}

// Computes the version with the program's own function, so content and version agree by
// construction. A test that needs a mismatch has to alter the payload afterwards.
Json bundle_of(const Json& content) {
  return Json{{"version", assistant::context_bundle_version(json::decode_value<assistant::Content>(content))},
              {"content", content}};
}

// The parameters are the values the profile context selects on: scope, evidence count, pin and
// status. The rest is fixed so that it cannot affect which memories are chosen.
Json memory_json(std::string id, std::string scope, int evidence, bool pinned = false, std::string status = "active") {
  return {{"id", std::move(id)},       {"scope", std::move(scope)}, {"kind", "fact"},
          {"content", "c"},            {"importance", 0.5},         {"evidenceCount", evidence},
          {"pinned", pinned},          {"status", std::move(status)}, {"createdAt", "2024-01-01T00:00:00.000Z"},
          {"updatedAt", "2024-01-01T00:00:00.000Z"}};
}

class ContextBundleHeadless : public HeadlessPeerTest {
 protected:
  ContextBundleHeadless() {
    // The device id is needed for the clock stamp of every event the tests build. The wait then
    // ends before a test body opens the database file on its own connection.
    device = host.call("local_device_get").at("ok").at("deviceId");
    host.wait_for_window_placement_save();
  }

  // A second connection to the file the running program uses. SQLite keeps application-defined
  // functions per connection, so they have to be registered on each one opened here.
  sql::Connection open_file() {
    auto conn = open_database();
    db::register_sql_functions(conn);
    return conn;
  }
  void exec(const std::string& sql) { open_file().exec(sql); }
  // Reads the first column only, as text. Callers therefore cast numbers or join several columns
  // into one with ||.
  std::vector<std::string> texts(const std::string& sql) {
    auto conn = open_file();
    sql::Statement st = conn.prepare(sql);
    return db::query_rows(st, {}, [](const db::Row& r) { return r.text(0); });
  }
  std::int64_t event_count() { return std::stoll(texts("SELECT CAST(count(*) AS TEXT) FROM domain_events").at(0)); }

  // A reply without "ok" makes at() throw, which fails the test at this call instead of passing an
  // empty revision on.
  std::string revision() { return host.call("context_bundle_source_revision").at("ok"); }
  Json put(const Json& m) { return host.call("memory_put", {{"memory", m}}); }

  Json publish_event(const Json& bundle) {
    // Each call gives a fresh id and a wall time one second later: the first event is cb1 at
    // 1700000001000, the second cb2 at 1700000002000. Two events for the same bundle thus differ
    // in id, and bundles published in turn have a clear newest.
    ++n;
    return Json{{"id", "cb" + std::to_string(n)},
                {"type", "context.bundlePublished"},
                {"hlc", {{"wallMs", 1700000000000 + 1000 * n}, {"counter", 0}, {"deviceId", device}}},
                {"origin", "user"},
                {"aggregateType", "contextBundle"},
                {"aggregateId", bundle.at("version")},
                {"payload", bundle}};
  }
  // Takes the expected revision from the caller, so that a test can publish with one that was read
  // before the sources moved.
  Json publish(const Json& event, const std::string& expected) {
    return host.call("context_bundle_publish", {{"event", event}, {"expectedReadRevision", expected}});
  }
  // Reads the revision right before publishing, for tests in which the sources are not meant to be
  // in the way.
  Json publish(const Json& bundle) { return publish(publish_event(bundle), revision()); }
  Json history(Json query) { return host.call("context_bundle_history", {{"query", std::move(query)}}); }
  Json read(std::string_view version) {
    return host.call("context_bundle_read",
                     {{"query", {{"kind", "user_profile_context"}, {"scope", {{"kind", "user"}}}, {"version", version}}}});
  }

  std::string device;
  int n = 0;
};

// "changed" is false when the version was stored already; the reply is a success in both cases.
Json publication_reply(std::string_view version, bool changed) {
  return ok_reply({{"version", version}, {"changed", changed}, {"persistence", "event-log"}});
}

TEST_F(ContextBundleHeadless, TheSourceRevisionCountsFromStartUpAndAfterTheWipeStartsAtZero) {
  const std::regex form("cbsource1:[0-9a-f]{32}:([0-9]+)");
  // The match holds iterators into the string it was run on, so the replies are kept in named
  // strings that outlive its use.
  std::smatch m;
  const std::string fresh = revision();
  ASSERT_TRUE(std::regex_match(fresh, m, form)) << fresh;

  // Without its clock row the program starts a new one at zero on the next request. Asking again
  // does not advance it, while storing a memory does.
  exec("DELETE FROM context_bundle_source_clock");
  const std::string first = revision();
  ASSERT_TRUE(std::regex_match(first, m, form)) << first;
  EXPECT_EQ(m[1].str(), "0");
  EXPECT_EQ(revision(), first);
  ASSERT_EQ(put(memory_json("m1", "user", 1)), ok_reply(nullptr));
  // Swapping the last character is enough because the counter is the single digit 0 here. The
  // prefix must stay the same, so the generation part is compared as well.
  EXPECT_EQ(revision(), first.substr(0, first.size() - 1) + "1");
}

TEST_F(ContextBundleHeadless, PublicationIsRefusedOnceTheSourcesMovedAndStoresAVersionOnce) {
  const Json bundle{{"version", kKnownVersion}, {"content", user_content("src-1")}};
  // Read once and reused by every publication below, so the last one carries a revision that is
  // out of date by then.
  const std::string at = revision();
  EXPECT_EQ(publish(publish_event(bundle), at), publication_reply(kKnownVersion, true));
  const std::int64_t events = event_count();
  // The event has a new id but the same bundle, so it is the version that decides whether
  // something is stored. No second event is logged.
  EXPECT_EQ(publish(publish_event(bundle), at), publication_reply(kKnownVersion, false));
  EXPECT_EQ(event_count(), events);

  // The aggregate id has the shape of a version but is not the one in the payload. The other
  // envelope is correct except for an additional createdAt, which is refused too.
  Json other_id = publish_event(bundle);
  other_id["aggregateId"] = "cb1:" + std::string(64, '0');
  Json created = publish_event(bundle);
  created["createdAt"] = "2024-01-01T00:00:00.000Z";
  for (const Json& e : {other_id, created})
    EXPECT_EQ(publish(e, at), error_reply("memory/invalid-input", "Invalid bundle publication envelope"));
  Json broken = publish_event(bundle);
  // The version in the payload and the aggregate id still agree, so the envelope passes, and the
  // refusal comes from content that no longer yields that version.
  broken["payload"]["content"]["sourceRevision"] = "src-2";
  EXPECT_EQ(publish(broken, at), error_reply("memory/invalid-input", "Invalid context bundle"));

  ASSERT_EQ(put(memory_json("m1", "user", 1)), ok_reply(nullptr));
  // This bundle is valid and new, which leaves the moved source revision as the reason for the
  // conflict.
  EXPECT_EQ(publish(publish_event(bundle_of(user_content("src-2"))), at),
            error_reply("memory/conflict", "Context sources changed during assembly"));
  // Neither the refusals nor the memory_put added a row to domain_events, though the latter did
  // move the source revision.
  EXPECT_EQ(event_count(), events);
}

// A bundle published in its record's array form is the same bundle: it is stored in the log in its object
// form, the one every reader of the log takes, and reads back as published.
TEST_F(ContextBundleHeadless, ABundleInArrayFormIsStoredInItsObjectForm) {
  const Json content = user_content("src-1", Json::array({{{"kind", "memory"}, {"id", "m1"}, {"revision", "r1"},
                                                           {"label", "L"}, {"text", "T"}}}));
  const Json bundle = bundle_of(content);
  Json event = publish_event(bundle);
  // The array form lists values in field order without names: the scope becomes ["user"] and the
  // item becomes kind, id, revision, label, text. Json::array is spelled out because nlohmann
  // reads a brace list made up of string-led pairs as an object.
  event["payload"] = Json::array({bundle.at("version"),
                                  Json::array({"quiremark.context", 1, 1, "user_profile_context", Json::array({"user"}),
                                               "src-1", Json::array({Json::array({"memory", "m1", "r1", "L", "T"})}),
                                               Json::array()})});
  ASSERT_EQ(publish(event, revision()), publication_reply(bundle.at("version").get<std::string>(), true));
  // Compared as text, not as parsed JSON. dump() writes object keys in sorted order without
  // spaces, so the log must hold exactly that form.
  EXPECT_EQ(texts("SELECT payload_json FROM domain_events WHERE id = '" + event.at("id").get<std::string>() + "'"),
            std::vector<std::string>{bundle.dump()});
  EXPECT_EQ(read(bundle.at("version").get<std::string>()).at("ok").at("content"), content);
}

TEST_F(ContextBundleHeadless, HistoryPagesUnderTheRevisionOfTheWholeList) {
  const Json selector{{"kind", "user_profile_context"}, {"scope", {{"kind", "user"}}}};
  const Json empty = history(selector);
  // An empty list has a revision of its own, so a client can hold on to one before anything is
  // published.
  EXPECT_EQ(empty, ok_reply({{"items", Json::array()},
                             {"nextOffset", nullptr},
                             {"offset", 0},
                             {"revision", "cbhist1:a1ffa8d7bf2da0066cc67af5052b2cebc0ec3c2dea96fb04f801226ab359ac58"},
                             {"selector", selector},
                             {"total", 0}}));

  std::vector<std::string> versions;
  for (const char* source : {"src-1", "src-2", "src-3"}) {
    const Json bundle = bundle_of(user_content(source));
    ASSERT_EQ(publish(bundle).at("ok").at("changed"), true);
    versions.push_back(bundle.at("version"));
  }
  // Another kind does not move this list.
  Json intent = user_content("src-1");
  // The kind is part of the content, so this is a new version although the source revision repeats
  // "src-1". The total below stays 3.
  intent["kind"] = "reading_intent_context";
  ASSERT_EQ(publish(bundle_of(intent)).at("ok").at("changed"), true);

  Json query = selector;
  // Three bundles at two per page: the first page holds the two newest and points to offset 2, the
  // second holds the oldest and ends with a null nextOffset.
  query["limit"] = 2;
  const Json first = history(query).at("ok");
  EXPECT_EQ(first.at("total"), 3);
  EXPECT_EQ(first.at("nextOffset"), 2);
  ASSERT_EQ(first.at("items").size(), 2u);
  EXPECT_EQ(first.at("items")[0].at("version"), versions[2]);  // newest first
  EXPECT_EQ(first.at("items")[1].at("version"), versions[1]);

  query["offset"] = 2;
  // A page after the first has to name the revision of the list it continues; the unrevised query
  // below is refused for leaving it out.
  query["expectedRevision"] = first.at("revision");
  const Json second = history(query).at("ok");
  ASSERT_EQ(second.at("items").size(), 1u);
  EXPECT_EQ(second.at("items")[0].at("version"), versions[0]);
  EXPECT_EQ(second.at("nextOffset"), nullptr);

  // An offset equal to the total is a valid empty page, while one past it is an invalid query.
  query["offset"] = 3;
  EXPECT_EQ(history(query).at("ok").at("items"), Json::array());
  query["offset"] = 4;
  EXPECT_EQ(history(query), kInvalidBundleQuery);
  Json unrevised = selector;
  unrevised["offset"] = 1;
  // A null limit is not the same as an absent one, which the selector alone shows to be allowed.
  // The book scope is refused together with this kind.
  Json null_limit = selector;
  null_limit["limit"] = nullptr;
  Json book = selector;
  book["scope"] = {{"kind", "book"}, {"id", "b1"}};
  for (const Json& q : {unrevised, null_limit, book}) EXPECT_EQ(history(q), kInvalidBundleQuery) << q.dump();

  ASSERT_EQ(publish(bundle_of(user_content("src-4"))).at("ok").at("changed"), true);
  // Back to an offset that was valid before, so that the conflict comes from the revision, which
  // the fourth bundle has changed.
  query["offset"] = 2;
  EXPECT_EQ(history(query), error_reply("memory/conflict", "Context history changed; restart pagination"));
}

TEST_F(ContextBundleHeadless, AReadRevalidatesTheStoredBundle) {
  // The bundle needs an item, because the last step removes the item rows and a bundle without
  // items would have none to lose.
  const Json bundle = bundle_of(user_content("src-1", Json::array({{{"kind", "memory"}, {"id", "m1"}, {"revision", "r1"},
                                                                   {"label", "L"}, {"text", "T"}}})));
  const std::string version = bundle.at("version");
  // A well-formed version that is not stored reads as null, not as an error.
  EXPECT_EQ(read(version), ok_reply(nullptr));
  ASSERT_EQ(publish(bundle).at("ok").at("changed"), true);
  EXPECT_EQ(read(version), ok_reply({{"content", bundle.at("content")}, {"version", version}}));

  std::string upper = version;
  // Index 10 lies behind the four characters of "cb1:", so it is the seventh hex digit. An
  // upper-case digit makes the query invalid rather than merely unknown.
  upper[10] = 'A';
  EXPECT_EQ(read(upper), kInvalidBundleQuery);
  // The profile row may or may not exist yet, hence the upsert. While the flag is set, even an
  // intact bundle is not readable.
  exec("INSERT INTO sync_profile (id, projections_stale, updated_at) VALUES (1, 1, 't') "
       "ON CONFLICT(id) DO UPDATE SET projections_stale = 1");
  EXPECT_EQ(read(version), error_reply("memory/conflict", "Context history is awaiting projection replay"));
  // The flag is cleared first, as the read would otherwise stop at it and not get to the missing
  // item rows.
  exec("UPDATE sync_profile SET projections_stale = 0");
  exec("DELETE FROM context_bundle_items");
  EXPECT_EQ(read(version), kInvalidStored);
}

TEST_F(ContextBundleHeadless, ASealedContextResourceProvesItsRevisionOnEveryRead) {
  const std::string text = Json{{"version", kKnownVersion}, {"content", user_content("src-1")}}.dump() + "\n";
  // Creates, fills and commits a resource under the revision of that moment. The checks are EXPECT
  // because ASSERT returns without a value, which does not compile in a lambda that returns the
  // id.
  auto sealed_resource = [&] {
    const std::string id = host.call("resource_create").at("ok").at("id");
    EXPECT_TRUE(host.call_raw("resource_append", {{"x-resource-id", id}, {"x-resource-offset", "0"}},
                              testing_support::bytes_of(text))
                    .contains("ok"));
    EXPECT_EQ(host.call("resource_commit_context", {{"id", id}, {"expectedReadRevision", revision()}}),
              ok_reply(nullptr));
    return id;
  };
  auto read_all = [&](const std::string& id) {
    return host.call("resource_read", {{"id", id}, {"offset", 0}, {"length", text.size()}});
  };
  const std::string id = sealed_resource();
  EXPECT_EQ(shell::testing::ok_bytes(read_all(id)), testing_support::bytes_of(text));
  // The resource's bytes are untouched; moving the source revision alone makes them unreadable.
  ASSERT_EQ(put(memory_json("m1", "user", 1)), ok_reply(nullptr));
  EXPECT_EQ(read_all(id), kStaleProof);

  // A new resource is sealed under the current revision, so the damaged clock is what makes its
  // read fail.
  const std::string damaged = sealed_resource();
  // Cuts the first character off the stored generation. The read answers with the same conflict as
  // for a moved revision, not with a database error.
  exec("UPDATE context_bundle_source_clock SET generation = substr(generation, 2)");
  EXPECT_EQ(read_all(damaged), kStaleProof);
}

TEST_F(ContextBundleHeadless, TheProfileContextListsTheSourcesOfTheDerivedProfile) {
  const Json fresh = host.call("profile_context").at("ok");
  EXPECT_EQ(fresh.at("derived"), nullptr);
  EXPECT_EQ(fresh.at("sourceConditions"), Json::array());
  EXPECT_EQ(fresh.at("profile"), host.call("profile_inspect").at("ok"));

  // Chosen are m0 and m1, user memories with 9 and 3 pieces of evidence, and m4, which has none
  // but is pinned. Left out are m2 with only 2, m3 with a book scope and m5, which is forgotten
  // despite its 7.
  for (const Json& m : {memory_json("m4", "global", 0, true), memory_json("m1", "user", 3), memory_json("m2", "user", 2),
                        memory_json("m3", "book:b1", 5), memory_json("m5", "user", 7, false, "forgotten"), memory_json("m0", "user", 9)})
    ASSERT_EQ(put(m), ok_reply(nullptr));
  // The value under traits.consolidated is what the context reports as "derived"; before this
  // event it is null.
  const Json traits_event{{"id", "traits"},
                          {"type", "profile.updated"},
                          {"hlc", {{"wallMs", 1700000000000}, {"counter", 0}, {"deviceId", device}}},
                          {"payload", {{"traits", {{"consolidated", {{"v", 1}}}}}}}};
  ASSERT_EQ(host.call("commit_events", {{"events", {traits_event}}}), ok_reply({{"appended", 1}, {"applied", 1}}));

  Json expected = Json::array();
  // The expected order is by id, although m4 was stored first and m0 last. Revisions are taken
  // from memory_inspect, so both commands must agree on them.
  for (const char* id : {"m0", "m1", "m4"})
    expected.push_back({{"memoryId", id}, {"revision", host.call("memory_inspect", {{"id", id}}).at("ok").at("revision")}});
  const Json context = host.call("profile_context").at("ok");
  EXPECT_EQ(context.at("derived"), (Json{{"v", 1}}));
  EXPECT_EQ(context.at("sourceConditions"), expected);
  EXPECT_EQ(context.at("profile"), host.call("profile_inspect").at("ok"));
}

TEST_F(ContextBundleHeadless, ARebuildRestoresBothTablesFromTheLog) {
  for (const char* source : {"src-1", "src-2"})
    ASSERT_EQ(publish(bundle_of(user_content(source, Json::array({{{"kind", "entity"}, {"id", source}, {"revision", "r"},
                                                                  {"label", ""}, {"text", ""}}}))))
                  .at("ok").at("changed"),
              true);
  // Both queries are ordered, so the comparison does not depend on the order in which the rebuild
  // inserts rows. Creation time and event id are included, so these must come back from the log
  // too.
  auto snapshot = [&] {
    return std::pair(texts("SELECT version||'|'||created_at||'|'||created_event_id||'|'||content_json FROM "
                           "context_bundles ORDER BY version"),
                     texts("SELECT bundle_version||'|'||rank||'|'||source_kind||'|'||source_id||'|'||source_revision "
                           "FROM context_bundle_items ORDER BY bundle_version, rank"));
  };
  const auto before = snapshot();
  // Checked before the rebuild, because two empty snapshots would also compare equal.
  ASSERT_EQ(before.first.size(), 2u);
  ASSERT_EQ(before.second.size(), 2u);
  ASSERT_TRUE(host.call("rebuild_projections").contains("ok"));
  EXPECT_EQ(snapshot(), before);
}

}  // namespace
}  // namespace qm::commands
