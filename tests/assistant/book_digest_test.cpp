// Chapter digests over a real database: the revision of a chapter never digested, a commit and what moves
// the revision after it, the receipt's JSON equality, the checks of a digest event (a table of refused
// payloads and the limits that still pass), the stamp rule, the content version rule for books with a
// file and for virtual books, the read budget of a stored row, the all-or-nothing commit, and look-ups
// whose work does not follow the number of the book's digest events.
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <cctype>
#include <functional>
#include <vector>

#include "core/sha256.h"
#include "assistant/book_classification.h"
#include "assistant/book_digest.h"
#include "json/value.h"
#include "json/writer.h"
#include "support/book_digest_test_support.h"

namespace qm::assistant {
namespace {

using events::Hlc;
using testing::digest_event;
using testing::digest_payload;
using Json = nlohmann::json;
using testing_support::error_of;

const CommandError kInvalidDigest = CommandError::memory_invalid_input("Invalid conditional chapter digest");
// Shared by several refusals of well-formed requests: a moved revision, a content version or
// flavor that is not the book's, and a stamp that is not late enough. A malformed request gets the
// invalid error instead.
const CommandError kConflict =
    CommandError::memory_conflict("Chapter digest or classification changed during generation");

class BookDigest : public testing::BookDigestDatabase {
 protected:
  void SetUp() override {
    BookDigestDatabase::SetUp();
    book_with_file("b1");
  }
  // Throws when the book does not exist, so tests about missing books call the library functions
  // directly.
  std::string revision(std::string_view book, std::int64_t index) {
    return inspect_book_digest(conn(), book, index).value().revision;
  }
  // Inspects the chapter right before committing, so a refusal seen through this helper is not
  // caused by a stale revision. The payload must be an object with a string bookId and an integer
  // chapterIndex; the table of malformed payloads therefore bypasses it. An error raised while
  // inspecting comes out of here too.
  BookDigestReceipt commit(Json payload, Hlc hlc = {100, 0, "d"}, std::string id = "dg1") {
    const std::string book = payload["bookId"];
    const std::int64_t index = payload["chapterIndex"];
    const std::string expected = revision(book, index);
    return commit_book_digest(conn(), digest_event(std::move(id), std::move(hlc), std::move(payload)), expected);
  }
};

TEST_F(BookDigest, AChapterNeverDigestedIsCommittedAgainstItsInspectedState) {
  // The classification's revision is itself part of the hashed digest state, so reclassifying the
  // book also invalidates every digest revision read before.
  const std::string classification = "bcl1:" + sha256_hex(R"(["b1",null,null,null])");
  const auto state = inspect_book_digest(conn(), "b1", 3);
  ASSERT_TRUE(state);
  // The array holds book id, chapter, classification revision, content version, stored row and
  // newest digest event. The last two are null for a chapter that has neither.
  EXPECT_EQ(state->revision, "bdg1:" + sha256_hex(R"(["b1",3,")" + classification + R"(","sha256:abc",null,null])"));
  // The book has no narrativity yet, and an unclassified book is treated as narrative.
  EXPECT_EQ(state->flavor, "narrative");
  EXPECT_EQ(state->content_version, "sha256:abc");
  EXPECT_EQ(inspect_book_digest(conn(), "nobody", 3), std::nullopt);

  Json payload = digest_payload("b1", 3, "sha256:abc");
  payload["characters"] = Json::array({{{"name", "Ann"}, {"aliases", {"A"}}, {"note", ""}}});
  payload["chapterHref"] = "c3.xhtml";
  const events::EventRow event = digest_event("dg1", {100, 0, "d"}, payload);
  const BookDigestReceipt after = commit_book_digest(conn(), event, state->revision);
  EXPECT_NE(after.revision, state->revision);
  // The receipt carries the same revision a new inspection gives, so the next commit could build
  // on it without another read.
  EXPECT_EQ(after.revision, revision("b1", 3));
  // Object keys are kept sorted, so aliases precedes name in the stored text although the payload
  // gave name first. The empty note is kept.
  EXPECT_EQ(text("SELECT characters_json FROM chapter_digests WHERE book_id='b1' AND chapter_index=3"),
            R"([{"aliases":["A"],"name":"Ann","note":""}])");

  // The same commit again: the revision has moved.
  EXPECT_EQ(error_of([&] { commit_book_digest(conn(), event, state->revision); }), kConflict);
  // The repeated commit above fails with the same conflict a competing digest would cause. This
  // look-up tells the two apart: the log holds exactly this event.
  EXPECT_TRUE(digest_receipt_matches(conn(), event));
  events::EventRow changed = event;
  changed.payload["summary"] = "Another storm";
  EXPECT_FALSE(digest_receipt_matches(conn(), changed));
  events::EventRow float_version = event;
  // nlohmann's own comparison treats 1 and 1.0 as equal, so the match has to be stricter than that
  // operator.
  float_version.payload["digestVersion"] = 1.0;
  EXPECT_FALSE(digest_receipt_matches(conn(), float_version));
  events::EventRow other_book = event;
  // The payload is unchanged and still names b1; a different aggregate id, or none at all, is
  // enough to break the match.
  other_book.aggregate_id = "b2";
  EXPECT_FALSE(digest_receipt_matches(conn(), other_book));
  other_book.aggregate_id = std::nullopt;
  EXPECT_FALSE(digest_receipt_matches(conn(), other_book));

  // A second digest of the chapter moves the revision even when the row stays as it was.
  const std::string before = revision("b1", 3);
  commit(payload, {101, 0, "d"}, "dg2");
  EXPECT_NE(revision("b1", 3), before);
}

TEST_F(BookDigest, TheRevisionCoversEveryColumnOfTheStoredRow) {
  // Written straight into the table, without an event, so the last element of both hashed arrays
  // is null while the row is present. The quote and the line break are there to exercise escaping.
  exec("INSERT INTO chapter_digests (book_id, chapter_index, chapter_href, summary, characters_json, relations_json, "
       "digest_version, flavor, updated_at, content_version) VALUES ('b1', 0, 'c\"1', 'a' || char(10) || 'b', "
       "'[{\"name\":\"Ann\"}]', '[]', 2, 'narrative', 't1', 'sha256:abc'), ('b1', 1, NULL, 's', '[]', '[]', 1, NULL, "
       "'t2', NULL)");
  const std::string classification = "bcl1:" + sha256_hex(R"(["b1",null,null,null])");
  // The characters column enters the hash as text, not as parsed JSON, so its quotes are escaped
  // once more.
  EXPECT_EQ(revision("b1", 0),
            "bdg1:" + sha256_hex(R"(["b1",0,")" + classification +
                                 R"(","sha256:abc",["c\"1","a\nb","[{\"name\":\"Ann\"}]","[]",2,"narrative","t1","sha256:abc"],null])"));
  // SQL NULLs become JSON nulls inside the row. The row's own content version is null here, while
  // the book's, earlier in the array, remains sha256:abc.
  EXPECT_EQ(revision("b1", 1), "bdg1:" + sha256_hex(R"(["b1",1,")" + classification +
                                                    R"(","sha256:abc",[null,"s","[]","[]",1,null,"t2",null],null])"));
}

