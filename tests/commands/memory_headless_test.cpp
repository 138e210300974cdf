// The assistant's memories through `quiremark --headless` over a real database, as the web application
// drives them: rows written with memory_put, memories made with memory_create and changed with
// memory_commit (events stamped with the device id of local_device_get), read back with memories_page and
// memory_inspect, each answer compared in its wire form. Where a case needs many rows, the test writes them
// into the program's database file between two calls.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <sqlite3.h>

#include <array>
#include <string>

#include "core/sha256.h"
#include "core/sqlite.h"
#include "db/sql_functions.h"
#include "support/headless_peer.h"
#include "support/shell_test_support.h"

namespace qm::commands {
namespace {

using Json = nlohmann::json;
using shell::testing::error_reply;
using shell::testing::HeadlessPeer;
using shell::testing::ok_reply;
using shell::testing::TempDir;

// The tests compare whole replies, so these pin the message as well as the code. Two of them share
// the code memory/invalid-input and differ only in the message: a malformed operation is told from
// an event with a wrong envelope by its text.
const Json kInvalidPageQuery = error_reply("memory/invalid-query", "Invalid memory page query");
const Json kInvalidMutation = error_reply("memory/invalid-input", "Invalid conditional memory operation");
const Json kInvalidEnvelope = error_reply("memory/invalid-input", "Invalid local decision envelope");
const Json kClockConflict = error_reply("memory/conflict", "Decision clock must follow the current log and checkpoint");

// The digest input's part of one text: its length as 8 bytes big-endian, then the text.
std::string sized(std::string_view text) {
  // The buffer starts as eight zero bytes and is filled from the last one backwards, so the high
  // bytes of a short length stay zero. A text of 300 bytes (0x012C) puts 2C in out[7] and 01 in
  // out[6]. The prefix keeps the boundaries between parts in the digest: "ab" then "c" does not
  // hash like "a" then "bc".
  std::string out(8, '\0');
  std::uint64_t n = text.size();
  for (int i = 7; i >= 0; --i, n >>= 8) out[static_cast<std::size_t>(i)] = static_cast<char>(n & 0xFF);
  return out.append(text);
}

// Each test gets its own directory and its own program over it, so rows, events and the clock
// start afresh. The helpers build events on one rising clock, and a test spoils a single member of
// such an event to see it refused.
class MemoryHeadless : public ::testing::Test {
 protected:
  // The device id is read before any test body runs, because event() stamps it into every clock
  // and an event with another id is refused.
  MemoryHeadless() : host(root.path()) { device = host.call("local_device_get")["ok"]["deviceId"]; }

  // Writes through a second connection while the program still has its database in use. The open
  // flags lack SQLITE_OPEN_CREATE, so a wrong path fails here instead of leaving an empty database
  // beside the real one.
  void exec(const std::string& sql) {
    auto conn = sql::Connection::open((root.path() / "data" / "com.quiremark.app" / "quire-mark.db").string(),
                                      SQLITE_OPEN_READWRITE);
    // Waits up to five seconds for a lock held by the program instead of failing at once with
    // SQLITE_BUSY.
    conn.exec("PRAGMA busy_timeout = 5000");
    db::register_sql_functions(conn);
    conn.exec(sql);
  }
  // Raises wall_ms before using it, so the first event of a test is stamped 1001 and each later
  // one is newer, even when the program refused those between. The counter can stay 0 for that
  // reason. A test that needs an old clock or a foreign device overwrites the member afterwards.
  Json event(std::string_view id, std::string_view type, std::string_view memory_id, Json payload,
             std::string_view origin) {
    return {{"id", id},
            {"type", type},
            {"hlc", {{"wallMs", ++wall_ms}, {"counter", 0}, {"deviceId", device}}},
            {"aggregateType", "memory"},
            {"aggregateId", memory_id},
            {"origin", origin},
            {"payload", std::move(payload)}};
  }
  // The members of extra replace those set here: {"scope": "book", "bookId": "gone"} turns the
  // user scope into a book scope and adds the book's id.
  Json promoted(std::string_view id, std::string_view memory_id, std::string_view content, Json extra = Json::object()) {
    Json payload{{"memoryId", memory_id}, {"scope", "user"}, {"kind", "preference"}, {"content", content}};
    payload.update(extra);
    return event(id, "memory.promoted", memory_id, std::move(payload), "agent");
  }
  Json mutation(std::string_view id, std::string_view type, std::string_view memory_id, std::string_view member,
                std::string_view value) {
    return event(id, type, memory_id, {{"memoryId", memory_id}, {member, value}}, "user");
  }
  Json create(const Json& e, bool automatic = true) {
    return host.call("memory_create", {{"event", e}, {"automatic", automatic}});
  }
  Json commit(const Json& e, std::string_view expected) {
    return host.call("memory_commit", {{"event", e}, {"expectedRevision", expected}});
  }
  Json page(Json query) { return host.call("memories_page", {{"query", std::move(query)}}); }
  // Only for a memory that memory_inspect still shows. For an unknown or forgotten one the answer
  // is null, which has no revision to convert to a string.
  std::string revision_of(std::string_view id) { return host.call("memory_inspect", {{"id", id}})["ok"]["revision"]; }
  std::size_t event_count() { return host.call("read_events_since")["ok"].size(); }
  // Stores the row directly and appends no event; a second put with the same id replaces the row.
  Json put(Json memory) { return host.call("memory_put", {{"memory", std::move(memory)}}); }

