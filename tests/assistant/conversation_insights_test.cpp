// Conversation insights and the chapter digest list over a real database: the status of a target by its
// stored summary and its conversation row, the revision over what is answered, the profile gate in front
// of the read, and the digest list's row conversion.
#include <gtest/gtest.h>

#include "assistant/chapter_digests.h"
#include "assistant/conversation_insights.h"
#include "core/sha256.h"
#include "support/memory_test_support.h"

namespace qm::assistant {
namespace {

using testing::error_of;
using testing::Json;

// Writes summaries and conversation rows straight into the tables, so that each test can set up
// combinations of the two independently.
class ConversationInsightsRead : public testing::MemoryDatabase {
 protected:
  // Replaces the whole stored map, not single entries: a second call drops all summaries of the
  // first, which the status test uses to get back to an empty map.
  void store(const Json& map) {
    db::execute_cached(conn(),
                       "INSERT INTO app_kv (key, value_json, updated_at) VALUES (?1, ?2, '') ON CONFLICT(key) DO "
                       "UPDATE SET value_json = excluded.value_json",
                       {kAgentInsightsKey, map.dump()});
  }
  // An open conversation has NULL in cleared_at. Any cleared one gets a fixed time, as the tests
  // depend on its presence and not on its value.
  void conversation(std::string_view id, bool cleared = false) {
    db::execute_cached(conn(), "INSERT INTO ai_conversations (id, created_at, updated_at, cleared_at) VALUES (?1, '', '', ?2)",
                       {id, cleared ? std::optional<std::string_view>("2024-01-02T00:00:00.000Z") : std::nullopt});
  }
  ConversationInsights snapshot(const Json& target) { return snapshot_conversation_insights(conn(), target); }
};

TEST_F(ConversationInsightsRead, TheStatusFollowsTheSummaryAndTheConversation) {
  insert_book("b1");
  insert_book("b2");
  insert_book("b3");
  conversation("b2");
  conversation("b3", true);
  conversation("thread-1");
  // Keys join the kind and the id with a colon. All targets have a summary here, so differences in
  // status come from the conversation rows alone.
  store({{"book:b1", "no row"}, {"book:b2", "open"}, {"book:b3", "cleared"}, {"global:thread-1", "a thread"},
         {"global:thread-2", "no row"}});
  struct Case {
    const char* rule;
    Json target;
    const char* status;
    std::optional<std::string> summary;
  };
  const Case cases[] = {
      {"a book without a conversation row", {{"kind", "book"}, {"id", "b1"}}, "unavailable", std::nullopt},
      {"an open book conversation", {{"kind", "book"}, {"id", "b2"}}, "present", "open"},
      {"a cleared book conversation", {{"kind", "book"}, {"id", "b3"}}, "unavailable", std::nullopt},
      {"a thread", {{"kind", "global"}, {"id", "thread-1"}}, "present", "a thread"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.rule);
    const ConversationInsights answer = snapshot(c.target);
    EXPECT_EQ(answer.target, (InsightsTarget{c.target["kind"].get<std::string>(), c.target["id"].get<std::string>()}));
    EXPECT_EQ(answer.status, c.status);
    EXPECT_EQ(answer.summary, c.summary);
    // The revision is computed from the expected status and summary, not from the answer's own.
    // For b1 it therefore covers "unavailable" and no summary, although the map holds "no row": a
    // withheld text leaves no trace in the revision.
    EXPECT_EQ(answer.revision, conversation_insights_revision(answer.target, c.status, c.summary));
  }
  // A thread the map knows but that has no conversation row is no target.
  EXPECT_EQ(error_of([&] { snapshot({{"kind", "global"}, {"id", "thread-2"}}); }),
            CommandError::ui_invalid_target("Invalid conversation insights target"));
  store(Json::object());
  // The same book was "unavailable" while a summary was stored. Without one it is "absent", even
  // though it still has no conversation row, so the missing summary decides first.
  EXPECT_EQ(snapshot({{"kind", "book"}, {"id", "b1"}}).status, "absent");
}

TEST_F(ConversationInsightsRead, TheRevisionIsTheDigestOfTheAnsweredValues) {
  const InsightsTarget target{"book", "b\"1"};
  EXPECT_EQ(conversation_insights_revision(target, "present", "line\nnext\x01"),
            "cins1:" + sha256_hex(R"(["conversation-insights",1,"book","b\"1","present","line\nnext\u0001"])"));
  EXPECT_NE(conversation_insights_revision(target, "present", "a"), conversation_insights_revision(target, "present", "b"));
  // A missing summary is hashed as null and keeps its place in the array, so it can't be confused
  // with an empty string.
  EXPECT_EQ(conversation_insights_revision(target, "absent", std::nullopt),
            "cins1:" + sha256_hex(R"(["conversation-insights",1,"book","b\"1","absent",null])"));
}

TEST_F(ConversationInsightsRead, TheStoredMap) {
  // When a key is repeated the last value wins, and an empty summary is kept as an entry and not
  // dropped.
  EXPECT_EQ(decode_insights_map(R"({"a":"1","a":"2","b":""})"),
            (std::map<std::string, std::string, std::less<>>{{"a", "2"}, {"b", ""}}));
  const CommandError invalid = CommandError::db("Invalid stored conversation insights map");
  // These cover a value that is not an object, members that are not strings, cut-off text and text
  // after the object. One bad member fails the whole map.
  for (const char* text : {"[]", "\"global\"", "{\"a\":null}", "{\"a\":[\"x\"]}", "{", "{\"a\":\"1\"} x"}) {
    SCOPED_TRACE(text);
    EXPECT_EQ(error_of([&] { decode_insights_map(text); }), invalid);
  }
}

TEST_F(ConversationInsightsRead, TheProfileGateComesFirst) {
  insert_book("b1");
  // The row under this key alone triggers the conflict. The book is a valid target, so nothing
  // else in the setup explains the refusal.
  db::execute_cached(conn(), "INSERT INTO app_kv (key, value_json, updated_at) VALUES ('quire-mark-agent-profile', '\"x\"', '')",
                     {});
  EXPECT_EQ(error_of([&] { snapshot({{"kind", "book"}, {"id", "b1"}}); }).code, "memory/conflict");
}

TEST_F(ConversationInsightsRead, DigestRowsOfTheWrongStorageClassFailTheList) {
  // Chapter 2 is inserted before chapter 1, so the expected list proves the sorting by index. The
  // b2 row must not appear, and the columns left out of the insert show up below with their
  // defaults.
  conn().exec("INSERT INTO chapter_digests (book_id, chapter_index, chapter_href, summary, updated_at, flavor, "
              "content_version) VALUES ('b1', 2, 'c2.xhtml', 'two', 't2', 'brief', 'v1'), ('b1', 1, NULL, 'one', 't1', "
              "NULL, NULL), ('b2', 0, NULL, 'other book', 't', NULL, NULL)");
  EXPECT_EQ(list_chapter_digests(conn(), "b1", std::nullopt),
            (std::vector<ChapterDigest>{
                {std::nullopt, "b1", 1, std::nullopt, "one", "[]", "[]", 1, std::nullopt, "t1"},
                {"v1", "b1", 2, "c2.xhtml", "two", "[]", "[]", 1, "brief", "t2"}}));
  // A version filter matches equal values, so the row whose content_version is NULL is left out
  // and one remains.
  EXPECT_EQ(list_chapter_digests(conn(), "b1", "v1").size(), 1u);
  EXPECT_TRUE(list_chapter_digests(conn(), "b1", "v2").empty());
  // SQLite column types are affinities, so text that is not a number can be stored in a numeric
  // column. One such row must fail the whole list and not be skipped or read as 0.
  conn().exec("UPDATE chapter_digests SET digest_version = 'two' WHERE chapter_index = 2");
  EXPECT_EQ(error_of([&] { list_chapter_digests(conn(), "b1", std::nullopt); }).code, "db/error");
  // The read transaction is ended whatever the outcome.
  EXPECT_FALSE(conn().in_transaction());
}

}  // namespace
}  // namespace qm::assistant
