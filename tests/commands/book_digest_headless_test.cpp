// What the assistant records about books, through `quiremark --headless` over a real database: books put
// with library_put_book and put_blob, events appended with append_events, then chapter digests (inspect,
// commit, receipt), the book's classification and its context snapshot, each answered in its wire form.
// Where a case needs many rows, the test writes them into the program's database file between two calls.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <sqlite3.h>

#include <string>

#include "core/sha256.h"
#include "core/sqlite.h"
#include "db/sql_functions.h"
#include "json/writer.h"
#include "support/headless_peer.h"
#include "support/shell_test_support.h"

namespace qm::commands {
namespace {

using Json = nlohmann::json;
using shell::testing::error_reply;
using shell::testing::HeadlessPeer;
using shell::testing::TempDir;

// The two refusals tell the caller different things: invalid-input is for a payload that can never
// be accepted as it is, such as one over the size budget, and conflict is for one that does not
// fit the book's present state, such as a stale revision.
const Json kDigestInvalid = error_reply("memory/invalid-input", "Invalid conditional chapter digest");
const Json kDigestConflict = error_reply("memory/conflict", "Chapter digest or classification changed during generation");

// The default null progress means no reading position. A case passes an object to store a
// position, and the format "virtual" to put a book that gets no file.
Json book(std::string_view id, std::string_view format = "epub", Json progress = nullptr) {
  return {{"id", id},           {"title", "T"},      {"author", "A"},    {"format", format},
          {"fileName", "t.epub"}, {"fileSize", 5},    {"createdAt", "c"}, {"updatedAt", "u"},
          {"progressPercent", 0}, {"readingStatus", "unread"}, {"progress", std::move(progress)}};
}

// The counter and the device are the same in every event made here, so wall_ms alone sets the
// order, and two events with an equal wall_ms carry an identical stamp.
Json event(std::string_view id, std::string_view type, std::string_view book_id, std::int64_t wall_ms, Json payload) {
  return {{"id", id},
          {"type", type},
          {"hlc", {{"wallMs", wall_ms}, {"counter", 0}, {"deviceId", "dev"}}},
          {"aggregateType", "book"},
          {"aggregateId", book_id},
          {"payload", std::move(payload)}};
}

// The payload names its own chapter and content version, so index must be the chapter whose
// revision is sent along with the commit.
Json digest(std::string_view book_id, std::int64_t index, std::string_view content_version) {
  return {{"bookId", book_id},   {"chapterIndex", index},       {"flavor", "narrative"},
          {"summary", "A storm"}, {"characters", Json::array()}, {"relations", Json::array()},
          {"digestVersion", 1},   {"contentVersion", content_version}};
}

// Each test gets its own folder and its own program, so ids such as "b1" can be used again from
// test to test. The usual path is to put a book, read a chapter's revision, commit an event
// against it, and then look at the receipt or the event count.
class BookDigestHeadless : public ::testing::Test {
 protected:
  BookDigestHeadless() : host(root.path()) {}

  // Writes through a second connection while the program is running. The open flags do not include
  // creation, so the program must have made its database before this is called.
  void exec(const std::string& sql) {
    auto conn = sql::Connection::open((root.path() / "data" / "com.quiremark.app" / "quire-mark.db").string(),
                                      SQLITE_OPEN_READWRITE);
    // The program may hold a lock on the same database; the statement then waits up to 5 seconds
    // instead of failing at once.
    conn.exec("PRAGMA busy_timeout = 5000");
    db::register_sql_functions(conn);  // the annotation index triggers call them
    conn.exec(sql);
  }
  // A book with the file "hello": its content version.
  std::string book_with_file(std::string_view id) {
    // The book is put before its file, and the blob key "bookfile:" plus the id ties the two
    // together. The five bytes of "hello" agree with the fileSize that book() states.
    EXPECT_EQ(host.call("library_put_book", {{"book", book(id)}}), (Json{{"ok", nullptr}}));
    const std::string key = "bookfile:" + std::string(id);
    EXPECT_TRUE(host.call_raw("put_blob", {{"x-blob-key", key}}, {'h', 'e', 'l', 'l', 'o'}).contains("ok"));
    return "sha256:" + sha256_hex("hello");
  }
  // The book must exist: for an unknown id the reply holds null, and looking up a member in it
  // throws.
  std::string revision(std::string_view id, std::int64_t index) {
    const Json state = host.call("book_digest_inspect", {{"id", id}, {"chapterIndex", index}});
    return state["ok"]["revision"];
  }
  Json commit(const Json& e, std::string_view expected) {
    return host.call("book_digest_commit", {{"event", e}, {"expectedRevision", expected}});
  }
  // Counted before and after a refused or skipped commit, to show that no event was appended.
  std::size_t event_count() { return host.call("read_events_since")["ok"].size(); }

