// The capability change feed against a real database whose triggers fill the journal: selector rules and
// canonical text, cursor expiry (owner, pruning, epoch, trimming), scope checks, page cuts and which rows
// a selector receives.
#include "plugin_data/capability_changes.h"

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <algorithm>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "events/event_log.h"
#include "plugin_data/capability_change_queries.h"
#include "support/event_test_support.h"

namespace qm::plugin_data {
namespace {

using events::testing::error_of;
using events::testing::EventDatabase;
using events::testing::make_event;

// The default owner of the fixture's reads. The cursor count in the pruning test spells the same
// text inside its SQL, so the two must change together.
constexpr std::string_view kOwner = "plugin:reader";

// Leaves the projection key absent; tests that need one build the ChangeSelector directly. The
// defaults make each unnamed filter empty or absent.
ChangeSelector selector(std::vector<std::string> event_types, std::vector<std::string> settings_keys = {},
                        std::optional<std::string> book_id = std::nullopt,
                        std::optional<std::string> plugin_id = std::nullopt) {
  return {std::nullopt, std::move(event_types), std::move(settings_keys), std::move(book_id), std::move(plugin_id)};
}

// Keeps only the error code, for tests in which the message does not matter.
std::string code_of(const std::function<void()>& f) { return error_of(f).code; }

// GoogleTest builds a new fixture for each test, so event numbering starts afresh each time. The
// connection is a reference into db, which is why db is declared first.
struct ChangeFeed : ::testing::Test {
  EventDatabase db;
  sql::Connection& conn = db.conn;
  // Used both as the event's wall time and in its id, and raised after each append: the first
  // events are e1000 and e1001, so ids never repeat within a test.
  std::int64_t wall = 1'000;

