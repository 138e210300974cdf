// The storage requests of a staged plugin program, each against a private in-memory database with the
// full schema (as a stage has it): the key-value rows under the stage's plugin, "set" checking its text
// with the strict reader and storing its compact form, the document requests reaching the store with its checks, the snapshot's
// schema stamp and its range, two stages that never see each other, and the request's decoding.
#include "plugin_data/program_stage_query.h"

#include <gtest/gtest.h>

#include <sqlite3.h>

#include <nlohmann/json.hpp>

#include <string>
#include <vector>

#include "db/query.h"
#include "db/schema.h"
#include "db/sql_functions.h"
#include "json/decode.h"
#include "json/decode_error.h"
#include "json/value.h"
#include "settings/kv_store.h"
#include "support/test_support.h"

namespace qm::plugin_data {
namespace {

using Json = nlohmann::json;
using qm::testing_support::error_of;

sql::Connection staged_database() {
  sql::Connection conn = sql::Connection::open(":memory:", SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE);
  conn.exec("PRAGMA foreign_keys = ON;");
  db::register_sql_functions(conn);
  db::run_schema_migrations(conn, db::kLatestSchemaVersion, {});
  return conn;
}

ProgramStageQuery query_of(const Json& value) { return qm::json::decode_value<ProgramStageQuery>(value); }

// Yields the decoder's message, or the word "decoded" when nothing was thrown, so a case that
// unexpectedly decodes shows up as a plain text mismatch. Only DecodeError is caught; another
// exception leaves the helper and fails the test.
std::string decode_error_of(const Json& value) {
  try {
    query_of(value);
  } catch (const qm::json::DecodeError& e) {
    return e.text();
  }
  return "decoded";
}

// One staged program: its own database and plugin id.
struct Stage {
  // Must stay the first member: Stage is an aggregate, so Stage s{"p"} fills only this field and
  // leaves conn to its initializer, which opens a fresh database for each stage.
  std::string plugin;
  sql::Connection conn = staged_database();

