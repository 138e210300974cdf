// Memory creation over a real database: the content key, the duplicates of a scope (active, forgotten,
// superseded; the smallest id), the suppression of automatic re-creation by the log's forgettings, the
// refused events (a table), the book of a book scope, the reuse of ids, the admission budget at its edge,
// and the local decision checks of the stamp.
#include <gtest/gtest.h>

#include "assistant/memory_creation.h"
#include "support/memory_test_support.h"

namespace qm::assistant {
namespace {

using testing::error_of;
using testing::Json;
using testing::memory_row;

const CommandError kInvalidNewMemory = CommandError::memory_invalid_input("Invalid new memory");
const CommandError kSuppressed =
    CommandError::memory_forgotten_suppressed("Automatic extraction must not recreate a forgotten memory");

// The key decides which contents count as the same memory, so each case here is also a statement
// about duplicates.
TEST(MemoryContentKey, FoldsWhiteSpaceAndCase) {
  struct Case {
    const char* content;
    const char* key;
  };
  // A run of white space becomes one space and the ends are trimmed, with U+3000 and U+2028
  // counted as white space. Lower-casing follows Unicode and not ASCII: a capital sigma at the end
  // of a word becomes the final form, and U+0130 becomes two code points. Content of white space
  // alone has an empty key.
  for (const Case& c : {Case{"Likes  MAPS", "likes maps"}, Case{"\t likes\nmaps \r\n", "likes maps"},
                        Case{"likes\u3000\u2028maps", "likes maps"}, Case{"\u039f\u0394\u039f\u03a3 \u039f\u0394\u039f\u03a3", "\u03bf\u03b4\u03bf\u03c2 \u03bf\u03b4\u03bf\u03c2"},
                        Case{"\u0130", "i\u0307"}, Case{"  ", ""}})
    EXPECT_EQ(memory_content_key(c.content), c.key) << c.content;
}

class MemoryCreate : public testing::MemoryDatabase {
 protected:
  // Automatic extraction is the default, the stricter mode, in which a forgotten memory can block
  // the creation.
  MemoryCreation create(const events::EventRow& e, bool automatic = true) { return create_memory(conn(), e, automatic); }
  // A creation that succeeds is really stored and gives kNoError, so this is not a dry run.
  CommandError create_error(const events::EventRow& e, bool automatic = true) {
    return error_of([&] { create_memory(conn(), e, automatic); });
  }
  events::EventRow forgotten(std::string id, std::string_view memory_id, std::string_view reason) {
    return mutation(std::move(id), "memory.forgotten", memory_id, "reason", reason);
  }
};

TEST_F(MemoryCreate, ANewMemoryIsStoredAndAnActiveDuplicateAnswered) {
  // The importance is given as the integer 1 and must come back as the number 1.0.
  const MemoryCreation made = create(promoted("e1", "m1", "likes maps", {{"importance", 1}}));
  EXPECT_TRUE(made.inserted);
  EXPECT_EQ(made.memory.id, "m1");
  EXPECT_EQ(made.memory.importance, 1.0);
  EXPECT_EQ(made.memory.evidence_count, 1);
  EXPECT_EQ(made.memory, query_memory_by_id(conn(), "m1"));

  // Both contents have the key "likes maps", so the answer is the stored m1; the proposed id m2
  // and the event e2 are not used.
  const MemoryCreation same = create(promoted("e2", "m2", " Likes \t MAPS\n"));
  EXPECT_FALSE(same.inserted);
  EXPECT_EQ(same.memory, made.memory);
  EXPECT_EQ(events_count(), 1);

  // Another scope is another memory.
  EXPECT_TRUE(create(promoted("e3", "m3", "likes maps", {{"scope", "global"}})).inserted);
  insert_book("b1");
  insert_book("b2");
  // The scope and the book id of the payload are joined into one stored scope, which is why the
  // same content in b1 and b2 makes two memories.
  EXPECT_EQ(create(promoted("e4", "m4", "likes maps", {{"scope", "book"}, {"bookId", "b1"}})).memory.scope, "book:b1");
  EXPECT_TRUE(create(promoted("e5", "m5", "likes maps", {{"scope", "book"}, {"bookId", "b2"}})).inserted);
  EXPECT_EQ(create_error(promoted("e6", "m6", "x", {{"scope", "book"}, {"bookId", "gone"}})),
            CommandError::library_book_not_found("Memory source book no longer exists"));
  // Stored are e1, e3, e4 and e5; the duplicate e2 and the refused e6 left no event.
  EXPECT_EQ(events_count(), 4);
}

TEST_F(MemoryCreate, DuplicatesByStatus) {
  // The row b is put in before a, so the answer a below comes from the smaller id and not from the
  // order of insertion. The contents differ in case but share one key.
  put(memory_row("b", "walks", "user"));
  put(memory_row("a", "WALKS", "user"));
  put(memory_row("s", "swims", "user", "superseded"));
  put(memory_row("f", "reads", "user", "forgotten"));
  // The smaller id of two active duplicates.
  EXPECT_EQ(create(promoted("e1", "n1", "walks")).memory.id, "a");
  // A superseded memory is no duplicate, also for automatic extraction.
  EXPECT_TRUE(create(promoted("e2", "n2", "swims")).inserted);
  // A forgotten memory without forgetting events suppresses automatic extraction only.
  EXPECT_EQ(create_error(promoted("e3", "n3", "reads")), kSuppressed);
  // The flag false marks a creation that is not automatic. It adds a new memory beside the
  // forgotten one, which keeps its status.
  EXPECT_TRUE(create(promoted("e4", "n4", "reads"), false).inserted);
  EXPECT_EQ(query_memory_by_id(conn(), "f")->status, "forgotten");
  // An active duplicate wins over a suppressing forgotten one.
  EXPECT_FALSE(create(promoted("e5", "n5", "reads")).inserted);
}

TEST_F(MemoryCreate, TheLogDecidesWhetherAForgottenMemoryMayReturn) {
  struct Case {
    const char* rule;
    std::vector<const char*> reasons;
    bool recreated;
  };
  int n = 0;
  for (const Case& c : {Case{"forgotten by decay alone", {"decay"}, true},
                        Case{"forgotten by the reader", {"user"}, false},
                        Case{"by decay, then by the reader", {"decay", "user"}, false}}) {
    // Each case has its own id and content, so a memory created or forgotten in one case cannot be
    // a duplicate in the next.
    const std::string id = "m" + std::to_string(++n);
    const std::string content = "content " + id;
    record(promoted("p" + id, id, content));
    // The reasons are recorded in order. In the last case the decay comes first and the reader's
    // forgetting still suppresses the return, so one decay event in the log is not enough to allow
    // it.
    for (const char* reason : c.reasons) record(forgotten("f" + id + reason, id, reason));
    const CommandError error = create_error(promoted("again" + id, "new" + id, content));
    EXPECT_EQ(error, c.recreated ? testing_support::kNoError : kSuppressed) << c.rule;
  }
}

TEST_F(MemoryCreate, RefusedEvents) {
  insert_book("b1");
  struct Case {
    const char* rule;
    Json change;  // members merged into the payload; null removes one
  };
  const std::vector<Case> payload_cases = {
      {"scope conversation", {{"scope", "conversation"}}},
      {"book scope without a book", {{"scope", "book"}}},
      {"book scope with a blank book", {{"scope", "book"}, {"bookId", " "}}},
      {"user scope with a book", {{"bookId", "b1"}}},
      {"user scope with a null book", {{"bookId", nullptr}}},
      {"an unknown kind", {{"kind", "note"}}},
      {"blank content", {{"content", "\u00a0 \n"}}},
      {"content of 16001 units", {{"content", std::string(16001, 'c')}}},
      {"8001 characters above U+FFFF", {{"content", [] {
                                            // Each character takes two UTF-16 units, so 8001 of
                                            // them are 16002 units, over the limit of 16000.
                                            std::string s;
                                            for (int i = 0; i < 8001; ++i) s += "\xF0\x9F\x93\x9A";
                                            return s;
                                          }()}}},
      {"importance below 0", {{"importance", -0.1}}},
      {"importance above 1", {{"importance", 1.5}}},
      {"importance as a text", {{"importance", "0.5"}}},
      {"importance null", {{"importance", nullptr}}},
      {"an evidence list", {{"evidence", Json::array()}}},
      {"a pin flag", {{"pinned", false}}},
      {"a memory id of 257 units", {{"memoryId", std::string(257, 'm')}}},
  };
  for (const Case& c : payload_cases) {
    // The same event id and memory id serve every case, which works only because a refused event
    // stores neither.
    events::EventRow e = promoted("e", "m1", "likes maps");
    // A null is written as the member's value, so the null cases test a member that is present and
    // null.
    for (const auto& [key, value] : c.change.items()) e.payload[key] = value;
    // The aggregate id has to follow a changed memory id; otherwise the mismatch would refuse the
    // event before its length is shown to matter.
    if (e.payload["memoryId"] != "m1") e.aggregate_id = e.payload["memoryId"];
    EXPECT_EQ(create_error(e), kInvalidNewMemory) << c.rule;
  }
  struct EnvelopeCase {
    const char* rule;
    // A plain function pointer is enough, as the lambdas below capture nothing.
    void (*change)(events::EventRow&);
  };
  for (const EnvelopeCase& c : {
           EnvelopeCase{"origin user", [](events::EventRow& e) { e.origin = "user"; }},
           EnvelopeCase{"no origin", [](events::EventRow& e) { e.origin = std::nullopt; }},
           EnvelopeCase{"a revision event", [](events::EventRow& e) { e.type = "memory.revised"; }},
           EnvelopeCase{"another aggregate", [](events::EventRow& e) { e.aggregate_id = "m2"; }},
           EnvelopeCase{"aggregate type book", [](events::EventRow& e) { e.aggregate_type = "book"; }},
           EnvelopeCase{"an empty id", [](events::EventRow& e) { e.id.clear(); }},
           EnvelopeCase{"a payload that is not an object", [](events::EventRow& e) { e.payload = "likes maps"; }},
       }) {
    events::EventRow e = promoted("e", "m1", "likes maps");
    c.change(e);
    EXPECT_EQ(create_error(e), kInvalidNewMemory) << c.rule;
  }
  // The limits themselves pass.
  EXPECT_TRUE(create(promoted("e1", "m1", std::string(16000, 'c'), {{"importance", 0}})).inserted);
  EXPECT_TRUE(create(promoted("e2", std::string(256, 'm'), "other", {{"importance", 1}})).inserted);
  EXPECT_EQ(events_count(), 2);
}

TEST_F(MemoryCreate, IdsAreNeverReused) {
  // Neither the content nor the status makes this row a duplicate, so the refusal below is about
  // the id alone.
  put(memory_row("old", "something else", "user", "superseded"));
  EXPECT_EQ(create_error(promoted("e1", "old", "likes maps")), kInvalidNewMemory);
  record(promoted("used", "m1", "first"));
  // Here the memory id and the content are new, and only the event id is already in the log.
  EXPECT_EQ(create_error(promoted("used", "m2", "second")), kInvalidNewMemory);
  EXPECT_EQ(events_count(), 1);
}

TEST_F(MemoryCreate, TheAdmissionReadSetBudget) {
  // Makes 10000 rows in the global scope, the even ones active and the odd ones forgotten, with
  // different contents so that none is a duplicate of the new memory.
  exec("WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 10000) "
       "INSERT INTO memories (id, scope, kind, content, importance, evidence_count, status, created_at, updated_at) "
       "SELECT printf('r%05d', i), 'global', 'fact', 'c' || i, 0.5, 1, CASE i % 2 WHEN 0 THEN 'active' ELSE "
       "'forgotten' END, 't', 't' FROM n");
  // A superseded row is not counted: with it the scope holds 10001 rows, and the next creation is
  // still accepted.
  exec("INSERT INTO memories (id, scope, kind, content, importance, evidence_count, status, created_at, updated_at) "
       "VALUES ('s1', 'global', 'fact', 'zz', 0.5, 1, 'superseded', 't', 't')");
  // This adds one more active row, which makes 10001 counted rows and puts the creation after it
  // over the budget.
  EXPECT_TRUE(create(promoted("e1", "n1", "new", {{"scope", "global"}})).inserted);
  const CommandError over = CommandError::memory_input_budget_exceeded("Memory admission read set exceeds its budget");
  EXPECT_EQ(create_error(promoted("e2", "n2", "newer", {{"scope", "global"}})), over);
  // A content over the row budget, alone in its scope.
  insert_book("b1");
  // The hex function writes two digits for each byte, so the content is 131074 characters long. It
  // shares no key with the new content; reading it is already too much.
  exec("INSERT INTO memories (id, scope, kind, content, importance, evidence_count, created_at, updated_at) "
       "VALUES ('big', 'book:b1', 'fact', hex(zeroblob(65537)), 0.5, 1, 't', 't')");
  EXPECT_EQ(create_error(promoted("e3", "n3", "x", {{"scope", "book"}, {"bookId", "b1"}})), over);
  // The content is now a single byte that is not valid UTF-8. It is small enough for the budget,
  // so the error is the one for an invalid memory.
  exec("UPDATE memories SET content = x'ff' WHERE id = 'big'");
  EXPECT_EQ(create_error(promoted("e4", "n4", "x", {{"scope", "book"}, {"bookId", "b1"}})), kInvalidNewMemory);
  EXPECT_EQ(events_count(), 1);
}

TEST_F(MemoryCreate, TheStampMustBeALocalDecisionAfterTheLog) {
  // Gives the log a newest stamp for the clock checks to compare with.
  record(promoted("p1", "m1", "first"));
  const CommandError envelope = CommandError::memory_invalid_input("Invalid local decision envelope");
  const CommandError clock = CommandError::memory_conflict("Decision clock must follow the current log and checkpoint");
  events::EventRow other_device = promoted("e1", "m2", "second");
  // A foreign device or actor breaks the envelope, whereas a stamp that is too old is a conflict
  // with the log, so the two errors are kept apart.
  other_device.hlc.device_id = "another-device";
  EXPECT_EQ(create_error(other_device), envelope);
  events::EventRow other_actor = promoted("e2", "m2", "second");
  other_actor.actor_id = "someone";
  EXPECT_EQ(create_error(other_actor), envelope);
  events::EventRow stale = promoted("e3", "m2", "second");
  stale.hlc.wall_ms = 5;
  EXPECT_EQ(create_error(stale), clock);
  events::EventRow colliding = promoted("e4", "m2", "second");
  // The device is the local one, so the envelope is accepted and the refusal comes from the clock.
  colliding.hlc = events::Hlc{1001, 0, device};
  EXPECT_EQ(create_error(colliding), clock);
  EXPECT_EQ(events_count(), 1);
  // No refused attempt left a row for m2 in the projection, just as none left an event.
  EXPECT_EQ(query_memory_by_id(conn(), "m2"), std::nullopt);
}

}  // namespace
}  // namespace qm::assistant