  // The folder is declared before the program that uses it: members are built in this order and
  // destroyed in reverse, so the program has ended before its folder is removed.
  TempDir root;
  HeadlessPeer host;
};

TEST_F(BookDigestHeadless, ADigestIsCommittedOnceAndConfirmedByItsReceipt) {
  const std::string version = book_with_file("b1");
  ASSERT_EQ(host.call("append_events",
                      {{"events", {event("imp", "book.imported", "b1", 1000,
                                         {{"bookId", "b1"}, {"title", "T"}, {"format", "epub"}, {"fileName", "t"}})}}}),
            (Json{{"ok", nullptr}}));
  // A classification revision hashes the compact JSON array of book id, narrativity, spoiler flag
  // and an event id. The import states no narrativity, so both values stay null, yet its id "imp"
  // takes the last place.
  const std::string classification = "bcl1:" + sha256_hex(R"(["b1",null,null,"imp"])");
  // A chapter revision hashes the book id, the chapter index, the whole classification revision,
  // the content version and two places that are null before the first digest. A new classification
  // therefore changes the revision of the book's chapters as well.
  const std::string fresh =
      "bdg1:" + sha256_hex(R"(["b1",0,")" + classification + R"(",")" + version + R"(",null,null])");
  EXPECT_EQ(host.call("book_digest_inspect", {{"id", "b1"}, {"chapterIndex", 0}}),
            (Json{{"ok", {{"bookId", "b1"}, {"chapterIndex", 0}, {"flavor", "narrative"}, {"revision", fresh},
                          {"contentVersion", version}}}}));
  // Inspecting an unknown book answers null and no error, unlike a commit or a context snapshot
  // for one.
  EXPECT_EQ(host.call("book_digest_inspect", {{"id", "nobody"}, {"chapterIndex", 0}}), (Json{{"ok", nullptr}}));

  const Json e = event("dg1", "book.chapterDigested", "b1", 2000, digest("b1", 0, version));
  const Json committed = commit(e, fresh);
  ASSERT_TRUE(committed.contains("ok")) << committed.dump();
  EXPECT_NE(committed["ok"]["revision"], fresh);
  // The commit's reply already carries the revision that the next inspect gives, so a caller can
  // go on without reading it again.
  EXPECT_EQ(committed["ok"]["revision"], revision("b1", 0));
  // Sending the same event again is a conflict, because the first commit moved the revision on. A
  // caller unsure whether its commit went through asks for the receipt instead.
  EXPECT_EQ(commit(e, fresh), kDigestConflict);

  EXPECT_EQ(host.call("book_digest_receipt", {{"event", e}}), (Json{{"ok", true}}));
  // The id still matches a stored event, but the receipt compares the payload too, so one altered
  // word is enough for false.
  Json changed = e;
  changed["payload"]["summary"] = "A calm";
  EXPECT_EQ(host.call("book_digest_receipt", {{"event", changed}}), (Json{{"ok", false}}));
  // 1.0 equals 1 as a number but is written differently in JSON, and the receipt does not take it
  // for the stored event.
  Json as_float = e;
  as_float["payload"]["digestVersion"] = 1.0;
  EXPECT_EQ(host.call("book_digest_receipt", {{"event", as_float}}), (Json{{"ok", false}}));
  // The payload's members in another order than the stored text's.
  EXPECT_EQ(host.request_text(R"({"cmd":"book_digest_receipt","args":{"event":{"id":"dg1",)"
                              R"("type":"book.chapterDigested","hlc":{"wallMs":2000,"counter":0,"deviceId":"dev"},)"
                              R"("aggregateType":"book","aggregateId":"b1","payload":{"summary":"A storm",)"
                              R"("relations":[],"flavor":"narrative","digestVersion":1,"contentVersion":")" +
                              version + R"(","characters":[],"chapterIndex":0,"bookId":"b1"}}}})"),
            (Json{{"ok", true}}));
  Json long_id = e;
  long_id["id"] = std::string(129, 'i');
  EXPECT_EQ(host.call("book_digest_receipt", {{"event", long_id}}), (Json{{"ok", false}}));
}