  // The order of declaration matters: host is built from root's path, so root must come first, and
  // it is destroyed last, after the program that works in it.
  TempDir root;
  HeadlessPeer host;
  std::string device;
  std::int64_t wall_ms = 1000;
};

// Status and pinned are left out; the page then answers "active" and false for them.
Json stored_memory(std::string_view id, std::string_view content) {
  return {{"id", id},       {"scope", "user"},   {"kind", "fact"},       {"content", content},
          {"importance", 0.5}, {"evidenceCount", 1}, {"createdAt", "2024-01-01T00:00:00.000Z"},
          {"updatedAt", "2024-01-01T00:00:00.000Z"}};
}

TEST_F(MemoryHeadless, ARowAtTheReadBudgetIsPagedAndOneByteMoreIsNot) {
  // id "m1", scope "user", kind "fact", status "active" and the two stamps: 64 bytes beside the content.
  EXPECT_EQ(put(stored_memory("m1", std::string(131072 - 64, 'c'))), ok_reply(nullptr));
  const Json full = page({{"scopes", {"user"}}});
  // full is const, and operator[] on a const Json requires the key to exist, so an error reply
  // must stop the test here. The message is cut to 300 characters because the content alone is
  // about 128 KiB.
  ASSERT_TRUE(full.contains("ok")) << full.dump().substr(0, 300);
  EXPECT_EQ(full["ok"]["total"], 1);
  EXPECT_EQ(full["ok"]["items"][0]["status"], "active");
  EXPECT_EQ(full["ok"]["items"][0]["pinned"], false);
  // The same id again, with 131009 bytes of content: 64 more make 131073, one over the 131072 that
  // just passed.
  EXPECT_EQ(put(stored_memory("m1", std::string(131072 - 63, 'c'))), ok_reply(nullptr));
  EXPECT_EQ(page({{"scopes", {"user"}}}),
            error_reply("memory/input-budget-exceeded", "Memory row exceeds its read budget"));
  // memory_get and memories_list_all read it whole.
  EXPECT_EQ(host.call("memory_get", {{"id", "m1"}})["ok"]["content"].get<std::string>().size(), 131072u - 63);
  EXPECT_EQ(host.call("memories_list_all")["ok"].size(), 1u);
  EXPECT_EQ(host.call("memory_get", {{"id", "none"}}), ok_reply(nullptr));
  EXPECT_EQ(event_count(), 0u);
}

TEST_F(MemoryHeadless, ThePageRevisionAndTheMemoryRevision) {
  const std::string empty = "mpg2:4625b6a23d52d28d6702ab9bc23c21a6a05472a6f554cc4e4653f0f5d854742f";
  const std::string tag = "quiremark-memory-page-v2";
  // Checks the recipe against a fixed digest before the test builds others with it. The parts are
  // the tag, the scopes as JSON text and the query as JSON text; an empty query is the two quote
  // characters, so its length is 2 and not 0.
  ASSERT_EQ("mpg2:" + sha256_hex(tag + sized(R"(["user"])") + sized(R"("")")), empty);
  EXPECT_EQ(page({{"scopes", {"user"}}}),
            ok_reply({{"items", Json::array()}, {"offset", 0}, {"nextOffset", nullptr}, {"total", 0}, {"revision", empty}}));

  const Json created = create(promoted("e1", "m1", "likes maps"));
  ASSERT_EQ(created["ok"]["inserted"], true) << created.dump();
  const std::string stamp = created["ok"]["memory"]["createdAt"];
  // The creation stamp comes from the event's clock and not from the time of the run: the first
  // event has wallMs 1001, which is 1.001 seconds after the epoch. This makes the digests below
  // predictable.
  EXPECT_EQ(stamp, "1970-01-01T00:00:01.001Z");
  // Written out by hand because the digests depend on the order of the members, and nlohmann::json
  // sorts its keys, so a dump would put "content" before "id". Comparisons through Json::parse do
  // not depend on that order.
  const std::string object = R"({"id":"m1","scope":"user","kind":"preference","content":"likes maps","importance":0.5,)"
                             R"("evidenceCount":1,"pinned":false,"status":"active","createdAt":")" + stamp +
                             R"(","updatedAt":")" + stamp + R"("})";
  const Json one = page({{"scopes", {"user"}}});
  // Each item follows the scopes and the query as one more part with its length, so any change to
  // a row changes the page's revision.
  EXPECT_EQ(one["ok"]["revision"], "mpg2:" + sha256_hex(tag + sized(R"(["user"])") + sized(R"("")") + sized(object)));
  EXPECT_EQ(one["ok"]["items"][0], Json::parse(object));
  // The memory's own revision hashes a JSON array of the object and the id of its last event,
  // without a tag or length prefixes.
  EXPECT_EQ(host.call("memory_inspect", {{"id", "m1"}}),
            ok_reply({{"memory", Json::parse(object)}, {"revision", "mem1:" + sha256_hex("[" + object + R"(,"e1"])")}}));

  // A row that no event wrote: null in place of its last event.
  put(stored_memory("m2", "walks"));
  const std::string m2 = R"({"id":"m2","scope":"user","kind":"fact","content":"walks","importance":0.5,)"
                         R"("evidenceCount":1,"pinned":false,"status":"active","createdAt":"2024-01-01T00:00:00.000Z",)"
                         R"("updatedAt":"2024-01-01T00:00:00.000Z"})";
  EXPECT_EQ(revision_of("m2"), "mem1:" + sha256_hex("[" + m2 + ",null]"));
  EXPECT_EQ(host.call("memory_inspect", {{"id", "nobody"}}), ok_reply(nullptr));
}