TEST_F(BookDigest, RefusedPayloads) {
  const Json base = digest_payload("b1", 0, "sha256:abc");
  const auto with = [&](std::string_view key, Json value) {
    Json p = base;
    p[std::string(key)] = std::move(value);
    return p;
  };
  // Removes one required member from a copy of the valid payload, the counterpart of the helper
  // above.
  const auto without = [&](std::string_view key) {
    Json p = base;
    p.erase(std::string(key));
    return p;
  };
  const Json entry = {{"name", "Ann"}};
  // Lengths of bookId count UTF-16 units: 255 letters plus one character outside the basic plane,
  // which takes two units, make 257, although that is only 256 code points. Blankness goes beyond
  // ASCII, since U+3000 counts as a space. The content version is limited in bytes: a prefix of 7
  // plus 1018 letters gives 1025.
  const struct {
    const char* rule;
    Json payload;
  } cases[] = {
      {"not an object", Json::array()},
      {"no bookId", without("bookId")},
      {"blank bookId", with("bookId", " \u3000")},
      {"257 UTF-16 units", with("bookId", std::string(255, 'b') + "\xF0\x9F\x93\x96")},
      {"chapterIndex written as a float", with("chapterIndex", 1.0)},
      {"negative chapterIndex", with("chapterIndex", -1)},
      {"chapterIndex past 2^53 - 1", with("chapterIndex", 9007199254740992)},
      {"flavor of another case", with("flavor", "Narrative")},
      {"blank summary", with("summary", "  ")},
      {"chapterHref null", with("chapterHref", nullptr)},
      {"an extra member", with("mood", "dark")},
      {"a character without a name", with("characters", {{{"note", "x"}}})},
      {"a character with an empty name", with("characters", {{{"name", ""}}})},
      {"a character with a member it does not allow", with("characters", {{{"name", "A"}, {"age", 3}}})},
      {"a blank alias", with("characters", {{{"name", "A"}, {"aliases", {" "}}}})},
      {"a relation with aliases", with("relations", {{{"from", "a"}, {"kind", "k"}, {"to", "b"}, {"aliases", Json::array()}}})},
      {"13 characters", with("characters", Json(std::vector<Json>(13, entry)))},
      {"no relations", without("relations")},
      {"digestVersion 0", with("digestVersion", 0)},
      {"digestVersion as a float", with("digestVersion", 1.0)},
      {"contentVersion of 1025 bytes", with("contentVersion", "sha256:" + std::string(1018, 'a'))},
      {"contentVersion of another family", with("contentVersion", "md5:abc")},
  };
  // Valid for the whole table, because refused payloads record nothing. Cases naming another book
  // may reuse it, since the form of the payload is refused before any revision is compared.
  const std::string expected = revision("b1", 0);
  for (const auto& c : cases) {
    // The aggregate follows the payload's bookId, so a mismatch between the two cannot be what
    // refuses a case. A bookId that is present but not a string would make this call throw, so
    // such a case does not fit the table.
    const std::string book = c.payload.is_object() ? c.payload.value("bookId", std::string("b1")) : "b1";
    events::EventRow e = digest_event("dg", {100, 0, "d"}, c.payload);
    e.aggregate_id = book;
    EXPECT_EQ(error_of([&] { commit_book_digest(conn(), e, expected); }), kInvalidDigest) << c.rule;
  }
  // The envelope and the revision's form.
  events::EventRow e = digest_event("dg", {100, 0, "d"}, base);
  // Each lambda has its own type; std::function gives them a common one so they can share a list.
  for (auto&& [rule, change] : std::initializer_list<std::pair<const char*, std::function<void(events::EventRow&)>>>{
           {"empty id", [](events::EventRow& x) { x.id.clear(); }},
           {"another type", [](events::EventRow& x) { x.type = "book.digested"; }},
           {"another aggregate type", [](events::EventRow& x) { x.aggregate_type = "books"; }},
           {"aggregate id unlike bookId", [](events::EventRow& x) { x.aggregate_id = "b2"; }}}) {
    // A fresh copy for each change, so that the faults do not add up.
    events::EventRow bad = e;
    change(bad);
    EXPECT_EQ(error_of([&] { commit_book_digest(conn(), bad, expected); }), kInvalidDigest) << rule;
  }
  std::string upper = expected;
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  // Puts the lower-case prefix back, so only the hexadecimal digits differ from a valid revision.
  upper.replace(0, 5, "bdg1:");
  EXPECT_EQ(error_of([&] { commit_book_digest(conn(), e, upper); }), kInvalidDigest) << "upper-case hexadecimal";
  EXPECT_EQ(events_count(), 0);

  // The limits themselves pass the checks.
  Json limits = base;
  limits["characters"] = std::vector<Json>(12, entry);
  limits["relations"] = std::vector<Json>(12, Json{{"from", "a"}, {"kind", "k"}, {"to", "b"}, {"note", ""}});
  // 254 letters plus a two-unit character make 256 units, the longest id allowed and one less than
  // the refused case above.
  limits["bookId"] = std::string(254, 'b') + "\xF0\x9F\x93\x96";
  // The helper inspects the book before committing, so a book with this long id has to exist, and
  // with the file version the payload names.
  book_with_file(limits["bookId"].get<std::string>());
  // 2^53 - 1 is the largest index allowed; the table refuses the next integer.
  limits["chapterIndex"] = 9007199254740991;
  EXPECT_NO_THROW(commit(limits));
}

