// The profile context over a real database: which traits give a derived profile (and therefore source
// conditions), the derived value written with its members in their stored order, and the profile gate.
#include <gtest/gtest.h>

#include <string>

#include "assistant/memory_mutations.h"
#include "assistant/profile_context.h"
#include "core/command_error.h"
#include "json/encode.h"
#include "support/memory_test_support.h"

namespace qm::assistant {
namespace {

using testing::memory_row;
using testing_support::error_of;

class ProfileContextTest : public testing::MemoryDatabase {
 protected:
  // The fixed id local keeps the table at one row: a second call replaces traits_json and leaves
  // the other columns as they were.
  void store_traits(const std::string& traits_json) {
    db::execute_cached(conn(),
                       "INSERT INTO user_profile (id, traits_json, created_at, updated_at, updated_event_id) "
                       "VALUES ('local', ?1, 't', 't', 'e') ON CONFLICT(id) DO UPDATE SET traits_json=excluded.traits_json",
                       {traits_json});
  }
  void put_sources() {
    // Of these five, m0 and m1 are expected as sources: m0 is pinned, m1 has an evidence count of
    // 3. m2 stops at 2, m3 belongs to a book despite its 5, and m4 is forgotten.
    Memory strong = memory_row("m1", "strong");
    strong.evidence_count = 3;
    Memory weak = memory_row("m2", "weak");
    weak.evidence_count = 2;
    Memory pinned = memory_row("m0", "pinned", "global");
    pinned.pinned = true;
    Memory book = memory_row("m3", "book", "book:b1");
    book.evidence_count = 5;
    Memory forgotten = memory_row("m4", "gone", "user", "forgotten");
    forgotten.evidence_count = 5;
    for (const Memory& m : {strong, weak, pinned, book, forgotten}) put(m);
  }
  std::string sources_of(const ProfileContext& context) {
    std::string ids;
    for (const ProfileSourceCondition& c : context.source_conditions) {
      // The revision is compared with a fresh read of the same memory. The result is dereferenced
      // without a test, so each listed id has to name an active memory.
      EXPECT_EQ(c.revision, read_active_memory(conn(), c.memory_id)->revision);
      ids += c.memory_id + " ";
    }
    return ids;
  }
};

TEST_F(ProfileContextTest, OnlyAConsolidatedMemberBringsSourceConditions) {
  put_sources();
  struct Case {
    const char* traits;  // nullptr: no profile row
    const char* derived;
    const char* sources;
  };
  // The case without a row has to run first, since store_traits leaves a row behind for the rest.
  // A consolidated member that is null still brings the sources; its absence, or traits that are
  // an array, brings none. The last case has b before a and d before c, so sorted output would
  // fail.
  const Case cases[] = {
      {nullptr, "null", ""},
      {R"({"a":1})", "null", ""},
      {R"([1])", "null", ""},
      {R"({"consolidated":null})", "null", "m0 m1 "},
      {R"({"consolidated":{"v":1}})", R"({"v":1})", "m0 m1 "},
      {R"({"z":0,"consolidated":{"b":1,"a":[2,{"d":1,"c":2}]}})", R"({"b":1,"a":[2,{"d":1,"c":2}]})", "m0 m1 "},
  };
  for (const Case& c : cases) {
    if (c.traits) store_traits(c.traits);
    const ProfileContext context = read_profile_context(conn());
    EXPECT_EQ(context.derived.text, c.derived) << (c.traits ? c.traits : "no row");
    EXPECT_EQ(sources_of(context), c.sources) << (c.traits ? c.traits : "no row");
  }
  // This reads the traits left by the last case of the loop.
  const std::string text = json::encode_json_text(read_profile_context(conn()));
  EXPECT_NE(text.find(R"("derived":{"b":1,"a":[2,{"d":1,"c":2}]},"sourceConditions":[{"memoryId":"m0","revision":)"),
            std::string::npos)
      << text;
}

TEST_F(ProfileContextTest, TraitsThatAreNotJsonAreAnInternalError) {
  store_traits("{not json");
  EXPECT_EQ(error_of([&] { read_profile_context(conn()); }).code, "internal");
}

TEST_F(ProfileContextTest, TheLegacySummaryMustBeInitializedFirst) {
  // No traits are stored here, so the refusal comes from the app_kv entry alone.
  db::execute_cached(conn(),
                     "INSERT INTO app_kv (key, value_json, updated_at) VALUES ('quire-mark-agent-profile', '\"x\"', 't')",
                     {});
  EXPECT_EQ(error_of([&] { read_profile_context(conn()); }),
            CommandError::memory_conflict("Legacy profile summary must be initialized first"));
}

}  // namespace
}  // namespace qm::assistant
