// Memory maintenance and the memory snapshot over a real database: the envelope and transition rules a
// plan's events must pass (a table of refused plans, each leaving the log and the memories as they were),
// the plans that pass with what they leave behind, the stamp rules, and the id scan of the snapshot.
#include <gtest/gtest.h>

#include <limits>

#include "assistant/memory_maintenance.h"
#include "assistant/memory_mutations.h"
#include "assistant/memory_snapshot.h"
#include "support/memory_test_support.h"

namespace qm::assistant {
namespace {

using testing::error_of;
using testing::Json;
using testing::memory_row;

// Failures are compared as whole CommandError values, so the code and the message both count. The
// first answers a plan that breaks a rule, the second a condition that no longer fits the
// database.
const CommandError kInvalidPlan = CommandError::memory_invalid_input("Invalid memory maintenance plan");
const CommandError kReadSetChanged = CommandError::memory_conflict("Memory maintenance read set changed");

// Holds three active memories whose starting values the plans below count on: "a" outside any book
// with evidence 1, "b" in book:b1 with evidence 3, and the pinned "p", all at importance 0.5.
// Changing one of them changes which rule a plan meets.
class MemoryMaintenance : public testing::MemoryDatabase {
 protected:
  // The base set-up has to run first, since the rows are put into the database it opens.
  void SetUp() override {
    MemoryDatabase::SetUp();
    put(with(memory_row("a", "reads at night"), 0.5, 1));
    put(with(memory_row("b", "likes maps", "book:b1"), 0.5, 3));
    Memory pinned = with(memory_row("p", "pinned fact"), 0.5, 1);
    pinned.pinned = true;
    put(pinned);
  }
  static Memory with(Memory m, double importance, std::int64_t evidence) {
    m.importance = importance;
    m.evidence_count = evidence;
    return m;
  }
  // A maintenance event of the assistant: the type and the payload beside memoryId.
  events::EventRow step(std::string type, std::string_view memory_id, Json members) {
    // A null `members`, as from `{}`, leaves memoryId alone in the payload. A member called
    // memoryId would replace the one set here.
    Json payload{{"memoryId", memory_id}};
    if (members.is_object()) payload.update(members);
    // The counter is raised before use, so ids run e1, e2 and so on, and two steps of one test
    // differ unless the test sets the id itself.
    events::EventRow e = memory_event("e" + std::to_string(++events_made), std::move(type), memory_id, payload);
    e.origin = "agent";
    return e;
  }
  // Reads the revision at the moment of the call. Take it after the row is put and before the plan
  // runs; for a memory that is not active there is no value to read and the call throws.
  MemoryCondition condition(std::string_view id) {
    return MemoryCondition{std::string(id), read_active_memory(conn(), id).value().revision};
  }
  std::vector<MemoryCondition> all_conditions() { return {condition("a"), condition("b"), condition("p")}; }