TEST_F(BookDigest, CompactPayloadOfExactlyTheBudgetIsAccepted) {
  Json payload = digest_payload("b1", 0, "sha256:abc");
  const std::size_t base = qm::json::write_json(payload).size();
  // The measured size already includes the default summary, so its length is added back. Each s
  // takes one byte in JSON, which makes the written payload land exactly on the budget.
  payload["summary"] = std::string(kDigestByteBudget - base + payload["summary"].get<std::string>().size(), 's');
  ASSERT_EQ(qm::json::write_json(payload).size(), kDigestByteBudget);
  // The stored row is then larger than its own budget only by what the lists add: it still reads.
  EXPECT_NO_THROW(commit(payload));
  // One byte over. Moving to chapter 1 swaps one digit for another, so the size is unaffected, and
  // the chapter has no earlier digest that could interfere.
  payload["summary"] = payload["summary"].get<std::string>() + "s";
  payload["chapterIndex"] = 1;
  EXPECT_EQ(error_of([&] { commit(payload); }), kInvalidDigest);
}

TEST_F(BookDigest, ContentVersionAndFlavorMustBeTheBooks) {
  EXPECT_EQ(error_of([&] { commit(digest_payload("b1", 0, "sha256:other")); }), kConflict);
  // A bare prefix has an acceptable form; it fails only on comparison with the book's version,
  // hence a conflict and not an invalid digest.
  EXPECT_EQ(error_of([&] { commit(digest_payload("b1", 0, "sha256:")); }), kConflict);
  Json expository = digest_payload("b1", 0, "sha256:abc");
  expository["flavor"] = "expository";
  // The unclassified book counts as narrative, so an expository digest is refused. The same
  // payload passes below once the book is classified to match.
  EXPECT_EQ(error_of([&] { commit(expository); }), kConflict);
  exec("UPDATE books SET narrativity = 'expository' WHERE id = 'b1'");
  EXPECT_EQ(inspect_book_digest(conn(), "b1", 0)->flavor, "expository");
  EXPECT_NO_THROW(commit(expository));

  // A virtual book names its own version; it has none of ours.
  insert_book("v1");
  exec("UPDATE books SET format = 'virtual' WHERE id = 'v1'");
  EXPECT_EQ(inspect_book_digest(conn(), "v1", 0)->content_version, std::nullopt);
  EXPECT_NO_THROW(commit(digest_payload("v1", 0, "virtual:sha256:anything"), {101, 0, "d"}, "dg2"));
  // The version is well formed but of the kind used by books with a file, so a virtual book
  // answers with a conflict.
  EXPECT_EQ(error_of([&] { commit(digest_payload("v1", 1, "sha256:abc"), {102, 0, "d"}, "dg3"); }), kConflict);

  // A deleted file leaves the book without a version.
  exec("UPDATE blob_objects SET deleted_at = 'gone' WHERE key = 'bookfile:b1'");
  // The blob row still exists with its deletion mark set; the mark alone takes the version away.
  // Without a version, even the digest that used to match is refused.
  EXPECT_EQ(inspect_book_digest(conn(), "b1", 5)->content_version, std::nullopt);
  EXPECT_EQ(error_of([&] { commit(digest_payload("b1", 5, "sha256:abc"), {103, 0, "d"}, "dg4"); }), kConflict);
  // No revision can be read for a missing book, so one is made up. It needs the prefix and 64
  // hexadecimal digits, or the form check would refuse it before the book is looked up.
  EXPECT_EQ(error_of([&] {
              commit_book_digest(conn(), digest_event("dg5", {104, 0, "d"}, digest_payload("nobody", 0, "sha256:abc")),
                                 "bdg1:" + std::string(64, '0'));
            }),
            CommandError::reader_book_not_found("Book not found"));
}

