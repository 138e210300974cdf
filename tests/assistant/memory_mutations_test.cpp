// Memory mutations and inspection over a real database: the memory revision and what moves it, the
// refused events and revision tokens (a table each), the outcomes of a commit (conflict, repeat, forget,
// pin), the local decision checks of the stamp, and the id rules of inspection.
#include <gtest/gtest.h>

#include "assistant/memory_mutations.h"
#include "core/sha256.h"
#include "support/memory_test_support.h"

namespace qm::assistant {
namespace {

using testing::error_of;
using testing::Json;
using testing::memory_row;

// Three answers kept apart: a malformed request, a well-formed one whose revision is out of date,
// and a memory that is gone or no longer active.
const CommandError kInvalidMutation = CommandError::memory_invalid_input("Invalid conditional memory operation");
const CommandError kChanged = CommandError::memory_conflict("Memory changed since it was read");
const CommandError kNotActive = CommandError::memory_not_found("Memory is no longer active");

// "m1" comes into being through its promotion event "p1", not through a direct put. The log
// therefore starts with one event, which the event counts below include.
class MemoryMutation : public testing::MemoryDatabase {
 protected:
  void SetUp() override {
    MemoryDatabase::SetUp();
    record(promoted("p1", "m1", "likes maps"));
  }
  // Reads the database anew on each call, so it gives the revision after the latest commit. It
  // throws once the memory is no longer active.
  std::string revision(std::string_view id = "m1") { return inspect_memory(conn(), id).value().revision; }
  CommandError commit_error(const events::EventRow& e, std::string_view expected) {
    return error_of([&] { apply_memory_mutation(conn(), e, expected); });
  }
};

TEST_F(MemoryMutation, TheRevisionCoversTheRowAndItsLastEvent) {
  const MemoryInspection seen = inspect_memory(conn(), "m1").value();
  // The hash input is a JSON array of two elements: the serialized row and the id of the memory's
  // last event.
  EXPECT_EQ(seen.revision, "mem1:" + sha256_hex("[" + serialize_memory(seen.memory) + ",\"p1\"]"));
  // An event that changes no column still moves the revision.
  record(mutation("noop", "memory.feedback", "m1", "signal", "Pin"));
  const MemoryInspection later = inspect_memory(conn(), "m1").value();
  // "Pin" with a capital changes no column. It reaches the log through `record`;
  // apply_memory_mutation refuses the same signal, as the next test shows.
  EXPECT_EQ(later.memory, seen.memory);
  EXPECT_EQ(later.revision, "mem1:" + sha256_hex("[" + serialize_memory(seen.memory) + ",\"noop\"]"));
  // A memory without events has a revision all the same, over null.
  put(memory_row("m2", "likes maps"));
  const MemoryInspection direct = inspect_memory(conn(), "m2").value();
  EXPECT_EQ(direct.revision, "mem1:" + sha256_hex("[" + serialize_memory(direct.memory) + ",null]"));
}

TEST_F(MemoryMutation, RefusedEventsAndRevisionTokens) {
  // The true revision goes with every event of the table, so a refusal comes from the event and
  // not from an outdated token.
  const std::string current = revision();
  struct Case {
    const char* rule;
    events::EventRow event;
  };
  // Blank covers the ideographic space U+3000 as well as space and tab. The content limit lies
  // between 16000 units, which pass below, and the 16001 refused here.
  std::vector<Case> cases = {
      {"forgetting by decay", mutation("e", "memory.forgotten", "m1", "reason", "decay")},
      {"a signal in another case", mutation("e", "memory.feedback", "m1", "signal", "Pin")},
      {"a promotion", mutation("e", "memory.promoted", "m1", "content", "x")},
      {"blank content", mutation("e", "memory.revised", "m1", "content", " \t\u3000")},
      {"content of 16001 units", mutation("e", "memory.revised", "m1", "content", std::string(16001, 'c'))},
      {"content that is not a text", mutation("e", "memory.revised", "m1", "content", 5)},
      {"an empty event id", mutation("", "memory.revised", "m1", "content", "x")},
  };
  {
    // `e` is rebuilt from a correct mutation before a new field is spoiled. The case without an
    // aggregate id goes on from the one before, since it overwrites the same field.
    auto e = mutation("e", "memory.revised", "m1", "content", "x");
    e.payload["importance"] = 0.5;
    cases.push_back({"an extra member", e});
    e = mutation("e", "memory.revised", "m1", "content", "x");
    e.aggregate_id = "m2";
    cases.push_back({"another aggregate id", e});
    e.aggregate_id = std::nullopt;
    cases.push_back({"no aggregate id", e});
    e = mutation("e", "memory.revised", "m1", "content", "x");
    e.aggregate_type = "book";
    cases.push_back({"another aggregate type", e});
    e = mutation("e", "memory.revised", "m1", "content", "x");
    e.payload = Json::array({"m1", "x"});
    cases.push_back({"a payload that is not an object", e});
    e = mutation("e", "memory.revised", std::string(257, 'm'), "content", "x");
    cases.push_back({"a memory id of 257 units", e});
  }
  for (const Case& c : cases) EXPECT_EQ(commit_error(c.event, current), kInvalidMutation) << c.rule;

  const auto fine = mutation("e", "memory.revised", "m1", "content", std::string(16000, 'c'));
  // The prefix "mem1:" is five characters long, so substr(5, 63) drops the last of 64 digits. The
  // others are one digit too long, of another family, and in upper case.
  for (const std::string& token :
       {"mem1:" + current.substr(5, 63), current + "0", "mem2:" + current.substr(5),
        "mem1:" + std::string(64, 'A')}) {
    EXPECT_EQ(commit_error(fine, token), kInvalidMutation) << token;
  }
  // Well formed but not the current revision: this is a conflict, not an invalid request.
  EXPECT_EQ(commit_error(fine, "mem1:" + std::string(64, 'a')), kChanged);
  EXPECT_EQ(events_count(), 1);
  // The event refused above now passes with the right token, so the failed attempts neither used
  // up its id nor moved the revision.
  EXPECT_TRUE(apply_memory_mutation(conn(), fine, current).revision.has_value());
}

TEST_F(MemoryMutation, CommitsChainAndRepeatsConflict) {
  const std::string before = revision();
  const auto revised = mutation("r1", "memory.revised", "m1", "content", "likes old maps");
  const MemoryCommit after = apply_memory_mutation(conn(), revised, before);
  EXPECT_EQ(after.memory_id, "m1");
  // The commit hands back the same revision a fresh inspection gives, so a caller can chain the
  // next mutation without reading again.
  EXPECT_EQ(after.revision, revision());
  EXPECT_EQ(inspect_memory(conn(), "m1")->memory.content, "likes old maps");
  // The id is in the log and the revision is outdated; the outdated revision decides the answer.
  // With the current revision, as below, the repeated id does.
  EXPECT_EQ(commit_error(revised, before), kChanged);
  // An id already in the log, sent with the current revision.
  auto reused = mutation("r1", "memory.revised", "m1", "content", "x");
  EXPECT_EQ(commit_error(reused, *after.revision), kInvalidMutation);

  // A pin of a pinned memory appends its event and moves the revision.
  const MemoryCommit pinned = apply_memory_mutation(conn(), mutation("f1", "memory.feedback", "m1", "signal", "pin"), *after.revision);
  EXPECT_TRUE(inspect_memory(conn(), "m1")->memory.pinned);
  // The memory is pinned already, so the row's pin does not change; the new last event id is what
  // moves the revision.
  const MemoryCommit again = apply_memory_mutation(conn(), mutation("f2", "memory.feedback", "m1", "signal", "pin"), *pinned.revision);
  EXPECT_NE(again.revision, pinned.revision);
  EXPECT_EQ(events_count(), 4);  // the promotion, the revision and the two pins

  const auto forget = mutation("g1", "memory.forgotten", "m1", "reason", "user");
  // A forgotten memory has no revision to go on from, so the commit carries the id with an empty
  // revision.
  EXPECT_EQ(apply_memory_mutation(conn(), forget, *again.revision), (MemoryCommit{"m1", std::nullopt}));
  EXPECT_EQ(inspect_memory(conn(), "m1"), std::nullopt);
  // The token is the last one the memory had while active. Not being active is reported ahead of a
  // revision conflict, for a second forget and for an unpin alike.
  EXPECT_EQ(commit_error(mutation("g2", "memory.forgotten", "m1", "reason", "user"), *again.revision), kNotActive);
  EXPECT_EQ(commit_error(mutation("u1", "memory.feedback", "m1", "signal", "unpin"), *again.revision), kNotActive);
}

TEST_F(MemoryMutation, TheStampMustBeALocalDecisionAfterTheLog) {
  const std::string current = revision();
  // A stamp from another device or actor is an invalid envelope; a local stamp that does not come
  // after the log is a conflict.
  const CommandError envelope = CommandError::memory_invalid_input("Invalid local decision envelope");
  const CommandError clock = CommandError::memory_conflict("Decision clock must follow the current log and checkpoint");
  auto other_device = mutation("e1", "memory.revised", "m1", "content", "x");
  other_device.hlc.device_id = "another-device";
  EXPECT_EQ(commit_error(other_device, current), envelope);
  auto other_actor = mutation("e2", "memory.revised", "m1", "content", "x");
  other_actor.actor_id = "remote";
  EXPECT_EQ(commit_error(other_actor, current), envelope);
  auto stale = mutation("e3", "memory.revised", "m1", "content", "x");
  // Far behind the promotion, whose wall time is 1001.
  stale.hlc.wall_ms = 1;
  EXPECT_EQ(commit_error(stale, current), clock);
  // The same stamp as the promotion: a collision answers the clock rule too.
  auto colliding = mutation("e4", "memory.revised", "m1", "content", "x");
  colliding.hlc = events::Hlc{1001, 0, device};
  EXPECT_EQ(commit_error(colliding, current), clock);
  // None of the four refusals added an event or moved the revision, so the promotion still stands
  // alone.
  EXPECT_EQ(events_count(), 1);
  EXPECT_EQ(revision(), current);
}

TEST_F(MemoryMutation, InspectionIdRules) {
  // The size is printed in place of the id, because an empty or blank id would not show in a
  // failure message.
  for (const std::string& id : {std::string(), std::string(" \t"), std::string(257, 'm')})
    EXPECT_EQ(error_of([&] { inspect_memory(conn(), id); }), kInvalidMutation) << id.size();
  // 256 units is the longest id the rule lets through. With no such memory the answer is empty,
  // not an error, and a superseded one below gets the same answer.
  EXPECT_EQ(inspect_memory(conn(), std::string(256, 'm')), std::nullopt);
  put(memory_row("gone", "x", "user", "superseded"));
  EXPECT_EQ(inspect_memory(conn(), "gone"), std::nullopt);
}

}  // namespace
}  // namespace qm::assistant