  int events_made = 0;
};

TEST_F(MemoryMaintenance, RefusedPlansLeaveEverythingAsItWas) {
  struct Case {
    const char* rule;
    std::vector<events::EventRow> events;
  };
  // Importance 0.1 is a correct decay from 0.5. The copies below start from that same step and
  // spoil one field, so the refusal can be laid to that field.
  auto from_user = step("memory.revised", "a", {{"importance", 0.1}});
  from_user.origin = "user";
  auto no_origin = step("memory.revised", "a", {{"importance", 0.1}});
  no_origin.origin.reset();
  auto other_aggregate = step("memory.revised", "a", {{"importance", 0.1}});
  other_aggregate.aggregate_id = "b";
  auto other_type = step("memory.revised", "a", {{"importance", 0.1}});
  other_type.aggregate_type = "book";
  auto unnamed = step("memory.revised", "a", {{"importance", 0.1}});
  unnamed.id.clear();
  // 0.5 to 0.2 and then to 0.1 are two proper decays in a row, which leaves the shared id as the
  // reason for the refusal.
  auto repeated = step("memory.revised", "a", {{"importance", 0.2}});
  repeated.id = "e-repeat";
  auto repeated_again = step("memory.revised", "a", {{"importance", 0.1}});
  repeated_again.id = "e-repeat";
  // The array replaces the payload after the event is built, so the envelope still names "a" as
  // its aggregate.
  auto not_object = step("memory.revised", "a", {});
  not_object.payload = Json::array({"a"});
  auto numeric_id = step("memory.revised", "a", {{"importance", 0.1}});
  numeric_id.payload["memoryId"] = 5;
  // The largest signed 64-bit value. The table casts it to unsigned before adding 1, because the
  // signed sum would overflow; the JSON then carries 9223372036854775808.
  const std::int64_t top = std::numeric_limits<std::int64_t>::max();

  // A reinforcement raises importance and takes the evidence count one up: "a" goes from 1 to 2,
  // "b" from 3 to 4. The supersession cases therefore add a correct reinforcement of "a", so that
  // the pinned memory, the self-reference, the ghost or the mismatched follower is what fails. In
  // the last case the follower is the right memory, but its count stays at 3, the value "b"
  // already has.
  const std::vector<Case> cases = {
      {"origin user", {from_user}},
      {"no origin", {no_origin}},
      {"aggregate id other than the memory", {other_aggregate}},
      {"aggregate type other than memory", {other_type}},
      {"an empty event id", {unnamed}},
      {"an id twice in the plan", {repeated, repeated_again}},
      {"a payload that is no object", {not_object}},
      {"a memory id that is no text", {numeric_id}},
      {"a memory outside the read set", {step("memory.revised", "ghost", {{"importance", 0.1}})}},
      {"another type", {step("memory.feedback", "a", {{"signal", "pin"}})}},
      {"decay to the same importance", {step("memory.revised", "a", {{"importance", 0.5}})}},
      {"decay below zero", {step("memory.revised", "a", {{"importance", -0.1}})}},
      {"decay with an extra member", {step("memory.revised", "a", {{"importance", 0.1}, {"content", "x"}})}},
      {"decay given as text", {step("memory.revised", "a", {{"importance", "0.1"}})}},
      {"reinforcement with evidence as text",
       {step("memory.revised", "a", {{"importance", 0.6}, {"evidenceCount", "2"}})}},
      {"reinforcement above the 64-bit range",
       {step("memory.revised", "a", {{"importance", 0.6}, {"evidenceCount", static_cast<std::uint64_t>(top) + 1}})}},
      {"reinforcement with an extra member",
       {step("memory.revised", "a", {{"importance", 0.6}, {"evidenceCount", 2}, {"kind", "x"}})}},
      {"promotion of a memory outside a book", {step("memory.revised", "a", {{"scope", "user"}})}},
      {"promotion to a book", {step("memory.revised", "b", {{"scope", "book:b2"}})}},
      {"promotion with an extra member", {step("memory.revised", "b", {{"scope", "user"}, {"importance", 0.1}})}},
      {"forgetting a pinned memory", {step("memory.forgotten", "p", {{"reason", "decay"}})}},
      {"forgetting without a reason", {step("memory.forgotten", "a", {{"why", "decay"}})}},
      {"superseding a pinned memory",
       {step("memory.superseded", "p", {{"bySupersedingId", "a"}}),
        step("memory.revised", "a", {{"importance", 0.6}, {"evidenceCount", 2}})}},
      {"superseded by itself",
       {step("memory.superseded", "a", {{"bySupersedingId", "a"}}),
        step("memory.revised", "a", {{"importance", 0.6}, {"evidenceCount", 2}})}},
      {"superseded by a memory outside the read set",
       {step("memory.superseded", "a", {{"bySupersedingId", "ghost"}}),
        step("memory.revised", "a", {{"importance", 0.6}, {"evidenceCount", 2}})}},
      {"superseded, followed by an event of another memory",
       {step("memory.superseded", "a", {{"bySupersedingId", "b"}}),
        step("memory.revised", "a", {{"importance", 0.6}, {"evidenceCount", 2}})}},
      {"a follower that does not reinforce",
       {step("memory.superseded", "a", {{"bySupersedingId", "b"}}),
        step("memory.revised", "b", {{"importance", 0.7}, {"evidenceCount", 3}})}},
  };
  // Read once for the whole table. That works because a refused plan moves no revision; if one
  // case got through, the later ones would hold outdated conditions.
  const std::vector<MemoryCondition> conditions = all_conditions();
  const auto memories_before = list_all_memories(conn());
  for (const Case& c : cases) {
    SCOPED_TRACE(c.rule);
    // error_of turns the thrown error into a value, so a wrong answer fails its own case and the
    // loop goes on.
    EXPECT_EQ(error_of([&] { run_memory_maintenance(conn(), conditions, c.events); }), kInvalidPlan);
  }
  // The fixture puts rows without events, so the log starts at zero. Plans whose first event is
  // fine by itself, such as the repeated id, must not leave that event behind either.
  EXPECT_EQ(events_count(), 0);
  EXPECT_EQ(list_all_memories(conn()), memories_before);
}

// A memory already at the maximum has no next count. Offering the same maximum again is no
// increase, so the plan is refused and nothing wraps to a negative number.
TEST_F(MemoryMaintenance, TheEvidenceCountCannotGrowPastTheIntegerRange) {
  const std::int64_t top = std::numeric_limits<std::int64_t>::max();
  put(with(memory_row("full", "seen everywhere"), 0.5, top));
  EXPECT_EQ(error_of([&] {
              run_memory_maintenance(conn(), {condition("full")},
                                     {step("memory.revised", "full", {{"importance", 0.6}, {"evidenceCount", top}})});
            }),
            kInvalidPlan);
}

// Later events build on earlier ones within one plan. "b" takes over from "a" (importance 0.5 to
// 0.6, evidence 3 to 4), then decays to 0, then is forgotten. The reinforcement has to stand
// directly behind the supersession that names "b".
TEST_F(MemoryMaintenance, PlansThatPass) {
  // A pinned memory may be reinforced and promoted; superseding a memory hands it to one of the read set.
  Memory pinned_book = with(memory_row("pb", "pinned book fact", "book:b1"), 0.2, 2);
  pinned_book.pinned = true;
  put(pinned_book);
  std::vector<MemoryCondition> conditions = all_conditions();
  // Added after the put above, because the condition needs the stored row's revision.
  conditions.push_back(condition("pb"));
  // "p" is in the read set though no event touches it. Importance 0 is the lowest decay that
  // passes; the table above refuses -0.1.
  const auto answer = run_memory_maintenance(
      conn(), conditions,
      {step("memory.revised", "pb", {{"importance", 0.35}, {"evidenceCount", 3}}),
       step("memory.revised", "pb", {{"scope", "global"}}),
       step("memory.superseded", "a", {{"bySupersedingId", "b"}}),
       step("memory.revised", "b", {{"importance", 0.6}, {"evidenceCount", 4}}),
       step("memory.revised", "b", {{"importance", 0}}),
       step("memory.forgotten", "b", {{"reason", "decay"}})});
  // Four memories went in and two come back: "a" and "b" are no longer active, while the untouched
  // "p" stays in the answer.
  ASSERT_EQ(answer.size(), 2u);
  EXPECT_EQ(answer[0], read_active_memory(conn(), "p").value());
  EXPECT_EQ(answer[1], read_active_memory(conn(), "pb").value());
  EXPECT_EQ(answer[1].memory.scope, "global");
  EXPECT_EQ(answer[1].memory.evidence_count, 3);
  EXPECT_DOUBLE_EQ(answer[1].memory.importance, 0.35);
  // Looked up by id, since a read of active memories would not find these two rows any more.
  EXPECT_EQ(query_memory_by_id(conn(), "a")->status, "superseded");
  EXPECT_EQ(query_memory_by_id(conn(), "b")->status, "forgotten");
  EXPECT_EQ(events_count(), 6);
  // The answer's revisions are the read set of the next plan.
  EXPECT_NO_THROW(run_memory_maintenance(conn(), {MemoryCondition{"pb", answer[1].revision}},
                                         {step("memory.revised", "pb", {{"importance", 0.45}, {"evidenceCount", 4}})}));
}

TEST_F(MemoryMaintenance, AStampTheLogAlreadyHoldsIsAClockConflict) {
  const auto conditions = all_conditions();
  events::EventRow first = step("memory.revised", "a", {{"importance", 0.4}});
  // This plan changes "a" alone, so the conditions read for "p" further down are still current.
  run_memory_maintenance(conn(), conditions, {first});
  // A new id with the stamp of the stored event.
  events::EventRow again = step("memory.revised", "p", {{"importance", 0.6}, {"evidenceCount", 2}});
  // The event keeps its own fresh id and is a correct reinforcement of "p"; the stamp is the one
  // thing it shares with the log.
  again.hlc = first.hlc;
  EXPECT_EQ(error_of([&] { run_memory_maintenance(conn(), {condition("p")}, {again}); }),
            CommandError::memory_conflict("Decision clock must follow the current log and checkpoint"));
  // An id already in the log is refused as a plan fault before the clock is looked at.
  events::EventRow stored_id = step("memory.revised", "p", {{"importance", 0.6}, {"evidenceCount", 2}});
  stored_id.id = first.id;
  EXPECT_EQ(error_of([&] { run_memory_maintenance(conn(), {condition("p")}, {stored_id}); }), kInvalidPlan);
  // Both refused plans left the log with the single event of the first one.
  EXPECT_EQ(events_count(), 1);
}

TEST_F(MemoryMaintenance, AForgottenConditionIsAReadSetConflict) {
  // Must be taken while "a" is still active; after the next line there would be no active revision
  // to read.
  const MemoryCondition seen = condition("a");
  put(memory_row("a", "reads at night", "user", "forgotten"));
  EXPECT_EQ(error_of([&] {
              run_memory_maintenance(conn(), {seen}, {step("memory.revised", "a", {{"importance", 0.1}})});
            }),
            kReadSetChanged);
}

TEST_F(MemoryMaintenance, TheSnapshotScanRefusesIdsItCannotHandBack) {
  // The three rows of the fixture.
  EXPECT_EQ(snapshot_active_memories(conn(), std::nullopt).size(), 3u);
  // An id of 1024 bytes is copied, one of 1025 is over the budget.
  put(memory_row(std::string(1024, 'i'), "long id"));
  EXPECT_EQ(snapshot_active_memories(conn(), std::nullopt).size(), 4u);
  put(memory_row(std::string(1025, 'j'), "longer id"));
  EXPECT_EQ(error_of([&] { snapshot_active_memories(conn(), std::nullopt); }),
            CommandError::memory_input_budget_exceeded("Memory maintenance read set exceeds its row budget"));
  // The long row has to go first, or its budget error would hide the id errors tested next. The id
  // is ASCII, so its length in characters equals its length in bytes.
  conn().exec("DELETE FROM memories WHERE length(id) = 1025");
  // An id stored as a blob, or as text that is not UTF-8.
  conn().exec("INSERT INTO memories VALUES (x'6d', 'user', 'fact', 'c', 0.5, 1, 0, 'active', '', '')");
  // x'6d' is the letter m in ASCII. The bytes would make a fine id, so it is the blob type that is
  // refused.
  EXPECT_EQ(error_of([&] { snapshot_active_memories(conn(), std::nullopt); }), kInvalidPlan);
  // The cast keeps the byte and changes the type to text. The byte ff occurs nowhere in valid
  // UTF-8, so now the encoding is at fault.
  conn().exec("UPDATE memories SET id = CAST(x'ff' AS TEXT) WHERE id = x'6d'");
  EXPECT_EQ(error_of([&] { snapshot_active_memories(conn(), std::nullopt); }), kInvalidPlan);
}

}  // namespace
}  // namespace qm::assistant