TEST_F(MemoryHeadless, ScopesQueriesAndTheirLimits) {
  put(stored_memory("m1", "Reading"));
  put(stored_memory("m2", "habits"));
  put(stored_memory("m3", "cooking"));
  Json global = stored_memory("g1", "Reading habits");
  global["scope"] = "global";
  put(global);
  // Repeated scopes count once and their order is irrelevant: three user rows and one global row
  // make 4, and the whole reply, revision included, equals that for the scopes in the other order.
  const Json a = page({{"scopes", {"user", "user", "global"}}});
  EXPECT_EQ(a["ok"]["total"], 4);
  EXPECT_EQ(a, page({{"scopes", {"global", "user"}}}));

  std::string astral;
  // One character outside the basic plane: four bytes in UTF-8 and two units in UTF-16. A thousand
  // of them are still accepted below, and one "x" more is refused.
  for (int i = 0; i < 1000; ++i) astral += "\xF0\x9F\x93\x9A";
  // Seventeen copies of one scope are refused although they would collapse to one, so the count is
  // taken before duplicates are dropped.
  EXPECT_EQ(page({{"scopes", Json(std::vector<std::string>(17, "user"))}}), kInvalidPageQuery);
  EXPECT_EQ(page({{"scopes", {"book:   "}}}), kInvalidPageQuery);
  EXPECT_EQ(page({{"scopes", {"user"}}, {"query", astral + "x"}}), kInvalidPageQuery);
  EXPECT_EQ(page({{"scopes", {"user"}}, {"query", astral}})["ok"]["total"], 0);

  // One matching word is enough and case is ignored: "Reading" and "habits" both match, "cooking"
  // does not, and g1 has both words but lies outside the scope. The ids are sorted because the
  // ranking is not under test.
  const Json habits = page({{"scopes", {"user"}}, {"query", "reading habits"}});
  std::vector<std::string> ids;
  for (const auto& item : habits["ok"]["items"]) ids.push_back(item["id"]);
  std::sort(ids.begin(), ids.end());
  EXPECT_EQ(ids, (std::vector<std::string>{"m1", "m2"}));
}