TEST_F(BookDigestHeadless, WhatADigestCommitRefuses) {
  const std::string version = book_with_file("b1");
  ASSERT_EQ(host.call("append_events",
                      {{"events", {event("imp", "book.imported", "b1", 1000,
                                         {{"bookId", "b1"}, {"title", "T"}, {"format", "epub"}, {"fileName", "t"}}),
                                   {{"id", "col"},
                                    {"type", "collection.created"},
                                    {"hlc", {{"wallMs", 5000}, {"counter", 0}, {"deviceId", "dev"}}},
                                    {"payload", {{"collectionId", "c"}, {"name", "Shelf"}}}}}}}),
            (Json{{"ok", nullptr}}));

  // The book has no classification and its chapters are inspected as "narrative", so a digest of
  // the other flavor conflicts even with a revision read just before.
  Json expository = digest("b1", 0, version);
  expository["flavor"] = "expository";
  EXPECT_EQ(commit(event("dg1", "book.chapterDigested", "b1", 2000, expository), revision("b1", 0)), kDigestConflict);

  // The payload's compact text at exactly the budget, and one byte over it.
  Json full = digest("b1", 1, version);
  // The 7 is the length of "A storm", which the filler replaces, and each 's' adds one byte. If
  // the compact text had 250 bytes, the filler would be 130829 letters long, and 250 - 7 + 130829
  // = 131072.
  full["summary"] = std::string(131072 - qm::json::write_json(full).size() + 7, 's');
  ASSERT_EQ(qm::json::write_json(full).size(), 131072u);
  EXPECT_TRUE(commit(event("dg2", "book.chapterDigested", "b1", 2001, full), revision("b1", 1)).contains("ok"));
  Json over = full;
  // Chapter 2 has as many digits as chapter 1, so the text grows only by the extra letter, to
  // 131073 bytes.
  over["chapterIndex"] = 2;
  over["summary"] = full["summary"].get<std::string>() + "s";
  EXPECT_EQ(commit(event("dg3", "book.chapterDigested", "b1", 2002, over), revision("b1", 2)), kDigestInvalid);

  // Stamped at the import: not after it.
  EXPECT_EQ(commit(event("dg4", "book.chapterDigested", "b1", 1000, digest("b1", 3, version)), revision("b1", 3)),
            kDigestConflict);
  // Stamped like another aggregate's event: not appended, and nothing is left.
  const std::size_t before = event_count();
  // The stamp 5000, counter 0, device "dev" is already that of the event "col". The revision is
  // current and the stamp is later than the import, so the commit gets as far as the append and
  // fails there with an internal error.
  EXPECT_EQ(commit(event("dg5", "book.chapterDigested", "b1", 5000, digest("b1", 3, version)), revision("b1", 3)),
            error_reply("internal", "Incomplete digest commit"));
  EXPECT_EQ(event_count(), before);
  EXPECT_EQ(host.call("book_digest_receipt", {{"event", event("dg5", "book.chapterDigested", "b1", 5000,
                                                                 digest("b1", 3, version))}}),
            (Json{{"ok", false}}));
  // No revision can be read for a book that does not exist, so the test builds one of the right
  // shape: the prefix and 64 hex digits, the length of a SHA-256.
  EXPECT_EQ(host.call("book_digest_commit", {{"event", event("dg6", "book.chapterDigested", "nobody", 6000,
                                                                digest("nobody", 0, version))},
                                             {"expectedRevision", "bdg1:" + std::string(64, '0')}}),
            error_reply("reader/book-not-found", "Book not found"));
}