TEST_F(BookDigest, StampsMustFollowTheBooksEvents) {
  record(testing::book_event("imp", "book.imported", "b1", {50, 0, "d"},
                             {{"bookId", "b1"}, {"title", "T"}, {"format", "epub"}, {"fileName", "f"}}));
  // An equal stamp is not enough; the digest has to come strictly after the import.
  EXPECT_EQ(error_of([&] { commit(digest_payload("b1", 0, "sha256:abc"), {50, 0, "d"}); }), kConflict);
  // Wall time is compared first, so the higher counter and device of this stamp cannot make up for
  // the earlier millisecond.
  EXPECT_EQ(error_of([&] { commit(digest_payload("b1", 0, "sha256:abc"), {49, 9, "z"}); }), kConflict);
  commit(digest_payload("b1", 0, "sha256:abc"), {60, 0, "d"}, "dg1");
  // Wall time and counter tie with dg1, and the device breaks the tie: c sorts before d, so this
  // stamp is the older one.
  EXPECT_EQ(error_of([&] { commit(digest_payload("b1", 0, "sha256:abc"), {60, 0, "c"}, "dg2"); }), kConflict);
  // Another chapter's digest does not count.
  EXPECT_NO_THROW(commit(digest_payload("b1", 1, "sha256:abc"), {55, 0, "d"}, "dg3"));
  // An id already in the log.
  EXPECT_EQ(error_of([&] { commit(digest_payload("b1", 2, "sha256:abc"), {70, 0, "d"}, "imp"); }), kInvalidDigest);
}

