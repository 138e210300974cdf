// The eight annotation commands end to end in one process: a call through the dispatch table, the storage
// executor and a real database, and the reply as the page receives it. The source check of creation
// events is the one installed at start-up, reached through commit_events.
#include "commands/annotation_commands.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <set>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/log.h"
#include "core/sha256.h"
#include "reading/annotation_records.h"
#include "support/headless_peer.h"
#include "support/shell_test_support.h"
#include "support/storage_test_app.h"

namespace qm::commands {
namespace {

using Json = nlohmann::json;

// Serves as both the anchor and the range's cfi of the highlights created below, so the two agree
// and just the source differs between cases.
const std::string kCfi = "epubcfi(/6/4!/4/2)";

// Runs commands inside the test process and answers each reply as text: "ok " and the JSON value,
// or "error ", a code and a message. googletest builds a new fixture for each test, so tests may
// reuse ids such as n1. The wrappers below take JSON arguments and hand them to the base as text.
struct AnnotationCommands : ::testing::Test, shell::testing::StorageTestApp {
  std::string call(std::string cmd, const Json& args = Json::object()) {
    // The qualified name is needed: a string converts to Json, so an unqualified call would find
    // this method again and never end.
    return StorageTestApp::call(std::move(cmd), args.dump());
  }
  Json ok_value(std::string cmd, const Json& args = Json::object()) {
    return StorageTestApp::ok_value(std::move(cmd), args.dump());
  }
  // Writes through the real command, so the row and its search index come about as they do for the
  // page. A failed ASSERT ends put, not the test that called it. updatedAt takes the same value as
  // createdAt.
  void put(const std::string& id, const std::string& text, const std::string& type = "note",
           const std::string& created_at = "2024-01-01T00:00:00.000Z", const std::string& book = "b1") {
    const Json a = {{"id", id},   {"bookId", book},           {"type", type},
                    {"text", text}, {"createdAt", created_at}, {"updatedAt", created_at}};
    ASSERT_EQ(call("annotation_put", {{"annotation", a}}), "ok null");
  }
  // The ids are sorted, so the tests state which annotations match and not in which order the
  // command ranks them.
  std::vector<std::string> search(const std::string& query) {
    std::vector<std::string> ids;
    for (const Json& a : ok_value("annotations_search", {{"query", query}})) ids.push_back(a["id"].get<std::string>());
    std::ranges::sort(ids);
    return ids;
  }
  // The id must exist: for a missing one the reply is null, and reading a string from it throws.
  std::string revision(const std::string& id) {
    return ok_value("annotation_inspect", {{"id", id}})["revision"].get<std::string>();
  }
  // The values go into the SQL unescaped, so neither the id nor the format may hold a quote.
  void add_book(const std::string& id, const std::string& format) {
    exec("INSERT INTO books (id, title, author, format, file_name, mime_type, file_size, created_at, updated_at) "
         "VALUES ('" + id + "', 'T', 'A', '" + format + "', 'f', NULL, 1, 'c', 'u')");
  }
};

// The counter and the device are the same for all events built here, so `wall_ms` alone decides
// whether two stamps are equal. The stamp tests below rely on this.
Json note_updated(const std::string& event_id, const std::string& note_id, const std::string& body, int wall_ms) {
  return {{"id", event_id},
          {"type", "note.updated"},
          {"hlc", {{"wallMs", wall_ms}, {"counter", 0}, {"deviceId", "d"}}},
          {"aggregateType", "note"},
          {"aggregateId", note_id},
          {"payload", {{"noteId", note_id}, {"body", body}}}};
}
// States which revision the caller last saw; the commit goes through just while the annotation
// still has it.
Json condition(const std::string& id, const std::string& revision) {
  return {{"annotationId", id}, {"expectedRevision", revision}};
}

TEST_F(AnnotationCommands, SearchFollowsPutReplaceAndDelete) {
  put("peace", "和平世界");
  put("world", "世界和平");
  put("hello", "hello world");
  EXPECT_EQ(search("世界"), (std::vector<std::string>{"peace", "world"}));
  // Both characters occur in both texts but never side by side, so matching single characters
  // would wrongly find them.
  EXPECT_EQ(search("世和"), std::vector<std::string>{});
  // Matches the start of a word, whatever the letter case.
  EXPECT_EQ(search("Hel"), std::vector<std::string>{"hello"});
  // A query without a letter or digit finds nothing and is not an error.
  EXPECT_EQ(search("  ?! "), std::vector<std::string>{});

  // Replacing the text must also take the old words out of the index, or "Hel" would still find
  // this row.
  put("hello", "goodbye moon");
  EXPECT_EQ(search("Hel"), std::vector<std::string>{});
  EXPECT_EQ(search("moon"), std::vector<std::string>{"hello"});
  EXPECT_EQ(call("annotation_delete", {{"id", "hello"}}), "ok null");
  EXPECT_EQ(search("moon"), std::vector<std::string>{});
  // Deleting an id that is already gone succeeds as well, so a repeated delete does no harm.
  EXPECT_EQ(call("annotation_delete", {{"id", "hello"}}), "ok null");
  EXPECT_EQ(call("annotation_get", {{"id", "hello"}}), "ok null");
}

TEST_F(AnnotationCommands, PutGetAndListAnswerTheWireForms) {
  const Json a = {{"id", "a1"},     {"bookId", "b1"},      {"type", "highlight"},  {"range", {{"b", 1}, {"a", 2}}},
                  {"text", "t"},    {"color", "blue"},     {"createdAt", "c"},     {"updatedAt", "u"},
                  {"ignored", true}};
  EXPECT_EQ(call("annotation_put", {{"annotation", a}}), "ok null");
  // The members not sent, cfiRange and chapterHref, come back as null, while the absent content is
  // left out altogether and the unknown member "ignored" is dropped.
  EXPECT_EQ(call("annotation_get", {{"id", "a1"}}),
            R"(ok {"id":"a1","bookId":"b1","type":"highlight","cfiRange":null,"range":{"a":2,"b":1},)"
            R"("chapterHref":null,"text":"t","color":"blue","createdAt":"c","updatedAt":"u"})");
  const Json list = ok_value("annotations_list", {{"bookId", "b1"}});
  ASSERT_EQ(list.size(), 1u);
  // The list and the inspection must give the same revision, so a page can commit on what it read
  // from either.
  EXPECT_EQ(list[0]["revision"], revision("a1"));
  EXPECT_EQ(list[0]["revision"].get<std::string>().size(), 69u);
  EXPECT_EQ(ok_value("annotations_list", {{"bookId", "other"}}), Json::array());
  EXPECT_EQ(call("annotation_put", {{"annotation", Json::array({"a", "b", "c", nullptr})}}),
            "text invalid args `annotation` for command `annotation_put`: invalid length 6, expected struct "
            "Annotation with 12 elements");
  // Breaks the stored JSON behind the program's back: the read has to report a database error and
  // not answer an annotation without its range.
  exec("UPDATE annotations SET range_json = '{' WHERE id = 'a1'");
  EXPECT_TRUE(call("annotation_get", {{"id", "a1"}}).starts_with("error db/error ")) << call("annotation_get", {{"id", "a1"}});
}

TEST_F(AnnotationCommands, CommitChecksBatchConditionsAndTheLog) {
  put("n1", "one");
  put("n2", "two");
  put("n3", "three");
  const std::string invalid = "error annotations/invalid-input Invalid annotation mutation batch";
  // A batch without events is refused, not answered as an empty success.
  EXPECT_EQ(call("annotations_commit", {{"events", Json::array()}, {"conditions", Json::array()}}), invalid);
  Json many_events = Json::array(), many_conditions = Json::array();
  // Builds 101 events, each with its own id, note and stamp and one condition to match, so no
  // duplicate within the batch can explain the refusal.
  for (int i = 0; i < 101; ++i) {
    many_events.push_back(note_updated("m" + std::to_string(i), "x" + std::to_string(i), "b", i + 1));
    many_conditions.push_back(condition("x" + std::to_string(i), revision("n1")));
  }
  EXPECT_EQ(call("annotations_commit", {{"events", many_events}, {"conditions", many_conditions}}), invalid);

  // One change, then the same expected revision again.
  const std::string before = revision("n1");
  const Json first = {{"events", {note_updated("e1", "n1", "body", 10)}}, {"conditions", {condition("n1", before)}}};
  const Json commit = ok_value("annotations_commit", first);
  EXPECT_EQ(commit["atomic"], true);
  EXPECT_EQ(commit["changes"][0]["annotationId"], "n1");
  // The reply carries the new revision, the same one a later read gives, so a caller can go on
  // editing without reading again.
  EXPECT_NE(commit["changes"][0]["revision"], before);
  EXPECT_EQ(commit["changes"][0]["revision"], revision("n1"));
  EXPECT_EQ(ok_value("annotation_get", {{"id", "n1"}})["content"], "body");
  // The event has a new id and a new stamp (11), so the outdated revision is the one thing wrong
  // with this batch.
  const Json again = {{"events", {note_updated("e2", "n1", "other", 11)}}, {"conditions", {condition("n1", before)}}};
  EXPECT_EQ(call("annotations_commit", again), "error annotations/conflict Annotation changed since it was read");

  // An event id already in the log fails after its condition passed, and nothing of the batch stays.
  const std::string n2 = revision("n2"), n3 = revision("n3");
  // e3 is valid and comes first; e1 repeats a logged id under a fresh stamp. This shows whether
  // the change made for e3 is undone when e1 fails.
  const Json replayed = {{"events", {note_updated("e3", "n3", "new", 20), note_updated("e1", "n2", "new", 21)}},
                         {"conditions", {condition("n3", n3), condition("n2", n2)}}};
  EXPECT_EQ(call("annotations_commit", replayed), invalid);
  EXPECT_EQ(revision("n3"), n3);
  EXPECT_FALSE(ok_value("annotation_get", {{"id", "n3"}}).contains("content"));
  const Json e3_again = {{"events", {note_updated("e3", "n3", "new", 20)}}, {"conditions", {condition("n3", n3)}}};
  // The same e3 with the same stamp now goes through, so the refused batch left no trace of it in
  // the log either.
  const Json committed = ok_value("annotations_commit", e3_again);
  EXPECT_EQ(committed["changes"][0]["revision"], revision("n3"));

  // A new event on a stamp the log already holds (e1's), or two events of one batch on one stamp: the
  // append would drop one of them, so the batch is refused as the caller's mistake and nothing stays.
  const std::string n2_now = revision("n2"), n3_now = revision("n3");
  // The first case reuses the stamp 10 of e1 under the new id e4; the second gives e5 and e6, two
  // different notes, the one stamp 30. All revisions are current, so just the stamps are at fault.
  const struct {
    const char* rule;
    Json batch;
  } stamp_cases[] = {
      {"the stamp of a logged event", {{"events", {note_updated("e4", "n2", "stamped", 10)}},
                                       {"conditions", {condition("n2", n2_now)}}}},
      {"one stamp twice in a batch", {{"events", {note_updated("e5", "n2", "a", 30), note_updated("e6", "n3", "b", 30)}},
                                      {"conditions", {condition("n2", n2_now), condition("n3", n3_now)}}}},
  };
  for (const auto& c : stamp_cases) {
    EXPECT_EQ(call("annotations_commit", c.batch), invalid) << c.rule;
    EXPECT_EQ(revision("n2"), n2_now) << c.rule;
    EXPECT_EQ(revision("n3"), n3_now) << c.rule;
  }
  // The unchanged revisions above do not cover the log, so it is asked directly whether one of the
  // three events stayed.
  const std::int64_t left = db.with([](sql::Connection& conn) {
    sql::Statement st = conn.prepare("SELECT count(*) FROM domain_events WHERE id IN ('e4', 'e5', 'e6')");
    st.step();
    return st.column_int64(0);
  });
  EXPECT_EQ(left, 0);
}

TEST_F(AnnotationCommands, NoteBodiesAreCountedInUtf16Units) {
  put("n1", "one");
  const Json accepted = {{"events", {note_updated("e1", "n1", std::string(100'000, 'x'), 1)}},
                         {"conditions", {condition("n1", revision("n1"))}}};
  EXPECT_TRUE(call("annotations_commit", accepted).starts_with("ok "));
  // 99,999 letters and one character outside the basic plane: four bytes in UTF-8 and two units in
  // UTF-16, so 100,001 units. Counted as code points it would be 100,000, the length accepted
  // above.
  const Json refused = {{"events", {note_updated("e2", "n1", std::string(99'999, 'x') + "\xF0\x9F\x98\x80", 2)}},
                        {"conditions", {condition("n1", revision("n1"))}}};
  EXPECT_EQ(call("annotations_commit", refused), "error annotations/invalid-input Invalid annotation mutation batch");
}

TEST_F(AnnotationCommands, CreationSourcesAreCheckedAgainstTheLibrary) {
  add_book("file", "epub");
  add_book("virt", "virtual");
  const std::string digest = sha256_hex("book bytes");
  // This row is where the check finds the current digest of the book "file"; the virtual book gets
  // none.
  exec("INSERT INTO blob_objects (key, kind, sha256, created_at) VALUES ('bookfile:file', 'book_source', '" + digest +
       "', 'x')");
  std::string upper = digest;
  // Subtracting 32 turns the ASCII letters a to f into A to F and leaves the digits alone, so the
  // digest keeps its value and differs just in writing.
  std::ranges::transform(upper, upper.begin(), [](char c) { return c >= 'a' && c <= 'f' ? char(c - 32) : c; });

  struct Case {
    const char* rule;
    std::string book;
    std::string version;
    // The start the reply must have. For accepted cases this is just "ok ", and the loop also uses
    // it to tell whether the highlight must exist.
    std::string reply;
  };
  const std::vector<Case> cases = {
      {"the current digest", "file", "sha256:" + digest, "ok "},
      {"the digest in upper case", "file", "sha256:" + upper,
       "error reader/stale-location Annotation source changed before commit"},
      {"a removed book", "gone", "sha256:" + digest, "error library/book-not-found Annotation source book was removed"},
      {"a virtual book's prefix alone", "virt", "virtual:sha256:", "ok "},
      {"a virtual book without the prefix", "virt", "sha256:" + digest,
       "error annotations/invalid-input Invalid annotation source range"},
  };
  int n = 0;
  for (const Case& c : cases) {
    // The number goes into the event id, the highlight id and the stamp, so no case can fail by
    // colliding with an earlier one.
    ++n;
    const std::string id = "h" + std::to_string(n);
    const Json event = {{"id", "c" + std::to_string(n)},
                        {"type", "highlight.created"},
                        {"hlc", {{"wallMs", n}, {"counter", 0}, {"deviceId", "d"}}},
                        {"aggregateType", "highlight"},
                        {"aggregateId", id},
                        {"payload",
                         {{"highlightId", id},
                          {"bookId", c.book},
                          {"text", "passage"},
                          {"anchor", kCfi},
                          {"range", {{"bookId", c.book}, {"contentVersion", c.version}, {"cfi", kCfi}}}}}};
    const std::string reply = call("commit_events", {{"events", {event}}});
    EXPECT_TRUE(reply.starts_with(c.reply)) << c.rule << ": " << reply;
    // Both sides are booleans: the highlight is found exactly when the event was accepted, so a
    // refusal must not leave a row behind.
    EXPECT_EQ(call("annotation_get", {{"id", id}}) != "ok null", c.reply == "ok ") << c.rule;
  }
}

TEST_F(AnnotationCommands, BoundedInspectionRefusesARowOverItsBudget) {
  // id, bookId, type, createdAt and updatedAt take 2 + 2 + 4 + 1 + 1 bytes; the text fills the rest.
  put("n1", std::string(524'289 - 10, 'x'), "note", "c", "b1");
  // The text has 524,279 bytes, which with the other ten makes 524,289, one more than 512 × 1024.
  EXPECT_EQ(call("annotation_inspect", {{"id", "n1"}, {"bounded", true}}),
            "error annotations/read-budget-exceeded Annotation read exceeds its payload budget");
  EXPECT_TRUE(call("annotation_inspect", {{"id", "n1"}, {"bounded", false}}).starts_with("ok {\"annotation\""));
  // The budget applies on request: without `bounded` the row is answered whole, as with false.
  EXPECT_TRUE(call("annotation_inspect", {{"id", "n1"}}).starts_with("ok {\"annotation\""));
  EXPECT_EQ(call("annotation_inspect", {{"id", "missing"}}), "ok null");
  // A blank id is refused as a mistake, while an id that merely does not exist answers null.
  EXPECT_EQ(call("annotation_inspect", {{"id", "   "}}),
            "error annotations/invalid-input Invalid annotation mutation batch");
}

TEST_F(AnnotationCommands, PagesOfEqualTimesVisitEveryRowOnce) {
  // With one time for all five rows the cursor cannot go by time alone: it would skip or repeat
  // rows wherever a page ends between them.
  for (const char* id : {"a", "b", "c", "d", "e"}) put(id, "t", "note", "same");
  put("older", "t", "note", "earlier");
  std::vector<std::string> seen;
  Json input = {{"limit", 2}};
  // The bound lets a cursor that never runs out fail the comparison below instead of hanging the
  // test.
  for (int page = 0; page < 10; ++page) {
    const Json reply = ok_value("annotations_page", {{"input", input}});
    EXPECT_EQ(reply["consistency"], "live");
    for (const Json& a : reply["items"]) seen.push_back(a["id"].get<std::string>());
    if (reply["nextCursor"].is_null()) break;
    input["cursor"] = reply["nextCursor"];
  }
  // Newest first, and by descending id within equal times. With a limit of 2 the pages are e d, c
  // b and a older, so two page ends fall inside the equal times.
  EXPECT_EQ(seen, (std::vector<std::string>{"e", "d", "c", "b", "a", "older"}));
}

TEST_F(AnnotationCommands, PageBudgetsAndCursorsOfAnotherQuery) {
  // Three rows whose JSON forms are 400,000 bytes each.
  reading::Annotation probe{"r1", "b1", "note", {}, {}, {}, "", {}, {}, {}, "t1", "t1"};
  // The size of the JSON form with an empty text. An x needs no escaping and all ids and times are
  // two characters long, so each row comes to exactly 400,000 bytes.
  const std::size_t overhead = reading::encode_annotation_json(probe).size();
  // The second character of the id makes the time, r1 getting t1, so r3 is the newest.
  for (const char* id : {"r1", "r2", "r3"}) put(id, std::string(400'000 - overhead, 'x'), "note", std::string("t") + id[1]);
  const Json first = ok_value("annotations_page", {{"input", {{"kind", "note"}}}});
  // Two rows take 800,000 bytes and a third would make 1,200,000, so the page ends by size
  // although no limit was sent.
  ASSERT_EQ(first["items"].size(), 2u);
  EXPECT_EQ(reading::encode_annotation_json(
                reading::Annotation{"r3", "b1", "note", {}, {}, {}, first["items"][0]["text"].get<std::string>(), {}, {}, {}, "t3", "t3"})
                .size(),
            400'000u);
  ASSERT_TRUE(first["nextCursor"].is_string());
  const Json second = ok_value("annotations_page", {{"input", {{"kind", "note"}, {"cursor", first["nextCursor"]}}}});
  ASSERT_EQ(second["items"].size(), 1u);
  EXPECT_EQ(second["items"][0]["id"], "r1");
  EXPECT_TRUE(second["nextCursor"].is_null());
  // A cursor belongs to the filter it was made with. Another kind is refused, and so is leaving
  // the kind out, rather than going on in a different listing.
  EXPECT_EQ(call("annotations_page", {{"input", {{"kind", "highlight"}, {"cursor", first["nextCursor"]}}}}),
            "error annotations/invalid-cursor Cursor is malformed or belongs to another query");
  EXPECT_EQ(call("annotations_page", {{"input", {{"cursor", first["nextCursor"]}}}}),
            "error annotations/invalid-cursor Cursor is malformed or belongs to another query");
}

TEST_F(AnnotationCommands, AnOverBudgetRowIsSkippedAndTheListingGoesOn) {
  put("r3", "newest", "note", "t3");
  put("r2", std::string(600'000, 'x'), "highlight", "t2");
  put("r1", "oldest", "note", "t1");
  put("r0", "last", "note", "t0");
  // The capture must exist before the page is read, since the skip is logged during that call.
  log::Capture capture;
  const Json page = ok_value("annotations_page", {{"input", {{"limit", 2}}}});
  // The skipped row takes no place on the page: with a limit of 2 the listing goes on past r2 to
  // r1.
  ASSERT_EQ(page["items"].size(), 2u);
  EXPECT_EQ(page["items"][0]["id"], "r3");
  EXPECT_EQ(page["items"][1]["id"], "r1");
  const auto records = capture.records();
  EXPECT_TRUE(std::ranges::any_of(records, [](const log::Record& r) {
    return r.level == log::Level::Warn &&
           r.message == "annotation page skipped r2: Annotation read exceeds its payload budget";
  }));
  // The cursor stands after r1, so the next page neither meets r2 again nor misses r0.
  const Json rest = ok_value("annotations_page", {{"input", {{"limit", 2}, {"cursor", page["nextCursor"]}}}});
  ASSERT_EQ(rest["items"].size(), 1u);
  EXPECT_EQ(rest["items"][0]["id"], "r0");
  EXPECT_TRUE(rest["nextCursor"].is_null());

  // Only over-budget rows up to the end: an empty page without a cursor.
  const Json tail = ok_value("annotations_page", {{"input", {{"limit", 1}, {"kind", "highlight"}}}});
  // The null cursor matters here: an empty page that still had one would keep the caller asking.
  EXPECT_EQ(tail, (Json{{"items", Json::array()}, {"nextCursor", nullptr}, {"consistency", "live"}}));
}

using AnnotationHeadless = shell::testing::HeadlessPeerTest;

TEST_F(AnnotationHeadless, SearchCommitAndPageOverTheWire) {
  const Json note = {{"id", "n1"},   {"bookId", "b1"},   {"type", "note"},
                     {"text", "和平世界"}, {"createdAt", "c"}, {"updatedAt", "c"}};
  EXPECT_EQ(host.call("annotation_put", {{"annotation", note}}), shell::testing::ok_reply(nullptr));
  EXPECT_EQ(host.call("annotations_search", {{"query", "世界"}}).at("ok").at(0).at("id"), "n1");
  const Json inspected = host.call("annotation_inspect", {{"id", "n1"}}).at("ok");
  const Json commit = {{"events", {note_updated("e1", "n1", "body", 5)}},
                       {"conditions", {condition("n1", inspected.at("revision").get<std::string>())}}};
  EXPECT_EQ(host.call("annotations_commit", commit).at("ok").at("atomic"), true);
  // The same batch again breaks two rules: its revision is outdated and e1 is already in the log.
  // The conflict is what gets reported, so conditions are checked before the log.
  EXPECT_EQ(host.call("annotations_commit", commit),
            shell::testing::error_reply("annotations/conflict", "Annotation changed since it was read"));
  const Json page = host.call("annotations_page", {{"input", {{"kind", "note"}}}}).at("ok");
  EXPECT_EQ(page.at("items").at(0).at("content"), "body");
  EXPECT_TRUE(page.at("nextCursor").is_null());
}

}  // namespace
}  // namespace qm::commands