TEST_F(BookDigestHeadless, ClassificationsAgainstTheirRevision) {
  EXPECT_EQ(host.call("library_put_book", {{"book", book("b2")}}), (Json{{"ok", nullptr}}));
  // Without an import event the last place is null too, unlike the revision of an imported book.
  const std::string unclassified = "bcl1:" + sha256_hex(R"(["b2",null,null,null])");
  EXPECT_EQ(host.call("book_classification_inspect", {{"id", "b2"}}),
            (Json{{"ok", {{"bookId", "b2"}, {"narrativity", nullptr}, {"spoilerSensitive", nullptr},
                          {"revision", unclassified}}}}));
  EXPECT_EQ(host.call("book_classification_inspect", {{"id", "nobody"}}), (Json{{"ok", nullptr}}));

  const Json explicit_event =
      event("c1", "book.narrativityClassified", "b2", 10, {{"bookId", "b2"}, {"narrativity", "narrative"}, {"spoilerSensitive", false}});
  const Json first =
      host.call("book_classification_commit", {{"event", explicit_event}, {"expectedRevision", unclassified}});
  // The revision now covers both values and the id of the event that set them.
  const std::string classified = "bcl1:" + sha256_hex(R"(["b2","narrative",false,"c1"])");
  EXPECT_EQ(first, (Json{{"ok", {{"snapshot", {{"bookId", "b2"}, {"narrativity", "narrative"},
                                               {"spoilerSensitive", false}, {"revision", classified}}},
                                 {"changed", true}}}}));

  // An event marked onlyIfUnclassified is sent without an expected revision. As c1 has already
  // classified the book, the reply is the standing snapshot with changed false, and no event is
  // appended.
  Json automatic = event("a1", "book.narrativityClassified", "b2", 11,
                         {{"bookId", "b2"}, {"narrativity", "expository"}, {"spoilerSensitive", true},
                          {"onlyIfUnclassified", true}});
  automatic["origin"] = "agent";
  const std::size_t before = event_count();
  EXPECT_EQ(host.call("book_classification_commit", {{"event", automatic}}),
            (Json{{"ok", {{"snapshot", first["ok"]["snapshot"]}, {"changed", false}}}}));
  EXPECT_EQ(event_count(), before);

  EXPECT_EQ(host.call("book_classification_commit",
                      {{"event", event("c2", "book.narrativityClassified", "b2", 12,
                                       {{"bookId", "b2"}, {"narrativity", "expository"}})},
                       {"expectedRevision", unclassified}}),
            error_reply("memory/conflict", "Book classification changed since it was read"));
  // The revision is the current one, so this is no conflict: the value is spelled "Narrative",
  // where c1 was accepted with "narrative".
  EXPECT_EQ(host.call("book_classification_commit",
                      {{"event", event("c3", "book.narrativityClassified", "b2", 13,
                                       {{"bookId", "b2"}, {"narrativity", "Narrative"}})},
                       {"expectedRevision", classified}}),
            error_reply("memory/invalid-input", "Invalid conditional book classification"));
}