TEST_F(BookDigest, AStampHeldByAnotherAggregateLeavesNothing) {
  // A collection event holding the stamp the digest is about to use. It does not belong to the
  // book, so the rule about the book's own events does not catch the clash, and the error is an
  // internal one instead of a conflict.
  events::EventRow other;
  other.id = "elsewhere";
  other.type = "collection.created";
  other.hlc = {80, 0, "d"};
  other.payload = {{"collectionId", "c"}, {"name", "Shelf"}};
  record(other);
  const std::int64_t before = events_count();
  EXPECT_EQ(error_of([&] { commit(digest_payload("b1", 0, "sha256:abc"), {80, 0, "d"}); }),
            internal_error("Incomplete digest commit"));
  // Neither the event nor the chapter row remains after the failure, so the commit is undone as a
  // whole.
  EXPECT_EQ(events_count(), before);
  EXPECT_EQ(count("SELECT count(*) FROM chapter_digests"), 0);
}

TEST_F(BookDigest, AnOversizedStoredRowIsNotRead) {
  // The two list columns default to [] and count two bytes each. The second row therefore measures
  // 131,069 + 4 = 131,073 bytes, one over the budget.
  exec(fmt::format("INSERT INTO chapter_digests (book_id, chapter_index, summary, updated_at) VALUES ('b1', 0, '{}', "
                   "'t'), ('b1', 1, '{}', 't')",
                   std::string(kDigestByteBudget - 4, 's'), std::string(kDigestByteBudget - 3, 's')));
  EXPECT_NO_THROW(inspect_book_digest(conn(), "b1", 0));  // 131,068 + "[]" + "[]" bytes: exactly the budget
  const CommandError over = CommandError::memory_input_budget_exceeded("Digest row exceeds its read budget");
  EXPECT_EQ(error_of([&] { inspect_book_digest(conn(), "b1", 1); }), over);
  // Inspecting this chapter throws, so its real revision cannot be obtained. Any well-formed one
  // will do, because the oversized row is reported before revisions are compared.
  const std::string any_revision = "bdg1:" + std::string(64, '0');
  EXPECT_EQ(error_of([&] {
              commit_book_digest(conn(), digest_event("dg1", {1, 0, "d"}, digest_payload("b1", 1, "sha256:abc")),
                                 any_revision);
            }),
            over);
  EXPECT_EQ(error_of([&] { inspect_book_digest(conn(), "b1", -1); }), kInvalidDigest);
  EXPECT_EQ(error_of([&] { inspect_book_digest(conn(), " ", 0); }), kInvalidDigest);
}

TEST_F(BookDigest, ReceiptEventsAreCheckedBeforeTheLookUp) {
  events::EventRow e = digest_event(std::string(129, 'i'), {1, 0, "d"}, digest_payload("b1", 0, "sha256:abc"));
  EXPECT_NO_THROW(check_digest_receipt_event(e));  // every id a commit accepts
  // From here each step repairs the previous fault before adding the next, so every refusal has a
  // single cause.
  e.id.clear();
  EXPECT_EQ(error_of([&] { check_digest_receipt_event(e); }), kInvalidDigest);
  e.id = "x";
  e.type = "book.narrativityClassified";
  EXPECT_EQ(error_of([&] { check_digest_receipt_event(e); }), kInvalidDigest);
  e.type = "book.chapterDigested";
  // The summary alone fills the budget, and the 14 bytes around it bring the compact payload to
  // 131,086.
  e.payload = {{"summary", std::string(kDigestByteBudget, 's')}};
  EXPECT_EQ(error_of([&] { check_digest_receipt_event(e); }), kInvalidDigest);
  e.aggregate_id = "b1";
  // A stored payload is compared as a value: its members' order and spacing do not matter.
  exec("INSERT INTO domain_events (id, type, schema_version, hlc_wall_ms, hlc_counter, hlc_device, aggregate_type, "
       "aggregate_id, payload_json, actor_id, origin, created_at) VALUES ('text', 'book.chapterDigested', 1, 2, 0, "
       "'d', 'book', 'b1', '{\"z\": [1, 2.5], \"a\": {\"y\": true, \"b\": null}}', 'local', 'user', 't')");
  e.id = "text";
  e.payload = {{"a", {{"b", nullptr}, {"y", true}}}, {"z", {1, 2.5}}};
  EXPECT_TRUE(digest_receipt_matches(conn(), e));
  // The distinction between 1 and 1.0 holds inside nested arrays too, not only for top-level
  // members.
  e.payload["z"] = {1.0, 2.5};
  EXPECT_FALSE(digest_receipt_matches(conn(), e));
}