  void append(std::string type, std::string_view payload = "{}", std::optional<std::string> aggregate_type = {},
              std::optional<std::string> aggregate_id = {}) {
    events::EventRow e = make_event("e" + std::to_string(wall), {wall, 0, "dev"}, std::move(type), payload);
    ++wall;
    e.aggregate_type = std::move(aggregate_type);
    e.aggregate_id = std::move(aggregate_id);
    events::append_events_tx(conn, std::span(&e, 1));
  }
  // Writing an existing key updates its row in place and leaves updated_at alone, so a second call
  // for a key exercises the update path, not the insert path.
  void set_kv(std::string_view key, std::string_view value) {
    sql::Statement st = conn.prepare(
        "INSERT INTO app_kv(key,value_json,updated_at) VALUES(?1,?2,'t') "
        "ON CONFLICT(key) DO UPDATE SET value_json=excluded.value_json");
    db::execute(st, {key, value});
  }
  // Looks up the journal position stored for a token, since the token text itself does not show
  // it.
  std::int64_t cursor_seq(const std::string& token) {
    sql::Statement st = conn.prepare("SELECT seq FROM capability_change_cursors WHERE token=?1");
    return db::query_row(st, {token}, [](const db::Row& r) { return r.integer(0); });
  }
  std::int64_t last_seq() {
    sql::Statement st = conn.prepare(kCapabilityChangeLastSeqSql);
    return query_capability_change_last_seq(st);
  }
  // A successful read also stores a new cursor for the owner, which counts towards the number kept
  // per owner. Errors pass through to the caller.
  ChangePage read(const ChangeSelector& s, const std::string& cursor, std::uint64_t limit = 100,
                  std::string_view owner = kOwner) {
    return read_change_feed(conn, owner, s, cursor, limit);
  }
  // The (kind, operation, entity, book) of each change of one page read from a fresh cursor opened
  // before `write` ran.
  template <class Write>
  std::vector<std::string> delivered(const ChangeSelector& s, Write&& write) {
    // A new cursor stands at the end of the journal, so opening it after the write would skip the
    // very rows under test.
    const std::string cursor = open_capability_cursor(conn, kOwner, s);
    write();
    std::vector<std::string> out;
    // The loop's range is a member of the returned page, which keeps that temporary alive until
    // the loop ends. The default limit of 100 applies, so a write yielding more changes than that
    // would be cut here.
    for (const auto& c : read(s, cursor).changes)
      out.push_back(c.kind + " " + c.operation + " " + c.entity_id + " " + c.book_id.value_or("-"));
    return out;
  }
};

TEST_F(ChangeFeed, FreshDatabaseOpensAtZeroAndReadsNothing) {
  const ChangeSelector s = selector({"book.added"});
  const std::string opened = open_capability_cursor(conn, kOwner, s);
  ASSERT_EQ(opened.size(), 48u);
  EXPECT_EQ(opened.find_first_not_of("0123456789abcdef"), std::string::npos);
  EXPECT_EQ(cursor_seq(opened), 0);

  const ChangePage page = read(s, opened);
  EXPECT_TRUE(page.changes.empty());
  EXPECT_FALSE(page.has_more);
  // Even an empty page hands out a new token, at the same position as the one presented.
  EXPECT_NE(page.cursor, opened);
  EXPECT_EQ(cursor_seq(page.cursor), 0);
  // The presented cursor is kept: it reads again.
  EXPECT_NO_THROW(read(s, opened));
}

TEST(ChangeSelectorRules, RefusedBeforeAnyDatabaseWork) {
  // A connection without the feed's tables: any database step would fail with db/error.
  sql::Connection bare = sql::Connection::open(":memory:", SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE);
  // Has the right length but names no stored cursor, so a request that passes validation must go
  // on to the database.
  const std::string token(48, 'a');
  // A selector with no event types and no settings keys is valid, so the rows using it fail only
  // through their owner, cursor or limit.
  const ChangeSelector ok = selector({});
  struct Case {
    const char* rule;
    std::string owner;
    ChangeSelector selector;
    std::string cursor;
    std::uint64_t limit;
  };
  // One byte over the 512 allowed, shared by the owner and settings key cases.
  const std::string big(513, 'x');
  const std::vector<Case> cases = {
      {"limit 0", "o", ok, token, 0},
      {"limit 101", "o", ok, token, 101},
      {"token of 47 bytes", "o", ok, std::string(47, 'a'), 1},
      {"token of 49 bytes", "o", ok, std::string(49, 'a'), 1},
      {"empty owner", "", ok, token, 1},
      {"owner of 513 bytes", big, ok, token, 1},
      {"projectionKey of 32769 bytes", "o", {std::string(32769, 'p'), {}, {}, {}, {}}, token, 1},
      {"257 event types", "o", selector(std::vector<std::string>(257, "t")), token, 1},
      {"empty event type", "o", selector({""}), token, 1},
      {"settings key of 513 bytes", "o", selector({}, {big}), token, 1},
      {"empty bookId", "o", selector({}, {}, ""), token, 1},
      {"bookId of 1025 bytes", "o", selector({}, {}, std::string(1025, 'b')), token, 1},
      {"empty pluginId", "o", selector({}, {}, {}, ""), token, 1},
      {"pluginId of 129 bytes", "o", selector({}, {}, {}, std::string(129, 'p')), token, 1},
      {"bookId with another settings key", "o",
       selector({}, {"quire-mark-reader-settings", "quire-mark-app-settings"}, "b1"), token, 1},
  };
  // Compares code and message together. A db/error here would mean that a check ran only after the
  // database was touched.
  for (const Case& c : cases) {
    const CommandError e = error_of([&] { read_change_feed(bare, c.owner, c.selector, c.cursor, c.limit); });
    EXPECT_EQ(e, CommandError("changes/invalid-query", "Invalid change selector")) << c.rule;
  }
  // The bounds themselves are accepted (the read then fails on the missing tables).
  const ChangeSelector widest{std::string(32768, 'p'), std::vector<std::string>(256, std::string(512, 't')),
                              {"quire-mark-reader-overrides", "quire-mark-reader-settings"}, std::string(1024, 'b'),
                              std::string(128, 'p')};
  // Each size sits exactly on its bound, and a bookId is combined with the two reader settings
  // keys it may go with. Reaching db/error shows that validation let the request through.
  EXPECT_EQ(error_of([&] { read_change_feed(bare, std::string(512, 'o'), widest, token, 100); }).code, "db/error");
  EXPECT_EQ(error_of([&] { read_change_feed(bare, "o", ok, token, 1); }).code, "db/error");
  // Opening a cursor checks its owner as well, not only reading does.
  EXPECT_EQ(error_of([&] { open_capability_cursor(bare, "", ok); }).code, "changes/invalid-query");
}

TEST(ChangeSelectorRules, CanonicalTextSortsAndDropsRepeats) {
  // Sorting is by byte value: Z (0x5A) comes before a (0x61), and the two-byte letter starting
  // with 0xC3 comes last. An empty projection key must stay distinct from an absent one.
  const ChangeSelector messy{"", {"b", "a", "b", "\xc3\xa9", "Z"}, {"k", "k"}, std::nullopt, "p\"1"};
  // Raw literals do not process escapes, so the two UTF-8 bytes are joined in from an ordinary
  // literal. They appear unescaped in the canonical text, while the quote in the plugin id is
  // escaped.
  EXPECT_EQ(canonical_change_selector(1, messy),
            R"({"projectionKey":"","eventTypes":["Z","a","b",")" "\xc3\xa9" R"("],"settingsKeys":["k"],)"
            R"("bookId":null,"pluginId":"p\"1"})");
  // Absent members are written as null and empty lists as [], so every member appears whatever the
  // selector leaves out.
  EXPECT_EQ(canonical_change_selector(1, selector({})),
            R"({"projectionKey":null,"eventTypes":[],"settingsKeys":[],"bookId":null,"pluginId":null})");
}

TEST_F(ChangeFeed, CursorExpiresForAnotherOwnerAndAfterPruning) {
  const ChangeSelector s = selector({"book.added"});
  const std::string first = open_capability_cursor(conn, kOwner, s);
  const std::string other = open_capability_cursor(conn, "agent:x", s);
  // Another owner's token gives the same code as an unknown one, so the answer does not reveal
  // that the token exists.
  EXPECT_EQ(code_of([&] { read(s, first, 1, "agent:x"); }), "changes/cursor-expired");
  EXPECT_EQ(code_of([&] { read(s, std::string(48, '0')); }), "changes/cursor-expired");

  // 255 further cursors of the owner keep the first among its newest 256; one more drops it.
  std::string second;
  // With the first cursor this makes exactly 256 for the owner. The token kept from the first
  // round is the next oldest, and so the next to go.
  for (int i = 0; i < 255; ++i) {
    const std::string t = open_capability_cursor(conn, kOwner, s);
    if (i == 0) second = t;
  }
  EXPECT_NO_THROW(read(s, second));  // a read is a new cursor too: now the first is gone
  EXPECT_EQ(code_of([&] { read(s, first); }), "changes/cursor-expired");
  EXPECT_NO_THROW(read(s, second));
  // Pruning counts each owner separately: this cursor is older than the 255 opened in the loop,
  // yet still reads.
  EXPECT_NO_THROW(read(s, other, 1, "agent:x"));
  EXPECT_EQ(db.count("SELECT count(*) FROM capability_change_cursors WHERE owner='plugin:reader'"), 256);
}

TEST_F(ChangeFeed, ScopeIsTheCanonicalSelector) {
  const ChangeSelector base{"proj", {"a", "b"}, {"quire-mark-reader-settings"}, "b1", "p1"};
  const std::string cursor = open_capability_cursor(conn, kOwner, base);
  // Order and repeats are lost in the canonical text, so this selector has the same scope as the
  // base.
  ChangeSelector reordered = base;
  reordered.event_types = {"b", "a", "b"};
  reordered.settings_keys = {"quire-mark-reader-settings", "quire-mark-reader-settings"};
  EXPECT_NO_THROW(read(reordered, cursor));

  struct Case {
    const char* change;
    void (*edit)(ChangeSelector&);
  };
  const Case cases[] = {
      {"projectionKey", [](ChangeSelector& s) { s.projection_key = "other"; }},
      {"no projectionKey", [](ChangeSelector& s) { s.projection_key.reset(); }},
      {"bookId", [](ChangeSelector& s) { s.book_id = "b2"; }},
      {"pluginId", [](ChangeSelector& s) { s.plugin_id.reset(); }},
      {"event type added", [](ChangeSelector& s) { s.event_types.push_back("c"); }},
      {"settings key", [](ChangeSelector& s) { s.settings_keys = {"quire-mark-reader-overrides"}; }},
  };
  // Each round edits a fresh copy in one member, so a failure points to that member alone.
  for (const Case& c : cases) {
    ChangeSelector changed = base;
    c.edit(changed);
    EXPECT_EQ(code_of([&] { read(changed, cursor); }), "changes/cursor-scope-changed") << c.change;
  }
  // A stale epoch as well: the scope is still what is reported.
  append("backup.restored");
  ChangeSelector changed = base;
  changed.book_id = "b2";
  EXPECT_EQ(code_of([&] { read(changed, cursor); }), "changes/cursor-scope-changed");
  // The control for the check before it: with the right scope the same cursor reports expiry,
  // which proves that the epoch really was stale.
  EXPECT_EQ(code_of([&] { read(base, cursor); }), "changes/cursor-expired");
}

// The epoch belongs to the whole feed, so a renewal ends the cursors of both owners. The cases
// share one database, so each renewal must also work after the earlier ones.
TEST_F(ChangeFeed, EpochRenewalExpiresEveryCursor) {
  const ChangeSelector s = selector({"book.added"});
  struct Case {
    const char* renewal;
    std::function<void(ChangeFeed&)> run;
  };
  const std::vector<Case> cases = {
      {"backup.restored appended", [](ChangeFeed& f) { f.append("backup.restored"); }},
      {"backup.restoreChunk appended", [](ChangeFeed& f) { f.append("backup.restoreChunk"); }},
      {"a domain event deleted",
       [](ChangeFeed& f) {
         f.append("book.added");
         // Appending book.added alone leaves cursors valid, as the page tests rely on; it is the
         // deletion that renews the epoch.
         f.conn.exec("DELETE FROM domain_events WHERE type='book.added'");
       }},
  };
  for (const Case& c : cases) {
    const std::string a = open_capability_cursor(conn, kOwner, s);
    const std::string b = open_capability_cursor(conn, "agent:y", s);
    c.run(*this);
    EXPECT_EQ(code_of([&] { read(s, a); }), "changes/cursor-expired") << c.renewal;
    EXPECT_EQ(code_of([&] { read(s, b, 1, "agent:y"); }), "changes/cursor-expired") << c.renewal;
    // A cursor opened after the renewal carries the new epoch, so a client recovers by opening
    // another one.
    const std::string fresh = open_capability_cursor(conn, kOwner, s);
    EXPECT_NO_THROW(read(s, fresh)) << c.renewal;
  }
}

TEST_F(ChangeFeed, TrimmedHistoryExpiresTheCursor) {
  const ChangeSelector s = selector({}, {"quire-mark-shelf-view"});
  // The row must exist before the loop, which only updates. Its value 0 differs from the loop's
  // first value, 1, so the first update is a real change.
  set_kv("quire-mark-shelf-view", "0");
  const std::string cursor = open_capability_cursor(conn, kOwner, s);
  const std::int64_t at = cursor_seq(cursor);
  // 100,000 further changes: the retention keeps NEW.seq-99999 onwards, so the row after the cursor stays.
  conn.exec("BEGIN");
  // One prepared statement inside one transaction avoids a parse and a commit for each of the
  // 100,000 updates.
  sql::Statement st = conn.prepare("UPDATE app_kv SET value_json=?1 WHERE key='quire-mark-shelf-view'");
  // Each value differs from the one before, because writing an unchanged value adds no journal
  // row.
  for (int i = 1; i <= 100'000; ++i) db::execute(st, {std::to_string(i)});
  conn.exec("COMMIT");
  // The sums below depend on one row per update. The newest is at + 100,000, so retention starts
  // at at + 100,000 - 99,999 = at + 1, the first row this cursor needs.
  ASSERT_EQ(last_seq(), at + 100'000);
  const ChangePage page = read(s, cursor, 1);
  EXPECT_TRUE(page.has_more);
  EXPECT_EQ(cursor_seq(page.cursor), at + 1);
  // The 100,001st trims the row just after the cursor.
  set_kv("quire-mark-shelf-view", "\"last\"");
  // Retention now starts at at + 2, so the row at at + 1 is gone and the cursor could no longer
  // deliver every change.
  EXPECT_EQ(code_of([&] { read(s, cursor, 1); }), "changes/cursor-expired");
  // This cursor stands at at + 1 and needs rows from at + 2 onwards, which are still kept.
  EXPECT_NO_THROW(read(s, page.cursor, 1));
}

TEST_F(ChangeFeed, PageCutAtTheLimit) {
  const ChangeSelector s = selector({"book.added"});
  const std::string cursor = open_capability_cursor(conn, kOwner, s);
  for (int i = 0; i < 3; ++i) append("book.added", "{}", "book", "b" + std::to_string(i));
  append("book.removed", "{}", "book", "b0");  // not selected: passed over

  // Three changes fill the limit exactly. has_more stays false because what remains in the journal
  // does not match the selector, and the cursor moves to the journal's end, past the unselected
  // event.
  const ChangePage exact = read(s, cursor, 3);
  EXPECT_EQ(exact.changes.size(), 3u);
  EXPECT_FALSE(exact.has_more);
  EXPECT_EQ(cursor_seq(exact.cursor), last_seq());

  // Reads again from the original cursor. When matching changes remain, the new cursor stops at
  // the last one delivered, two rows on; moving to the end would lose b2.
  const ChangePage cut = read(s, cursor, 2);
  ASSERT_EQ(cut.changes.size(), 2u);
  EXPECT_TRUE(cut.has_more);
  EXPECT_EQ(cut.changes[1].entity_id, "b1");
  EXPECT_EQ(cursor_seq(cut.cursor), cursor_seq(cursor) + 2);
  const ChangePage rest = read(s, cut.cursor, 2);
  ASSERT_EQ(rest.changes.size(), 1u);
  EXPECT_EQ(rest.changes[0].entity_id, "b2");
  EXPECT_FALSE(rest.has_more);
}

TEST_F(ChangeFeed, WhatEachSelectorReceives) {
  // The insert gives a put for A. Moving the document to B gives a removal for A and a put for B,
  // so a reader of either book hears of it. The last update touches only updated_at and brings no
  // change.
  const auto docs = [this] {
    conn.exec("INSERT INTO plugin_documents(plugin_id,collection,id,json,book_id,updated_at) "
              "VALUES('p1','notes','d1','{}','A','t1')");
    conn.exec("UPDATE plugin_documents SET book_id='B' WHERE id='d1'");
    conn.exec("UPDATE plugin_documents SET updated_at='t2' WHERE id='d1'");
  };
  EXPECT_EQ(delivered(selector({}, {}, {}, "p1"), docs),
            (std::vector<std::string>{"document put d1 A", "document removed-from-book d1 A", "document put d1 B"}));
  // Clears the table so that the next run can insert d1 again. It happens before that run's cursor
  // is opened, so the deletion itself is not received.
  conn.exec("DELETE FROM plugin_documents");
  // Without a pluginId no document row is received, nor with another plugin's id.
  EXPECT_TRUE(delivered(selector({"book.added"}), docs).empty());
  conn.exec("DELETE FROM plugin_documents");
  EXPECT_TRUE(delivered(selector({}, {}, {}, "p2"), docs).empty());
  conn.exec("DELETE FROM plugin_documents");
  // The removal carries book A, so a selector for book B gets only the put.
  EXPECT_EQ(delivered(selector({}, {}, "B", "p1"), docs), (std::vector<std::string>{"document put d1 B"}));

  // One merge event becomes two changes, one for the kept book and one for the merged book, each
  // with its own id as entity and book.
  const auto merge = [this] { append("book.merged", R"({"keepId":"k1","mergedId":"m1"})", "book", "k1"); };
  EXPECT_EQ(delivered(selector({"book.merged"}), merge),
            (std::vector<std::string>{"event book.merged k1 k1", "event book.merged m1 m1"}));

  // With a bookId the reader settings come for every book, the overrides only for that book.
  const auto reader = [this] {
    set_kv("quire-mark-reader-settings", "{}");
    set_kv("quire-mark-reader-overrides", R"({"b1":{"font":1},"b2":{"font":2}})");
    set_kv("quire-mark-reader-settings", "{}");  // the same value: no row
  };
  // Changes come in journal order, not in the order of the selector's keys. The settings change
  // has no book and passes the book filter, while the override for b2 is dropped.
  EXPECT_EQ(delivered(selector({}, {"quire-mark-reader-overrides", "quire-mark-reader-settings"}, "b1"), reader),
            (std::vector<std::string>{"setting invalidate quire-mark-reader-settings -",
                                      "setting invalidate quire-mark-reader-overrides b1"}));
  // An empty eventTypes list receives no event rows.
  EXPECT_TRUE(delivered(selector({}, {"quire-mark-app-settings"}), [this] { append("book.added"); }).empty());
}

TEST_F(ChangeFeed, PageIsARangeSearchOnSeq) {
  // Plans the feed's own page query, so a change to that SQL is tested here too.
  sql::Statement st = conn.prepare("EXPLAIN QUERY PLAN " + std::string(kCapabilityChangePageSql));
  // Column 3 of EXPLAIN QUERY PLAN holds the readable description of each step.
  const auto details = db::query_rows(st, {0, "[]", "[]", nullptr, nullptr, 101},
                                           [](const db::Row& r) { return r.text(3); });
  // rowid>? means that SQLite jumps to the cursor's position instead of scanning the journal from
  // its start. The match is on the exact wording, so a differently phrased plan fails as well, and
  // the message then prints the steps found.
  EXPECT_NE(std::ranges::find(details, "SEARCH capability_changes USING INTEGER PRIMARY KEY (rowid>?)"), details.end())
      << ::testing::PrintToString(details);
}

}  // namespace
}  // namespace qm::plugin_data