TEST_F(BookDigestHeadless, TheBookContextSnapshot) {
  const std::string version = book_with_file("b1");
  // 8192 annotations of 1024 bytes: exactly the row and the byte budget.
  exec("WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 8192) "
       "INSERT INTO annotations (id, book_id, type, text, created_at, updated_at) "
       "SELECT printf('a%05d', i), 'b1', 'highlight', hex(zeroblob(512)), 't', 't' FROM n");
  // 8192 rows of 1024 bytes make 8388608 bytes, and a source that just reaches both limits is
  // still answered.
  const Json full = host.call("book_context_snapshot", {{"bookId", "b1"}, {"contentVersion", version}});
  ASSERT_TRUE(full.contains("ok")) << full.dump().substr(0, 300);
  EXPECT_EQ(full["ok"]["annotations"].size(), 8192u);
  EXPECT_EQ(full["ok"]["contentHash"], sha256_hex("hello"));
  const Json invalid_source = error_reply("memory/invalid-input", "Invalid book context source");
  // One byte in another column of an existing row leaves the row count at 8192 but brings the
  // bytes to 8388609.
  exec("UPDATE annotations SET content = 'x' WHERE id = 'a00001'");
  EXPECT_EQ(host.call("book_context_snapshot", {{"bookId", "b1"}}), invalid_source);
  // The extra byte is taken back first, so that only the row count is over. The memory scoped to
  // the book is counted with the annotations and makes row 8193.
  exec("UPDATE annotations SET content = NULL WHERE id = 'a00001';"
       "INSERT INTO memories (id, scope, kind, content, importance, evidence_count, created_at, updated_at) "
       "VALUES ('m1', 'book:b1', 'fact', '', 0.5, 1, 't', 't')");
  EXPECT_EQ(host.call("book_context_snapshot", {{"bookId", "b1"}}), invalid_source);

  // The put accepts a position whose href is a number; it is the snapshot that refuses it when it
  // reads the stored book.
  EXPECT_EQ(host.call("library_put_book", {{"book", book("b2", "epub", {{"href", 3}})}}), (Json{{"ok", nullptr}}));
  EXPECT_EQ(host.call("book_context_snapshot", {{"bookId", "b2"}}), error_reply("db/error", "Invalid persisted reading position"));
  // Putting the book again clears the bad position, so the next refusal comes from the content
  // version alone: b2 has no file, and the version asked for is that of b1.
  EXPECT_EQ(host.call("library_put_book", {{"book", book("b2")}}), (Json{{"ok", nullptr}}));
  EXPECT_EQ(host.call("book_context_snapshot", {{"bookId", "b2"}, {"contentVersion", version}}),
            error_reply("memory/conflict", "Context source changed"));
  EXPECT_EQ(host.call("book_context_snapshot", {{"bookId", "nobody"}}),
            error_reply("reader/book-not-found", "Context book no longer exists"));

  // A virtual book: the digests of the version it is asked for.
  EXPECT_EQ(host.call("library_put_book", {{"book", book("v1", "virtual")}}), (Json{{"ok", nullptr}}));
  const Json e = event("dv", "book.chapterDigested", "v1", 100, digest("v1", 4, "virtual:sha256:v1"));
  const Json committed = commit(e, revision("v1", 4));
  ASSERT_TRUE(committed.contains("ok")) << committed.dump();
  // The reply gives no content version for a virtual book, although the payload named one.
  EXPECT_EQ(committed["ok"]["contentVersion"], nullptr);
  const Json snapshot = host.call("book_context_snapshot", {{"bookId", "v1"}, {"contentVersion", "virtual:sha256:v1"}});
  // Characters and relations come back as JSON text, "[]", and not as arrays.
  EXPECT_EQ(snapshot["ok"]["digests"],
            Json::parse(R"([{"characters":"[]","flavor":"narrative","href":null,"index":4,"relations":"[]",)"
                        R"("summary":"A storm","version":1}])"));
  // The digest is still stored, but without a version to match the snapshot lists none.
  EXPECT_EQ(host.call("book_context_snapshot", {{"bookId", "v1"}, {"contentVersion", nullptr}})["ok"]["digests"],
            Json::array());
}

}  // namespace
}  // namespace qm::commands