// The virtual machine instructions SQLite runs for `work` on the connection, every statement and
// trigger included, as the progress handler counts them.
std::int64_t vm_instructions(sql::Connection& conn, const std::function<void()>& work) {
  std::int64_t n = 0;
  // It captures nothing, so it converts to the plain function pointer SQLite expects; the counter
  // travels through the void pointer instead. A nonzero result would interrupt the running
  // statement.
  const auto count_one = [](void* count) {
    ++*static_cast<std::int64_t*>(count);
    return 0;  // go on
  };
  sqlite3_progress_handler(conn.handle(), 1, count_one, &n);
  work();
  // Takes the handler off before n goes out of scope, since it writes through that address.
  sqlite3_progress_handler(conn.handle(), 0, nullptr, nullptr);
  return n;
}

// Compares instruction counts instead of times, so the speed of the machine does not matter.
TEST_F(BookDigest, InspectAndCommitCostTheSameWhateverTheBookHasDigested) {
  // Shared by all the lambdas below. It only grows, which gives every event a new id and a stamp
  // later than everything already in the log.
  std::int64_t wall = 1;
  // Spreads the digests over chapters 0 to 9, so the measured chapter 3 gains about a tenth of
  // them and its own history grows along with the book's.
  const auto add_digests = [&](int n) {
    std::vector<events::EventRow> batch;
    for (int i = 0; i < n; ++i, ++wall)
      batch.push_back(
          digest_event(fmt::format("seed-{}", wall), {wall, 0, "d"}, digest_payload("b1", wall % 10, "sha256:abc")));
    events::commit_events_tx(conn(), batch);
  };
  // Inspect, then commit, a digest of chapter 3, stamped after everything in the log.
  const auto inspect_and_commit = [&] {
    // The revision has to be read inside the measured work, as inspection is half of what the test
    // bounds.
    return vm_instructions(conn(), [&] {
      const std::string expected = revision("b1", 3);
      commit_book_digest(conn(), digest_event(fmt::format("dg-{}", wall), {wall, 0, "d"},
                                              digest_payload("b1", 3, "sha256:abc")), expected);
      ++wall;
    });
  };
  // Takes stamp 1, leaving the import as the oldest event, behind all the digests. A search
  // backwards through the book's events would have to pass every one of them to reach it.
  record(testing::book_event("imp", "book.imported", "b1", {wall++, 0, "d"},
                             {{"bookId", "b1"}, {"title", "T"}, {"format", "epub"}, {"fileName", "f"}}));
  add_digests(100);
  const std::int64_t few = inspect_and_commit();
  // The book goes from 101 digests to 2101. Even one extra instruction for each added digest would
  // cost 2000 and exceed the margin of 500.
  add_digests(2000);
  // Deeper B-trees may cost a few instructions more; nothing may follow the number of digests.
  EXPECT_LT(inspect_and_commit(), few + 500);
  // The same look-ups without the book's event indexes read every event of the book.
  exec("DROP INDEX ix_domain_events_book_lifecycle");
  // Both indexes have to go, or the remaining one could still serve some of the look-ups.
  exec("DROP INDEX ix_domain_events_aggregate_hlc");
  // Proves that the measurement would notice a scan: the log now holds more than 2100 events, so
  // reading them all at five instructions each already exceeds 10,000.
  EXPECT_GT(inspect_and_commit(), few + 10000);
}

}  // namespace
}  // namespace qm::assistant
