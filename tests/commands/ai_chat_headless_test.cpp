// The assistant's chat history through `quiremark --headless` over a real database: ai_chat_replace,
// ai_chat_load, ai_chat_load_all, ai_chat_list and ai_chat_clear, the chat events stamped by this device
// (local_device_get) through commit_events, and rebuild_projections. Times and test triggers that the
// page cannot write are put into the program's database file between two calls.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <sqlite3.h>

#include <filesystem>
#include <string>
#include <vector>

#include "core/sqlite.h"
#include "db/query.h"
#include "db/sql_functions.h"
#include "support/headless_peer.h"

namespace qm::commands {
namespace {

using Json = nlohmann::json;
using shell::testing::error_reply;
using shell::testing::HeadlessPeerTest;
using shell::testing::ok_reply;
using shell::testing::rejected_reply;

// One message as the page sends it; `extra` members are set on top (partsJson, error, …).
Json chat_message(std::string id, std::string role, std::int64_t seq, std::string content, std::string created_at,
                  Json extra = Json::object()) {
  Json m{{"id", std::move(id)},     {"conversationId", "ignored"},     {"role", std::move(role)},
         {"seq", seq},              {"content", std::move(content)}, {"createdAt", std::move(created_at)}};
  // update overwrites members that are already set, so `extra` can also replace a regular one, as
  // the refused seq of 1.5 does.
  m.update(extra);
  return m;
}

// Commands go to the running program through `host`, while exec and text work on the same database
// file through connections of their own. A test can so check what was stored and not just what the
// program replies, and can change rows between two calls.
class ChatHeadless : public HeadlessPeerTest {
 protected:
  // Events have to carry this device's id in their stamp, so it is asked for once before each
  // test.
  ChatHeadless() { device = host.call("local_device_get").at("ok").at("deviceId"); }

  // SQLite registers functions per connection, so each new connection needs the program's own
  // functions registered again.
  sql::Connection open_file() {
    auto conn = open_database();
    db::register_sql_functions(conn);
    return conn;
  }
  void exec(const std::string& sql) { open_file().exec(sql); }
  // The rows of a query as one JSON text (a query answering one text column).
  std::string text(const std::string& sql) {
    // NULL is answered as the text "NULL", so a test can compare it like any other value;
    // group_concat over no rows gives it too. Callers cast counts to TEXT, since the column is
    // read as text.
    auto conn = open_file();
    sql::Statement st = conn.prepare(sql);
    return db::query_row(st, {}, [](const db::Row& r) { return r.optional_text(0).value_or("NULL"); });
  }
  // Joins the conversation's id and its three times into one text, so that comparing two of them
  // shows whether a save touched the row at all. The id is put into the SQL unescaped and must not
  // hold a quote.
  std::string conversation_row(std::string_view id) {
    return text("SELECT json_array(id, created_at, updated_at, cleared_at) FROM ai_conversations WHERE id = '" +
                std::string(id) + "'");
  }

  // `messages` is passed on as it is, so the refusal cases can send something that is not a list.
  Json replace(std::string_view conversation, Json messages) {
    return host.call("ai_chat_replace", {{"conversationId", conversation}, {"messages", std::move(messages)}});
  }
  Json load(std::string_view conversation) { return host.call("ai_chat_load", {{"conversationId", conversation}}); }
  Json clear(std::string_view conversation) { return host.call("ai_chat_clear", {{"conversationId", conversation}}); }
  Json list() { return host.call("ai_chat_list"); }
  // The stored message as the loads answer it: the command's conversation, the given position.
  static Json stored(Json m, std::string_view conversation, std::int64_t seq) {
    // `m` is a copy, so the message the test sent keeps its own conversation and seq.
    m["conversationId"] = conversation;
    m["seq"] = seq;
    return m;
  }