  // Takes a request through decoding, execution and parsing of the reply text. The reply is parsed
  // exactly once, so a stored value that is returned as a string still compares as text, and a
  // reply of null compares equal to nullptr.
  Json run(const Json& query) { return Json::parse(run_program_stage_query(conn, plugin, query_of(query))); }
  CommandError refusal(const Json& query) {
    return error_of([&] { run_program_stage_query(conn, plugin, query_of(query)); });
  }
  // Runs SQL directly on the stage's database without any plugin filter, so it also sees rows that
  // the stage's own requests would not return. The statement has to yield an integer in its first
  // column.
  std::int64_t count(std::string_view sql) {
    sql::Statement st = conn.prepare(sql);
    return db::query_row(st, {}, [](const db::Row& r) { return r.integer(0); });
  }
};

TEST(ProgramStageQuery, KeyValueRowsUnderTheStagesPlugin) {
  Stage s{"dictionary"};
  // Spaces, a line break, members out of name order and a trailing zero: the compact form changes
  // each of them, so a store that kept the text as given would fail the comparison below.
  const std::string text = "{ \"voice\" : \"low\",\n  \"rate\": 1.50 }";
  EXPECT_EQ(s.run({{"kind", "set"}, {"key", "settings"}, {"json", text}}), nullptr);
  // The text is stored in its compact form under the plugin's full key and comes back as a string.
  const std::string compact = R"({"rate":1.5,"voice":"low"})";
  EXPECT_EQ(s.run({{"kind", "get"}, {"key", "settings"}}), compact);
  // Reads around the stage query, which shows that the full key is the prefix, the plugin id, a
  // dot and then the request's key.
  EXPECT_EQ(settings::read_app_kv_value(s.conn, "quire-mark-plugin.dictionary.settings"), compact);

  // A second set on the same key replaces the value. The reply to the next get is the text "2",
  // not the number 2.
  EXPECT_EQ(s.run({{"kind", "set"}, {"key", "settings"}, {"json", " 2 "}}), nullptr);
  EXPECT_EQ(s.run({{"kind", "get"}, {"key", "settings"}}), "2");
  // An absent key is answered with null, not with an error.
  EXPECT_EQ(s.run({{"kind", "get"}, {"key", "never"}}), nullptr);
  EXPECT_EQ(s.run({{"kind", "remove"}, {"key", "settings"}}), nullptr);
  EXPECT_EQ(s.run({{"kind", "get"}, {"key", "settings"}}), nullptr);
  // Removing a key that is already gone succeeds with the same null reply.
  EXPECT_EQ(s.run({{"kind", "remove"}, {"key", "settings"}}), nullptr);
  // The key is used as given: the empty one is the prefix alone.
  EXPECT_EQ(s.run({{"kind", "set"}, {"key", ""}, {"json", "true"}}), nullptr);
  EXPECT_EQ(settings::read_app_kv_value(s.conn, "quire-mark-plugin.dictionary."), "true");
}

TEST(ProgramStageQuery, SetRefusesAnythingButOneJsonValue) {
  Stage s{"p"};
  struct Case {
    const char* text;
    const char* message;
  };
  // Columns count from 1, except that empty text reports column 0. In the second text the closing
  // brace is character 7 and the stray 2 is character 9; in the third the single quote is
  // character 2.
  const std::vector<Case> cases = {
      {"", "EOF while parsing a value at line 1 column 0"},
      {"{\"a\":1} 2", "trailing characters at line 1 column 9"},
      {"{'a':1}", "key must be a string at line 1 column 2"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(s.refusal({{"kind", "set"}, {"key", "k"}, {"json", c.text}}),
              CommandError::plugin_invalid_argument(c.message));
  }
  // Counts the rows of every key, so a refused set has left nothing behind under any name.
  EXPECT_EQ(s.count("SELECT count(*) FROM app_kv"), 0);
}

TEST(ProgramStageQuery, DocumentRequestsReachTheStore) {
  Stage s{"p"};
  EXPECT_EQ(s.run({{"kind", "docsPut"}, {"collection", "words"}, {"id", "a"}, {"json", "{\"t\":\"TEA time\"}"},
                   {"bookId", "b1"}}),
            nullptr);
  const Json a = s.run({{"kind", "docsGet"}, {"collection", "words"}, {"id", "a"}});
  EXPECT_EQ(a["json"], "{\"t\":\"TEA time\"}");
  EXPECT_EQ(a["bookId"], "b1");
  EXPECT_EQ(a["anchor"], nullptr);
  EXPECT_EQ(s.run({{"kind", "docsGet"}, {"collection", "words"}, {"id", "zz"}}), nullptr);

  // The page is full with one document, yet the cursor is null because no further document exists.
  // Once b is stored, the same request leaves one over and returns a cursor.
  const Json first = s.run({{"kind", "docsPage"}, {"collection", "words"}, {"query", {{"limit", 1}}}});
  EXPECT_EQ(first, (Json{{"status", "ready"}, {"items", Json::array({a})}, {"nextCursor", nullptr}}));
  s.run({{"kind", "docsPut"}, {"collection", "words"}, {"id", "b"}, {"json", "not json"}});
  const Json cursor = s.run({{"kind", "docsPage"}, {"collection", "words"}, {"query", {{"limit", 1}}}})["nextCursor"];
  ASSERT_TRUE(cursor.is_string());
  // A put in the collection makes the cursor stale, exactly as in the live store.
  s.run({{"kind", "docsPut"}, {"collection", "words"}, {"id", "c"}, {"json", "{}"}});
  // A stale cursor is an ordinary reply with its own status, not a CommandError, so a caller has
  // to look at the status before reading items.
  EXPECT_EQ(s.run({{"kind", "docsPage"}, {"collection", "words"}, {"query", {{"limit", 1}, {"cursor", cursor}}}}),
            (Json{{"status", "stale-cursor"}}));
  // The text that is not JSON was stored unchecked; a search that reaches it fails in SQLite.
  EXPECT_EQ(s.refusal({{"kind", "docsPage"}, {"collection", "words"}, {"query", {{"query", "tea"}}}}).code, "db/error");
  // Zero decodes as a valid unsigned number and is refused only when the request runs; a negative
  // page limit already fails in decoding.
  EXPECT_EQ(s.refusal({{"kind", "docsPage"}, {"collection", "words"}, {"query", {{"limit", 0}}}}),
            CommandError::plugin_invalid_argument("Document page limit must be 1..200"));

  // Unlike a page, a list accepts a negative limit, and here all three documents come back. The
  // first is a, which was put before b and c.
  const Json listed = s.run({{"kind", "docsList"}, {"collection", "words"}, {"oldestFirst", true}, {"limit", -1}});
  ASSERT_EQ(listed.size(), 3u);
  EXPECT_EQ(listed[0], a);
  EXPECT_EQ(s.run({{"kind", "docsList"}, {"collection", "words"}, {"bookId", "b1"}}), Json::array({a}));

  // A revision that does not match is also reported as a reply. The index is the position in the
  // changes array of the change that failed, counted from 0.
  const Json conflict = s.run({{"kind", "docsApply"},
                               {"changes", Json::array({{{"collection", "words"}, {"id", "a"}, {"kind", "check"},
                                                         {"expectedRevision", std::string(32, '0')}}})}});
  EXPECT_EQ(conflict, (Json{{"status", "conflict"}, {"index", 0}}));
  // The revision read at the start still matches, because the later puts touched only b and c and
  // the conflicting check changed nothing.
  const Json applied = s.run({{"kind", "docsApply"},
                              {"changes", Json::array({{{"collection", "words"}, {"id", "a"}, {"kind", "delete"},
                                                        {"expectedRevision", a["revision"]}}})}});
  EXPECT_EQ(applied["status"], "applied");
  EXPECT_EQ(s.run({{"kind", "docsDelete"}, {"collection", "words"}, {"id", "b"}}), nullptr);
  EXPECT_EQ(s.run({{"kind", "docsDelete"}, {"collection", "words"}, {"id", "b"}}), nullptr);
  // Of the three documents, a went through docsApply and b through docsDelete, which leaves c.
  EXPECT_EQ(s.count("SELECT count(*) FROM plugin_documents"), 1);
}

TEST(ProgramStageQuery, SnapshotIsStampedWithTheGivenSchemaVersion) {
  Stage s{"p"};
  s.run({{"kind", "set"}, {"key", "settings"}, {"json", "{}"}});
  s.run({{"kind", "docsPut"}, {"collection", "words"}, {"id", "a"}, {"json", "1"}});
  // Written by hand with 7, a version that no snapshot below asks for, so a stamp taken from this
  // row instead of the request would be noticed.
  s.conn.exec("INSERT INTO app_kv (key, value_json, updated_at) VALUES ('quire-mark-plugin-host.schema.p', '7', 'x')");
  const CommandError out_of_range = CommandError::backup_incomplete("Invalid migrated schema version");
  // The accepted range is 1 to 9007199254740991, which is 2^53 - 1. The values tried are the one
  // just below it, the one just above it and the largest unsigned 64-bit number. All three decode,
  // so the refusal comes from running the request.
  for (const std::uint64_t v : {std::uint64_t{0}, std::uint64_t{9007199254740992}, ~std::uint64_t{0}}) {
    SCOPED_TRACE(v);
    EXPECT_EQ(s.refusal({{"kind", "snapshot"}, {"schemaVersion", v}}), out_of_range);
  }
  const Json top = s.run({{"kind", "snapshot"}, {"schemaVersion", 9007199254740991ULL}});
  EXPECT_EQ(top["schema"], "9007199254740991");
  EXPECT_EQ(top["pluginId"], "p");
  // Keys appear without the plugin's prefix, and the schema row is not listed among them.
  EXPECT_EQ(top["kv"], (Json{{"settings", "{}"}}));
  ASSERT_EQ(top["documents"].size(), 1u);
  EXPECT_EQ(top["documents"][0]["json"], "1");
  // The staged schema row itself is not changed.
  EXPECT_EQ(s.run(Json::array({"snapshot", 1}))["schema"], "1");
  EXPECT_EQ(settings::read_app_kv_value(s.conn, "quire-mark-plugin-host.schema.p"), "7");
}

TEST(ProgramStageQuery, TwoStagesNeverSeeEachOthersRows) {
  Stage a{"alpha"};
  Stage b{"beta"};
  a.run({{"kind", "set"}, {"key", "k"}, {"json", "\"a\""}});
  a.run({{"kind", "docsPut"}, {"collection", "words"}, {"id", "w"}, {"json", "{}"}});
  b.run({{"kind", "set"}, {"key", "k"}, {"json", "\"b\""}});
  EXPECT_EQ(a.run({{"kind", "get"}, {"key", "k"}}), "\"a\"");
  EXPECT_EQ(b.run({{"kind", "get"}, {"key", "k"}}), "\"b\"");
  EXPECT_EQ(b.run({{"kind", "docsGet"}, {"collection", "words"}, {"id", "w"}}), nullptr);
  EXPECT_EQ(b.run({{"kind", "snapshot"}, {"schemaVersion", 1}})["documents"], Json::array());
  // Within one database too, a stage answers only under its own plugin id.
  Stage other{"beta"};
  // Inserted with SQL because a request through this stage writes only under beta. The row shares
  // the database, so only the plugin id in the key can keep it out of the replies.
  other.conn.exec("INSERT INTO app_kv (key, value_json, updated_at) VALUES ('quire-mark-plugin.alpha.k', '1', 'x')");
  EXPECT_EQ(other.run({{"kind", "get"}, {"key", "k"}}), nullptr);
  EXPECT_EQ(other.run({{"kind", "snapshot"}, {"schemaVersion", 1}})["kv"], Json::object());
}

TEST(ProgramStageQuery, Decoding) {
  EXPECT_EQ(query_of({{"kind", "snapshot"}, {"schemaVersion", 3}}), ProgramStageQuery(StageSnapshot{3}));
  EXPECT_EQ(query_of(Json::array({"snapshot", 3})), ProgramStageQuery(StageSnapshot{3}));
  EXPECT_EQ(query_of(Json::array({"get", "a"})), ProgramStageQuery(StageKvGet{"a"}));
  EXPECT_EQ(query_of({{"kind", "docsPut"}, {"collection", "c"}, {"id", "i"}, {"json", "{}"}}),
            ProgramStageQuery(StageDocsPut{"c", "i", "{}", std::nullopt, std::nullopt}));
  // In the array form the members follow the kind in a fixed order, with null holding the place of
  // one that is not given. Here 20 lands in limit, and the nulls decode the same as members left
  // out.
  EXPECT_EQ(query_of(Json::array({"docsList", "c", nullptr, 20, nullptr})),
            query_of({{"kind", "docsList"}, {"collection", "c"}, {"limit", 20}}));
  // An empty query object takes the defaults, whereas a null query is refused in the cases below.
  EXPECT_EQ(query_of({{"kind", "docsPage"}, {"collection", "c"}, {"query", Json::object()}}),
            ProgramStageQuery(StageDocsPage{"c", {}}));

  struct Case {
    const char* rule;
    Json query;
    // Null stands for the unknown-variant message, which is put together from variant_list when
    // the case is checked.
    const char* error;
  };
  const std::string variant_list =
      "expected one of `get`, `set`, `remove`, `docsGet`, `docsPut`, `docsDelete`, `docsList`, `docsPage`, "
      "`docsApply`, `snapshot`";
  // Element counts in the messages leave out the kind: docsPut followed by three values is "length
  // 3". Kinds are case-sensitive, and an unknown one is reported ahead of its other members. When
  // several members are wrong, nlohmann's objects iterate in name order, so collection is reported
  // before id. A float is refused as a list limit even when it is whole, as 1.0 is.
  const std::vector<Case> cases = {
      {"a bare string", "get", "invalid type: string \"get\", expected internally tagged enum ProgramStageQuery"},
      {"no kind", Json::object(), "missing field `kind`"},
      {"an empty array", Json::array(), "missing field `kind`"},
      {"a kind that is no text", {{"kind", 3}}, "invalid type: integer `3`, expected variant identifier"},
      {"an unknown kind", {{"kind", "Snapshot"}, {"key", 1}}, nullptr},
      {"a member get does not declare", {{"kind", "get"}, {"key", "a"}, {"extra", 1}},
       "unknown field `extra`, expected `key`"},
      {"a member set does not declare", {{"kind", "set"}, {"key", "a"}, {"json", "1"}, {"extra", 1}},
       "unknown field `extra`, expected `key` or `json`"},
      {"a member docsApply does not declare", {{"kind", "docsApply"}, {"changes", Json::array()}, {"x", 1}},
       "unknown field `x`, expected `changes`"},
      {"docsPut with three elements", Json::array({"docsPut", "c", "i", "{}"}),
       "invalid length 3, expected struct variant ProgramStageQuery::DocsPut with 5 elements"},
      {"docsPut with six elements", Json::array({"docsPut", "c", "i", "{}", nullptr, nullptr, nullptr}),
       "invalid length 6, expected 5 elements in sequence"},
      {"a json that is an object", {{"kind", "docsPut"}, {"collection", "c"}, {"id", "i"}, {"json", {{"a", 1}}}},
       "invalid type: map, expected a string"},
      {"the first member by name wins", {{"kind", "docsPut"}, {"collection", 7}, {"id", 5}, {"json", "{}"}},
       "invalid type: integer `7`, expected a string"},
      {"docsDelete without members", {{"kind", "docsDelete"}}, "missing field `collection`"},
      {"a float list limit", {{"kind", "docsList"}, {"collection", "c"}, {"limit", 1.0}},
       "invalid type: floating point `1.0`, expected i64"},
      {"a page query that is null", {{"kind", "docsPage"}, {"collection", "c"}, {"query", nullptr}},
       "invalid type: null, expected struct PluginDocumentPageQuery"},
      {"a negative page limit", {{"kind", "docsPage"}, {"collection", "c"}, {"query", {{"limit", -1}}}},
       "invalid value: integer `-1`, expected usize"},
      {"changes that are null", {{"kind", "docsApply"}, {"changes", nullptr}}, "invalid type: null, expected a sequence"},
      {"a negative schema version", {{"kind", "snapshot"}, {"schemaVersion", -1}},
       "invalid value: integer `-1`, expected u64"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.rule);
    EXPECT_EQ(decode_error_of(c.query), c.error ? std::string(c.error) : "unknown variant `Snapshot`, " + variant_list);
  }
  EXPECT_EQ(std::get<StageDocsList>(query_of({{"kind", "docsList"}, {"collection", "c"}, {"limit", -5}})).limit, -5);
  // Zero passes decoding, which checks only that the number is unsigned; the range is enforced
  // when the snapshot runs.
  EXPECT_EQ(std::get<StageSnapshot>(query_of({{"kind", "snapshot"}, {"schemaVersion", 0}})).schema_version, 0u);
}

}  // namespace
}  // namespace qm::plugin_data