TEST_F(MemoryHeadless, PagingByOffsetAndItsBudgets) {
  for (const char* id : {"m1", "m2", "m3"}) put(stored_memory(id, "c"));
  const Json first = page({{"scopes", {"user"}}, {"limit", 2}});
  const std::string revision = first["ok"]["revision"];
  EXPECT_EQ(first["ok"]["nextOffset"], 2);
  // An offset equal to the total is a valid, empty last page; 4, one past it, is refused.
  const Json end = page({{"scopes", {"user"}}, {"offset", 3}, {"expectedRevision", revision}});
  EXPECT_EQ(end, ok_reply({{"items", Json::array()}, {"offset", 3}, {"nextOffset", nullptr}, {"total", 3},
                           {"revision", revision}}));
  EXPECT_EQ(page({{"scopes", {"user"}}, {"offset", 4}, {"expectedRevision", revision}}), kInvalidPageQuery);
  // Only the importance of one row changes, neither the number of rows nor their ids, and the old
  // revision must still be rejected.
  Json changed = stored_memory("m2", "c");
  changed["importance"] = 0.7;
  put(changed);
  const Json restart = error_reply("memory/conflict", "Memory results changed; restart pagination");
  EXPECT_EQ(page({{"scopes", {"user"}}, {"offset", 2}, {"expectedRevision", revision}}), restart);
  // The revision is checked before the offset.
  EXPECT_EQ(page({{"scopes", {"user"}}, {"offset", 4}, {"expectedRevision", revision}}), restart);

  // With the three user memories, 10,000 active rows in the scopes; one more is over the budget.
  exec("WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 9997) "
       "INSERT INTO memories (id, scope, kind, content, importance, evidence_count, created_at, updated_at) "
       "SELECT printf('r%05d', i), 'global', 'fact', 'c', 0.5, 1, 't', 't' FROM n");
  // 9997 generated rows and the three user memories make exactly 10,000. The limit of 1 shows that
  // the budget applies to the rows in the scopes and not to those returned.
  EXPECT_EQ(page({{"scopes", {"user", "global"}}, {"limit", 1}})["ok"]["total"], 10000);
  exec("INSERT INTO memories (id, scope, kind, content, importance, evidence_count, created_at, updated_at) "
       "VALUES ('r10001', 'global', 'fact', 'c', 0.5, 1, 't', 't')");
  EXPECT_EQ(page({{"scopes", {"user", "global"}}, {"limit", 1}}),
            error_reply("memory/input-budget-exceeded", "Memory scan exceeds its row budget"));
}

TEST_F(MemoryHeadless, ConditionalCommits) {
  ASSERT_EQ(create(promoted("e1", "m1", "likes maps"))["ok"]["inserted"], true);
  const std::string r1 = revision_of("m1");
  std::string upper = r1;
  // Starts at 5 to leave the prefix "mem1:" as it is. The ASSERT_NE below covers a digest of
  // digits alone, which upper case would not change.
  for (std::size_t i = 5; i < upper.size(); ++i) upper[i] = static_cast<char>(std::toupper(upper[i]));
  ASSERT_NE(upper, r1);
  const Json revised = mutation("r1", "memory.revised", "m1", "content", "likes old maps");
  // An upper-case digest is a malformed request and not a conflict. The same event is sent again
  // below and succeeds, so a refused commit does not use up its id.
  EXPECT_EQ(commit(revised, upper), kInvalidMutation);
  EXPECT_EQ(commit(revised, "mem1:" + std::string(64, '0')),
            error_reply("memory/conflict", "Memory changed since it was read"));
  const Json done = commit(revised, r1);
  ASSERT_TRUE(done.contains("ok")) << done.dump();
  const std::string r2 = done["ok"]["revision"];
  EXPECT_EQ(r2, revision_of("m1"));
  // Repeating the committed event with the revision it was based on is a conflict, since the
  // commit moved the memory on to r2.
  EXPECT_EQ(commit(revised, r1), error_reply("memory/conflict", "Memory changed since it was read"));
  EXPECT_EQ(commit(mutation("f1", "memory.forgotten", "m1", "reason", "user"), r2),
            ok_reply({{"memoryId", "m1"}, {"revision", nullptr}}));
  // Forgetting hides the memory from memory_inspect but keeps its row, which memory_get still
  // returns with its new status.
  EXPECT_EQ(host.call("memory_inspect", {{"id", "m1"}}), ok_reply(nullptr));
  EXPECT_EQ(host.call("memory_get", {{"id", "m1"}})["ok"]["status"], "forgotten");
}

