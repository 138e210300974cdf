// The memory record and the plain memory operations over a real database: memory_put's upsert and what
// memory_get and memories_list_all read back, the row mappings (conversions, the per-row read budget at
// its edge), the record's object and array forms, and the log question behind automatic re-creation.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "assistant/memory_record.h"
#include "assistant/memory_store.h"
#include "json/decode.h"
#include "json/encode.h"
#include "json/value.h"
#include "support/memory_test_support.h"

namespace qm::assistant {
namespace {

using testing::error_of;
using testing::memory_row;

Memory decode_memory_text(std::string_view text) { return json::decode_value<Memory>(json::parse_json(text)); }

class MemoryRecord : public testing::MemoryDatabase {
 protected:
  // SELECT * leaves the column order to the table, so the mapping handed to query_row has to find
  // its columns by name.
  Memory read_budgeted(std::string_view id) {
    auto st = db::prepare_statement(conn(), "SELECT * FROM memories WHERE id = ?1");
    return db::query_row(st, {id}, read_memory_row_within_budget);
  }
};

TEST_F(MemoryRecord, PutReplacesEveryColumnAndGetAndListReadItBack) {
  Memory m = memory_row("m1", "likes maps");
  m.pinned = true;
  put(m);
  EXPECT_EQ(count("SELECT pinned FROM memories WHERE id='m1'"), 1);
  EXPECT_EQ(query_memory_by_id(conn(), "m1"), m);

  Memory replaced = memory_row("m1", "likes atlases", "global", "forgotten");
  // created_at differs from the first put as well, so an upsert that kept the old creation stamp
  // would fail the whole-record comparison below.
  replaced.created_at = "2030-05-05T00:00:00.000Z";
  replaced.importance = 7;
  replaced.evidence_count = -3;
  put(replaced);
  EXPECT_EQ(query_memory_by_id(conn(), "m1"), replaced);
  EXPECT_EQ(query_memory_by_id(conn(), "nobody"), std::nullopt);

  put(memory_row("m2", "x", "anything at all", "superseded"));
  std::vector<Memory> all = list_all_memories(conn());
  std::sort(all.begin(), all.end(), [](const Memory& a, const Memory& b) { return a.id < b.id; });
  ASSERT_EQ(all.size(), 2u);
  EXPECT_EQ(all[0], replaced);
  EXPECT_EQ(all[1].status, "superseded");
  EXPECT_EQ(events_count(), 0);  // the direct write appends nothing
}

TEST_F(MemoryRecord, RowsConvertByColumnClass) {
  // pinned is 2 here and status is not named at all: a nonzero integer reads as true, the integer
  // 3 reads as the real 3.0, and status takes the column's default, active.
  exec("INSERT INTO memories (id, scope, kind, content, importance, evidence_count, pinned, created_at, updated_at) "
       "VALUES ('m1', 'user', 'fact', 'c', 3, 2, 2, 'a', 'b')");
  const Memory m = query_memory_by_id(conn(), "m1").value();
  EXPECT_TRUE(m.pinned);
  EXPECT_EQ(m.importance, 3.0);
  EXPECT_EQ(m.status, "active");
  // SQLite keeps text that is no number as text even in a numeric column, so the row can hold it
  // and the mapping has to refuse it. In the list a single such row fails the whole read instead
  // of being skipped.
  exec("UPDATE memories SET importance = 'heavy' WHERE id = 'm1'");
  EXPECT_EQ(error_of([&] { query_memory_by_id(conn(), "m1"); }).code, "db/error");
  EXPECT_EQ(error_of([&] { list_all_memories(conn()); }).code, "db/error");
}

TEST_F(MemoryRecord, TheReadBudgetCountsEveryTextAndBlobOfTheRow) {
  // id, scope, kind, status and the two stamps count as well as the content.
  Memory m = memory_row("m1", "");
  // With the values of memory_row this is 2 + 4 + 4 + 6 + 24 + 24 = 64 bytes, so the content below
  // gets the budget less 64 and the row meets the budget exactly.
  const std::size_t others = m.id.size() + m.scope.size() + m.kind.size() + m.status.size() + m.created_at.size() +
                             m.updated_at.size();
  m.content = std::string(kMemoryRowByteBudget - others, 'c');
  put(m);
  EXPECT_EQ(read_budgeted("m1"), m);
  m.content += 'c';
  put(m);
  const CommandError over = CommandError::memory_input_budget_exceeded("Memory row exceeds its read budget");
  EXPECT_EQ(error_of([&] { read_budgeted("m1"); }), over);
  // A blob counts by its bytes; numbers count nothing.
  exec("UPDATE memories SET content = 'c', kind = zeroblob(131072) WHERE id = 'm1'");
  // kind is now a blob, which the mapping would refuse for its type as well; getting the budget
  // error shows that the size is checked before the columns are converted.
  EXPECT_EQ(error_of([&] { read_budgeted("m1"); }), over);
  // The plain mapping has no budget.
  exec("UPDATE memories SET kind = 'fact', content = hex(zeroblob(70000)) WHERE id = 'm1'");
  // hex writes two digits for a byte, so 70,000 bytes become 140,000. That is more than the blob
  // row refused above, which held 131,072 bytes and a few short texts.
  EXPECT_EQ(query_memory_by_id(conn(), "m1")->content.size(), 140000u);
}

TEST_F(MemoryRecord, ColumnsFoundOnceMapAsTheNamesDo) {
  // Reversed order, so that a position taken from the table's order would read the wrong column.
  auto st = db::prepare_statement(conn(),
                                  "SELECT updated_at, created_at, status, pinned, evidence_count, importance, content, "
                                  "kind, scope, id FROM memories WHERE id = ?1");
  const std::optional<MemoryColumns> columns = find_memory_columns(st);
  ASSERT_TRUE(columns.has_value());
  Memory m = memory_row("m1", "likes maps");
  m.pinned = true;
  m.importance = 0.25;
  m.evidence_count = 4;
  put(m);
  const auto by_name = [&] { return db::query_row(st, {"m1"}, read_memory_row_within_budget); };
  const auto found = [&] {
    return db::query_row(st, {"m1"}, [&](const db::Row& r) { return read_memory_row_within_budget_at(r, *columns); });
  };
  EXPECT_EQ(found(), m);
  struct Broken {
    const char* what;
    const char* sql;
  };
  // Each case breaks one column, and put restores the good row before the next, so the two
  // mappings meet the same single fault. Comparing whole errors makes the message count as well as
  // the code.
  for (const Broken& b : {Broken{"a text importance", "UPDATE memories SET importance = 'heavy'"},
                          Broken{"a blob content", "UPDATE memories SET content = x'00'"},
                          Broken{"an invalid UTF-8 kind", "UPDATE memories SET kind = CAST(x'6bff' AS TEXT)"},
                          Broken{"a real pinned", "UPDATE memories SET pinned = 1.5"}}) {
    put(m);
    exec(b.sql);
    const CommandError expected = error_of(by_name);
    EXPECT_EQ(expected.code, "db/error") << b.what;
    EXPECT_EQ(error_of(found), expected) << b.what;
  }
  // A statement lacking one of the columns has no positions; the named mapping reports it.
  auto partial = db::prepare_statement(conn(), "SELECT id, scope FROM memories");
  EXPECT_EQ(find_memory_columns(partial), std::nullopt);
}

TEST(MemoryRecordForms, ObjectAndArrayFormsAndTheWrittenObject) {
  // Member names match by exact case, so Pinned is passed over as unknown and pinned falls back to
  // false; status, which is absent, falls back to active.
  const Memory from_object = decode_memory_text(
      R"({"id":"m","scope":"s","kind":"k","content":"c","importance":1,"evidenceCount":-1,"createdAt":"a",)"
      R"("updatedAt":"b","Pinned":true})");
  EXPECT_FALSE(from_object.pinned);
  EXPECT_EQ(from_object.status, "active");
  EXPECT_EQ(from_object.importance, 1.0);
  EXPECT_EQ(decode_memory_text(R"(["m","s","k","c",0.25,3,true,"forgotten","a","b"])").status,
            "forgotten");
  struct Refused {
    const char* text;
    const char* error;
  };
  // The first array has seven elements yet reports length 8: status at position 7 takes its
  // default, and createdAt at position 8 is the first element without one. A default covers an
  // absent member, while a status of null is still an error.
  for (const Refused& r : {
           Refused{R"(["m","s","k","c",1,3,true])", "invalid length 8, expected struct Memory with 10 elements"},
           Refused{R"(["m","s","k","c",1,3,true,"active","a"])", "invalid length 9, expected struct Memory with 10 elements"},
           Refused{R"({"id":"m","scope":"s","kind":"k","content":"c","evidenceCount":1,"createdAt":"a","updatedAt":"b"})",
                   "missing field `importance`"},
           Refused{R"({"id":"m","scope":"s","kind":"k","content":"c","importance":1,"evidenceCount":1,"status":null,)"
                   R"("createdAt":"a","updatedAt":"b"})",
                   "invalid type: null, expected a string"},
           Refused{R"({"id":"m","scope":"s","kind":"k","content":"c","importance":1,"evidenceCount":1.5,)"
                   R"("createdAt":"a","updatedAt":"b"})",
                   "invalid type: floating point `1.5`, expected i64"},
       }) {
    try {
      decode_memory_text(r.text);
      ADD_FAILURE() << r.text;
    } catch (const json::DecodeError& e) {
      EXPECT_EQ(e.text(), r.error) << r.text;
    }
  }
  Memory nan = memory_row("m", "c");
  nan.importance = std::numeric_limits<double>::quiet_NaN();
  EXPECT_EQ(serialize_memory(nan),
            R"({"id":"m","scope":"user","kind":"fact","content":"c","importance":null,"evidenceCount":1,)"
            R"("pinned":false,"status":"active","createdAt":"2024-01-01T00:00:00.000Z",)"
            R"("updatedAt":"2024-01-01T00:00:00.000Z"})");
}

TEST_F(MemoryRecord, SuppressionFollowsTheForgettingsOfTheLog) {
  struct Case {
    const char* rule;
    std::vector<const char*> reasons;
    bool suppressed;
  };
  int n = 0;
  // Taken together the cases give the rule: a memory counts as suppressed unless the log holds
  // forgettings of it and decay is the reason for every one. An empty list is therefore
  // suppressed, and one user entry outweighs decay.
  for (const Case& c : {Case{"no forgetting at all", {}, true}, Case{"forgotten by decay alone", {"decay"}, false},
                        Case{"decay and the reader", {"decay", "user"}, true},
                        Case{"the reader alone", {"user"}, true}}) {
    // A new id per case keeps the events of one case out of the answer for the next; the reason is
    // part of the event id, so decay and user give m3 two distinct events.
    const std::string id = "m" + std::to_string(++n);
    record(promoted("p" + id, id, "content"));
    for (const char* reason : c.reasons)
      record(mutation("f" + id + reason, "memory.forgotten", id, "reason", reason));
    EXPECT_EQ(query_memory_suppressed(conn(), id), c.suppressed) << c.rule;
  }
}

}  // namespace
}  // namespace qm::assistant
