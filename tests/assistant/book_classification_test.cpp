// Book classification over a real database: the revision token and what moves it, explicit commits
// against a revision, automatic ones that only fill what is missing (and record nothing when nothing
// is), the table of refused requests, and inspect.
#include <gtest/gtest.h>

#include <cctype>

#include "core/sha256.h"
#include "assistant/book_classification.h"
#include "support/book_digest_test_support.h"

namespace qm::assistant {
namespace {

using events::EventRow;
using testing::book_event;
using Json = nlohmann::json;
using testing_support::error_of;

// Every malformed request in this file ends in this one value, so an assertion shows that a
// request was refused as invalid, not which rule refused it. The tests isolate the rule by
// breaking one thing at a time.
const CommandError kInvalidClassification = CommandError::memory_invalid_input("Invalid conditional book classification");

// Takes the aggregate id from the payload's bookId before the payload is moved away. When the
// payload is no object or its bookId is no string, the aggregate falls back to b1, so a malformed
// payload reaches the commit instead of throwing in this helper.
EventRow classified(std::string id, events::Hlc hlc, Json payload) {
  const bool named = payload.is_object() && payload.contains("bookId") && payload["bookId"].is_string();
  const std::string book = named ? payload["bookId"].get<std::string>() : "b1";
  return book_event(std::move(id), "book.narrativityClassified", book, std::move(hlc), std::move(payload));
}
// Needs an object payload, since indexing an array by a string key throws. The agent origin is set
// on the finished event, so a test can still override it afterwards.
EventRow automatic(std::string id, events::Hlc hlc, Json payload) {
  payload["onlyIfUnclassified"] = true;
  EventRow e = classified(std::move(id), std::move(hlc), std::move(payload));
  e.origin = "agent";
  return e;
}

class BookClassificationStore : public testing::BookDigestDatabase {
 protected:
  void SetUp() override {
    BookDigestDatabase::SetUp();
    insert_book("b1");
  }
  // Reads the current revision afresh on each call, which makes it a valid expectation for the
  // very next commit. It throws if b1 is missing.
  std::string revision() { return inspect_book_classification(conn(), "b1").value().revision; }
};

TEST_F(BookClassificationStore, TheRevisionCoversValuesAndTheBooksEvents) {
  const auto unclassified = inspect_book_classification(conn(), "b1");
  ASSERT_TRUE(unclassified);
  // The hashed text is a compact JSON array of book id, narrativity, spoiler flag and newest event
  // id, with null for whatever is absent. After c1 below it becomes ["b1","expository",null,"c1"].
  EXPECT_EQ(unclassified->revision, "bcl1:" + sha256_hex(R"(["b1",null,null,null])"));
  EXPECT_EQ(unclassified->narrativity, std::nullopt);
  // A well-formed id that names no book gives an empty result; a blank one is an error.
  EXPECT_EQ(inspect_book_classification(conn(), "nobody"), std::nullopt);
  EXPECT_EQ(error_of([&] { inspect_book_classification(conn(), " \t"); }), kInvalidClassification);

  // An explicit classification without a spoiler flag leaves the flag unknown.
  const auto first = commit_book_classification(
      conn(), classified("c1", {10, 0, "d"}, {{"bookId", "b1"}, {"narrativity", "expository"}}), revision());
  EXPECT_TRUE(first.changed);
  EXPECT_EQ(first.snapshot.narrativity, "expository");
  EXPECT_EQ(first.snapshot.spoiler_sensitive, std::nullopt);
  EXPECT_EQ(first.snapshot.revision, "bcl1:" + sha256_hex(R"(["b1","expository",null,"c1"])"));
  // The same values again still move the revision: it names the newest event.
  const auto second = commit_book_classification(
      conn(), classified("c2", {11, 0, "d"}, {{"bookId", "b1"}, {"narrativity", "expository"}}), revision());
  EXPECT_NE(second.snapshot.revision, first.snapshot.revision);
  // A revision read before that is stale.
  EXPECT_EQ(error_of([&] {
              commit_book_classification(
                  conn(), classified("c3", {12, 0, "d"}, {{"bookId", "b1"}, {"narrativity", "narrative"}}),
                  first.snapshot.revision);
            }),
            CommandError::memory_conflict("Book classification changed since it was read"));
  // The revision is fresh here, so what is refused is the id: c1 is already in the log, and a
  // different payload does not make it new.
  EXPECT_EQ(error_of([&] {
              commit_book_classification(
                  conn(), classified("c1", {12, 0, "d"}, {{"bookId", "b1"}, {"narrativity", "narrative"}}), revision());
            }),
            kInvalidClassification);
  // The revision passed is b1's old one and could not match either; the missing book is what gets
  // reported.
  EXPECT_EQ(error_of([&] {
              commit_book_classification(
                  conn(), classified("c4", {12, 0, "d"}, {{"bookId", "b2"}, {"narrativity", "narrative"}}),
                  first.snapshot.revision);
            }),
            CommandError::reader_book_not_found("Book not found"));
}

TEST_F(BookClassificationStore, AutomaticClassificationsOnlyFillWhatIsMissing) {
  // Narrativity set, flag unknown, no flag offered: nothing to do, nothing recorded.
  exec("UPDATE books SET narrativity = 'narrative' WHERE id = 'b1'");
  // Must be read after the UPDATE above: the revision covers narrativity, so an earlier reading
  // would differ even though the commit records nothing.
  const std::string before = revision();
  auto noop = commit_book_classification(conn(), automatic("a1", {10, 0, "d"}, {{"bookId", "b1"}, {"narrativity", "expository"}}),
                                         std::nullopt);
  EXPECT_FALSE(noop.changed);
  EXPECT_EQ(noop.snapshot.revision, before);
  EXPECT_EQ(events_count(), 0);

  // A flag offered: recorded, the narrativity kept.
  auto filled = commit_book_classification(
      conn(), automatic("a2", {11, 0, "d"}, {{"bookId", "b1"}, {"narrativity", "expository"}, {"spoilerSensitive", true}}),
      std::nullopt);
  EXPECT_TRUE(filled.changed);
  // The event asks for expository, but narrative was already stored and stays. Only the missing
  // flag is taken from the payload.
  EXPECT_EQ(filled.snapshot.narrativity, "narrative");
  EXPECT_EQ(filled.snapshot.spoiler_sensitive, true);

  // Both set: nothing to do, even for an id already taken.
  auto done = commit_book_classification(
      conn(), automatic("a2", {12, 0, "d"}, {{"bookId", "b1"}, {"narrativity", "expository"}, {"spoilerSensitive", false}}),
      std::nullopt);
  EXPECT_FALSE(done.changed);
  EXPECT_EQ(done.snapshot.revision, filled.snapshot.revision);
  EXPECT_EQ(events_count(), 1);

  // The projection disagreeing with what the event asked is refused whole.
  exec("CREATE TRIGGER spoil AFTER UPDATE OF narrativity ON books BEGIN UPDATE books SET narrativity = 'expository'; END");
  // The trigger turns the narrative that c9 writes into expository straight away, so the stored
  // value no longer agrees with the event.
  EXPECT_EQ(error_of([&] {
              commit_book_classification(
                  conn(), classified("c9", {20, 0, "d"}, {{"bookId", "b1"}, {"narrativity", "narrative"}}), revision());
            }),
            CommandError::memory_conflict("Classification was superseded during ordered replay"));
  // The one event is still a2; c9 did not stay in the log.
  EXPECT_EQ(events_count(), 1);
}

TEST_F(BookClassificationStore, RefusedRequests) {
  // Read once for the whole table. This works because no refused request records anything, so the
  // revision stays current and a stale one cannot be the cause of a refusal.
  const std::string rev = revision();
  const Json base = {{"bookId", "b1"}, {"narrativity", "narrative"}};
  // Works on a copy of the accepted payload, replacing a member that exists (narrativity) or
  // adding one that does not (source).
  const auto with = [&](std::string_view key, Json value) {
    Json p = base;
    p[std::string(key)] = std::move(value);
    return p;
  };
  // Keeps the guard in the payload while changing who sends it, so the origin is the only thing
  // wrong.
  EventRow guarded_user = automatic("x", {1, 0, "d"}, base);
  guarded_user.origin = "user";
  std::string upper = rev;
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  // The loop also capitalised the prefix. Restoring it leaves the case of the hexadecimal digits
  // as the only difference from the valid revision.
  upper.replace(0, 5, "bcl1:");
  // An explicit request carries a revision and no guard, an automatic one the guard and no
  // revision. The last three rows break that pairing or the origin that goes with the guard.
  const struct {
    const char* rule;
    EventRow event;
    std::optional<std::string> revision;
  } cases[] = {
      {"narrativity with a capital", classified("x", {1, 0, "d"}, with("narrativity", "Narrative")), rev},
      {"onlyIfUnclassified false", classified("x", {1, 0, "d"}, with("onlyIfUnclassified", false)), rev},
      {"spoilerSensitive null", classified("x", {1, 0, "d"}, with("spoilerSensitive", nullptr)), rev},
      {"an extra member", classified("x", {1, 0, "d"}, with("source", "agent")), rev},
      {"not an object", classified("x", {1, 0, "d"}, Json::array()), rev},
      {"bookId not a string", classified("x", {1, 0, "d"}, with("bookId", 7)), rev},
      {"upper-case revision", classified("x", {1, 0, "d"}, base), upper},
      {"unguarded without a revision", classified("x", {1, 0, "d"}, base), std::nullopt},
      {"guarded with a revision", automatic("x", {1, 0, "d"}, base), rev},
      {"guarded from the user", guarded_user, std::nullopt},
  };
  for (const auto& c : cases)
    EXPECT_EQ(error_of([&] { commit_book_classification(conn(), c.event, c.revision); }), kInvalidClassification) << c.rule;
  EventRow other_aggregate = classified("x", {1, 0, "d"}, base);
  // Set by hand because the helper copies the aggregate from bookId. The leading space shows that
  // the two ids are compared exactly, without trimming.
  other_aggregate.aggregate_id = " b1";
  EXPECT_EQ(error_of([&] { commit_book_classification(conn(), other_aggregate, rev); }), kInvalidClassification);
  EXPECT_EQ(events_count(), 0);
}

}  // namespace
}  // namespace qm::assistant