  // A chat event of this device; each call stamps later than the one before.
  Json chat_event(std::string type, Json payload) {
    // Counting up first makes the first event chat-1 with wallMs 1,700,000,001,000, the next
    // chat-2 one second later. Calls inside a braced list run from left to right, so a list of
    // events is stamped in its written order.
    ++n;
    return Json{{"id", "chat-" + std::to_string(n)},
                {"type", std::move(type)},
                {"hlc", {{"wallMs", 1'700'000'000'000 + 1000 * n}, {"counter", 0}, {"deviceId", device}}},
                {"payload", std::move(payload)}};
  }

  std::string device;
  int n = 0;
};

TEST_F(ChatHeadless, ASaveStoresTheListOrderUnderTheCommandsConversation) {
  // The seqs sent (7, 3, 9) and the times (3, 1, 2 seconds) both disagree with the list order, so
  // sorting by either of them would fail the checks below.
  const Json a = chat_message("m-a", "user", 7, "first", "2024-01-01T00:00:03.000Z");
  const Json b = chat_message("m-b", "assistant", 3, "second", "2024-01-01T00:00:01.000Z",
                              {{"partsJson", R"([{"type":"text"}])"}, {"attachmentsJson", "[]"}});
  // An error of null counts as no error: the message is stored like a good one.
  const Json c = chat_message("m-c", "assistant", 9, "third", "2024-01-01T00:00:02.000Z", {{"error", nullptr}});
  EXPECT_EQ(replace("conv", {a, b, c}), ok_reply(nullptr));
  Json c_stored = stored(c, "conv", 2);
  c_stored.erase("error");  // an absent value is left out of the reply
  // A braced list of objects becomes a JSON array, so this is the reply's list in the order sent.
  const Json expected = {stored(a, "conv", 0), stored(b, "conv", 1), c_stored};
  EXPECT_EQ(load("conv"), ok_reply(expected));
  EXPECT_EQ(host.call("ai_chat_load_all"), ok_reply(expected));
  // Read from the table itself: the conversation "ignored" that the messages carried and their own
  // seqs were not stored.
  EXPECT_EQ(text("SELECT group_concat(conversation_id || ':' || seq, ' ') FROM ai_messages"),
            "conv:0 conv:1 conv:2");
  // A conversation that was never saved loads as an empty list, not as an error.
  EXPECT_EQ(load("unknown"), ok_reply(Json::array()));
}

TEST_F(ChatHeadless, MessagesDecodeFromObjectsOrArraysAndAreRefusedWhole) {
  // Six elements make a whole message; the three optional members may follow.
  const Json six = Json::array({"m1", "x", "user", 5, "hello", "t1"});
  // The three optional places are attachmentsJson, partsJson and error, in that order; the null in
  // the first leaves attachmentsJson out of the loaded message.
  const Json nine = Json::array({"m2", "x", "assistant", 6, "reply", "t2", nullptr, "[1]", "failed"});
  ASSERT_EQ(replace("conv", {six, nine}), ok_reply(nullptr));
  // The array's second element "x" and the seqs 5 and 6 give way to the command's conversation and
  // the list positions 0 and 1.
  EXPECT_EQ(load("conv"), ok_reply({{{"id", "m1"}, {"conversationId", "conv"}, {"role", "user"}, {"seq", 0},
                                     {"content", "hello"}, {"createdAt", "t1"}},
                                    {{"id", "m2"}, {"conversationId", "conv"}, {"role", "assistant"}, {"seq", 1},
                                     {"content", "reply"}, {"createdAt", "t2"}, {"partsJson", "[1]"},
                                     {"error", "failed"}}}));

  // Each case breaks one thing, and the reply has to name it. The short array ends before
  // createdAt, the last member that has to be there.
  const struct {
    const char* rule;
    Json messages;
    std::string error;
  } refused[] = {
      {"not a list", chat_message("m3", "user", 0, "a", "t"), "invalid type: map, expected a sequence"},
      {"an element of another type", {chat_message("m3", "user", 0, "a", "t"), 7},
       "invalid type: integer `7`, expected struct AiMessage"},
      {"a short array", {Json::array({"m3", "x", "user", 0, "a"})},
       "invalid length 5, expected struct AiMessage with 9 elements"},
      {"parts as a JSON value", {chat_message("m3", "user", 0, "a", "t", {{"partsJson", Json::object()}})},
       "invalid type: map, expected a string"},
      {"a fractional seq", {chat_message("m3", "user", 0, "a", "t", {{"seq", 1.5}})},
       "invalid type: floating point `1.5`, expected i64"},
      {"no createdAt", {Json{{"id", "m3"}, {"conversationId", "x"}, {"role", "user"}, {"seq", 0}, {"content", "a"}}},
       "missing field `createdAt`"},
  };
  for (const auto& c : refused) {
    EXPECT_EQ(replace("conv", c.messages),
              rejected_reply("invalid args `messages` for command `ai_chat_replace`: " + c.error))
        << c.rule;
  }
  // In the case with the element 7 a valid m3 stands before it, yet m3 is not stored: the whole
  // list is decoded before a row is written.
  EXPECT_EQ(text("SELECT group_concat(id, ' ') FROM ai_messages"), "m1 m2");
}

TEST_F(ChatHeadless, FailedMessagesLeftOutAreDroppedAndGoodOnesKeepTheirPlace) {
  const Json good = chat_message("m-good", "user", 0, "question", "2024-01-01T00:00:01.000Z");
  // The error member is what marks a message as failed; the empty content alone does not.
  const Json failed = chat_message("m-failed", "assistant", 0, "", "2024-01-01T00:00:02.000Z", {{"error", "timeout"}});
  const Json last = chat_message("m-last", "assistant", 0, "answer", "2024-01-01T00:00:03.000Z");
  ASSERT_EQ(replace("conv", {good, failed, last}), ok_reply(nullptr));
  // The next save sends only a new answer: the failed message goes, the good ones stay as they were.
  const Json retry = chat_message("m-retry", "assistant", 0, "answer again", "2024-01-01T00:00:00.500Z");
  // The one message of this list takes position 0, which m-good holds already. Messages kept from
  // earlier saves are not renumbered.
  ASSERT_EQ(replace("conv", {retry}), ok_reply(nullptr));
  // m-retry and m-good share seq 0 and are ordered by created_at.
  EXPECT_EQ(load("conv"), ok_reply({stored(retry, "conv", 0), stored(good, "conv", 0), stored(last, "conv", 2)}));
}

TEST_F(ChatHeadless, TheListShowsConversationsWithMessagesNewestFirst) {
  // Saving an empty list still creates the conversation's row, which the list must then leave out.
  ASSERT_EQ(replace("empty", Json::array()), ok_reply(nullptr));
  ASSERT_EQ(replace("answers", {chat_message("a1", "assistant", 0, "hello", "t1")}), ok_reply(nullptr));
  // The preview has to pass over the assistant's "welcome" and stop at the first user message,
  // "why?", not the later "how?". The failed q3 still counts, which makes four messages.
  ASSERT_EQ(replace("asked",
                    {chat_message("q0", "assistant", 0, "welcome", "t1"), chat_message("q1", "user", 0, "why?", "t2"),
                     chat_message("q2", "user", 0, "how?", "t3"),
                     chat_message("q3", "assistant", 0, "", "t4", {{"error", "failed"}})}),
            ok_reply(nullptr));
  // A save stamps the current time, so fixed times are written from outside. The ELSE branch makes
  // "empty" the newest of the three: if it were listed, it would come first.
  exec("UPDATE ai_conversations SET updated_at = CASE id WHEN 'answers' THEN '2024-03-01T00:00:00.000Z' "
       "WHEN 'asked' THEN '2024-02-01T00:00:00.000Z' ELSE '2024-04-01T00:00:00.000Z' END");
  // No user message exists here, so the preview is null.
  const Json answers = {{"id", "answers"}, {"updatedAt", "2024-03-01T00:00:00.000Z"}, {"messageCount", 1},
                        {"preview", nullptr}};
  Json asked = {{"id", "asked"}, {"updatedAt", "2024-02-01T00:00:00.000Z"}, {"messageCount", 4}, {"preview", "why?"}};
  EXPECT_EQ(list(), ok_reply({answers, asked}));

  // A conversation just saved comes first.
  ASSERT_EQ(replace("asked", Json::array()), ok_reply(nullptr));
  // The empty save sent no messages but still stamped "asked" with the current time, which is
  // later than the fixed times of 2024.
  const Json after = list();
  ASSERT_EQ(after.at("ok").size(), 2u) << after.dump();
  EXPECT_EQ(after.at("ok")[0].at("id"), "asked");
  EXPECT_EQ(after.at("ok")[0].at("messageCount"), 3);  // the failed message went with the save
  EXPECT_EQ(after.at("ok")[1], answers);
}

TEST_F(ChatHeadless, AClearEmptiesTheConversationInOneStep) {
  ASSERT_EQ(replace("conv", {chat_message("m1", "user", 0, "hi", "t1"), chat_message("m2", "assistant", 0, "yo", "t2")}),
            ok_reply(nullptr));
  ASSERT_EQ(replace("other", {chat_message("o1", "user", 0, "keep", "t1")}), ok_reply(nullptr));

  // A stamp that fails leaves every message in place.
  exec("CREATE TRIGGER chat_test_refuse BEFORE UPDATE ON ai_conversations BEGIN SELECT RAISE(ABORT, 'refused'); END");
  // The trigger aborts each update of ai_conversations, so the clear's stamp fails while its
  // delete of messages is part of the same step.
  const Json refused = clear("conv");
  ASSERT_TRUE(refused.contains("error")) << refused.dump();
  EXPECT_EQ(refused.at("error").at("code"), "db/error");
  EXPECT_EQ(text("SELECT group_concat(id, ' ') FROM ai_messages WHERE conversation_id = 'conv'"), "m1 m2");
  EXPECT_EQ(text("SELECT cleared_at FROM ai_conversations WHERE id = 'conv'"), "NULL");
  // The trigger has to go first, or the clear below would fail as well.
  exec("DROP TRIGGER chat_test_refuse");

  EXPECT_EQ(clear("conv"), ok_reply(nullptr));
  EXPECT_EQ(load("conv"), ok_reply(Json::array()));
  const std::string cleared_at = text("SELECT cleared_at FROM ai_conversations WHERE id = 'conv'");
  EXPECT_NE(cleared_at, "NULL");
  // One time is used for both columns, so a clear also counts as the conversation's last update.
  EXPECT_EQ(text("SELECT updated_at FROM ai_conversations WHERE id = 'conv'"), cleared_at);
  // The cleared conversation keeps its row but has no messages, so just "other" is listed.
  EXPECT_EQ(list().at("ok").size(), 1u);
  EXPECT_EQ(load("other").at("ok").size(), 1u);

  // An unknown conversation is cleared without a row coming into being.
  EXPECT_EQ(clear("never-saved"), ok_reply(nullptr));
  EXPECT_EQ(text("SELECT CAST(count(*) AS TEXT) FROM ai_conversations WHERE id = 'never-saved'"), "0");

  // The next save brings the conversation back.
  ASSERT_EQ(replace("conv", {chat_message("m3", "user", 0, "again", "t3")}), ok_reply(nullptr));
  // Saving resets cleared_at, so the stamp is set just as long as the clear was the last thing to
  // happen.
  EXPECT_EQ(text("SELECT cleared_at FROM ai_conversations WHERE id = 'conv'"), "NULL");
}

TEST_F(ChatHeadless, AMessageOfAnotherConversationRefusesTheWholeSave) {
  ASSERT_EQ(replace("first", {chat_message("shared", "user", 0, "mine", "t1")}), ok_reply(nullptr));
  // "gone" is a failed message that the next successful save of "second" would drop, so its
  // survival shows that the refused save did not even get that far.
  ASSERT_EQ(replace("second", {chat_message("own", "user", 0, "start", "t1"),
                               chat_message("gone", "assistant", 0, "", "t2", {{"error", "failed"}})}),
            ok_reply(nullptr));
  const Json first = load("first"), second = load("second");
  const std::string first_row = conversation_row("first"), second_row = conversation_row("second");

  // The valid edit of "own" stands before the foreign message: a save that wrote message by
  // message would have changed it before the refusal.
  EXPECT_EQ(replace("second", {chat_message("own", "user", 0, "edited", "t1"),
                               chat_message("shared", "assistant", 0, "taken over", "t3")}),
            error_reply("memory/invalid-input", "Message belongs to another conversation"));
  EXPECT_EQ(load("first"), first);
  EXPECT_EQ(load("second"), second);  // the failed message too: nothing of the save was written
  // The rows are compared with their times, so a refused save must not stamp either conversation.
  EXPECT_EQ(conversation_row("first"), first_row);
  EXPECT_EQ(conversation_row("second"), second_row);
}

TEST_F(ChatHeadless, ARebuildKeepsOnlyWhatTheChatEventsDescribe) {
  const Json events = {
      chat_event("aiConversation.started", {{"conversationId", "conv"}}),
      chat_event("aiMessage.appended",
                 {{"conversationId", "conv"}, {"messageId", "e1"}, {"role", "user"}, {"seq", 0}, {"content", "hi"}}),
      chat_event("aiMessage.appended", {{"conversationId", "conv"},
                                        {"messageId", "e2"},
                                        {"role", "assistant"},
                                        {"seq", 1},
                                        {"content", "hello"},
                                        {"attachments", {{{"kind", "quote"}}}}}),
  };
  // appended counts the events that entered the log, applied those carried into the tables; the
  // rebuild below replays the same log.
  ASSERT_EQ(host.call("commit_events", {{"events", events}}), ok_reply({{"appended", 3}, {"applied", 3}}));
  // The inner ORDER BY gives the rows a fixed order, so this text can be compared with the one
  // taken after the rebuild, whose query must name the same columns.
  const std::string described = text(
      "SELECT json_group_array(json_array(id, conversation_id, role, seq, content, created_at, attachments_json, "
      "parts_json, error)) FROM (SELECT * FROM ai_messages ORDER BY id)");
  // The save rewrites the event's messages with parts and a failure and adds one the events do not know.
  ASSERT_EQ(replace("conv", {chat_message("e2", "assistant", 5, "hello!", "t2", {{"partsJson", "[]"}, {"error", "x"}}),
                             chat_message("e1", "user", 0, "hi", "t1", {{"partsJson", "[2]"}}),
                             chat_message("saved-only", "user", 0, "more", "t3")}),
            ok_reply(nullptr));
  // No event mentions this conversation, so the rebuild has to remove it together with its
  // message.
  ASSERT_EQ(replace("saved-conv", {chat_message("s1", "user", 0, "elsewhere", "t1")}), ok_reply(nullptr));

  ASSERT_TRUE(host.call("rebuild_projections").contains("ok"));
  EXPECT_EQ(text("SELECT json_group_array(json_array(id, conversation_id, role, seq, content, created_at, "
                 "attachments_json, parts_json, error)) FROM (SELECT * FROM ai_messages ORDER BY id)"),
            described);
  // saved-conv is gone: saving writes no chat events, so nothing in the log can bring it back.
  EXPECT_EQ(text("SELECT group_concat(id, ' ') FROM ai_conversations"), "conv");
  // The events carry neither parts nor an error, so a value left in these columns could have come
  // just from the save.
  EXPECT_EQ(text("SELECT CAST(count(*) AS TEXT) FROM ai_messages WHERE parts_json IS NOT NULL OR error IS NOT NULL"),
            "0");
}

}  // namespace
}  // namespace qm::commands