TEST_F(MemoryHeadless, CreationFindsDuplicatesAndHonoursForgetting) {
  ASSERT_EQ(create(promoted("e1", "m1", "likes maps"))["ok"]["inserted"], true);
  const std::size_t before = event_count();
  // Differs from m1's content only in case and in a doubled space, so it counts as the same
  // memory: the answer carries m1, and neither m2 nor an event is stored.
  const Json same = create(promoted("e2", "m2", "Likes  MAPS"));
  EXPECT_EQ(same["ok"]["inserted"], false);
  EXPECT_EQ(same["ok"]["memory"]["id"], "m1");
  EXPECT_EQ(event_count(), before);

  ASSERT_TRUE(commit(mutation("f1", "memory.forgotten", "m1", "reason", "user"), revision_of("m1")).contains("ok"));
  // The reason "user" on the forgetting event is what blocks this, and the comparison again
  // ignores case and spacing. With the reason "decay" below, the same kind of request is accepted
  // under a new id.
  EXPECT_EQ(create(promoted("e3", "m3", "Likes  MAPS"), true),
            error_reply("memory/forgotten-suppressed", "Automatic extraction must not recreate a forgotten memory"));

  // Forgotten by decay alone (the maintenance pass writes such events): automatic extraction may recreate it.
  ASSERT_EQ(create(promoted("e4", "m4", "reads at night"))["ok"]["inserted"], true);
  ASSERT_EQ(host.call("commit_events", {{"events", {mutation("d4", "memory.forgotten", "m4", "reason", "decay")}}})
                .contains("ok"),
            true);
  const Json again = create(promoted("e5", "m5", "reads at night"));
  EXPECT_EQ(again["ok"]["inserted"], true) << again.dump();
  EXPECT_EQ(again["ok"]["memory"]["id"], "m5");

  EXPECT_EQ(create(promoted("e6", "m6", "x", {{"scope", "book"}, {"bookId", "gone"}})),
            error_reply("library/book-not-found", "Memory source book no longer exists"));
}

TEST_F(MemoryHeadless, DecisionsOfAnotherDeviceOrAStaleClockStoreNothing) {
  ASSERT_EQ(create(promoted("e1", "m1", "likes maps"))["ok"]["inserted"], true);
  const std::string r1 = revision_of("m1");
  const std::size_t before = event_count();

  Json foreign = promoted("e2", "m2", "walks");
  foreign["hlc"]["deviceId"] = "another-device";
  EXPECT_EQ(create(foreign), kInvalidEnvelope);
  Json stale = promoted("e3", "m3", "swims");
  // Below the 1001 of the stored creation. The event is otherwise well formed, so the clock alone
  // causes the refusal.
  stale["hlc"]["wallMs"] = 5;
  EXPECT_EQ(create(stale), kClockConflict);

  Json foreign_commit = mutation("c1", "memory.feedback", "m1", "signal", "pin");
  foreign_commit["hlc"]["deviceId"] = "another-device";
  EXPECT_EQ(commit(foreign_commit, r1), kInvalidEnvelope);
  Json stale_commit = mutation("c2", "memory.feedback", "m1", "signal", "pin");
  // With the counter 0 and the same device the whole clock equals that of e1, so an equal clock is
  // refused like an older one; a decision must be strictly later. r1 is still current, which rules
  // out a revision conflict.
  stale_commit["hlc"]["wallMs"] = 1001;  // the stamp of the creation itself
  EXPECT_EQ(commit(stale_commit, r1), kClockConflict);

  // Events, rows and the revision are checked separately, because a refusal after a partial write
  // could leave one of them changed while the others look untouched.
  EXPECT_EQ(event_count(), before);
  EXPECT_EQ(host.call("memories_list_all")["ok"].size(), 1u);
  EXPECT_EQ(revision_of("m1"), r1);
}

}  // namespace
}  // namespace qm::commands
