/*
 * Feeds assistant and preference events through the projector and compares the resulting table
 * rows as text. A case lists a name, the events that prepare the tables, the event under test, the
 * answer expected from it, an error if one is due, and queries with their rows. Columns are joined
 * by "|", and SQL nulls read NULL. Cases start from empty tables, so they reuse ids such as "c1"
 * and "m1". A step without a time happens at 1000, which is why untouched times read as T(1000)
 * while the event under test often carries 2000 or 3000.
 */
#include "assistant/apply_assistant.h"

#include "support/projector_test_support.h"

namespace qm::assistant {
namespace {

using Json = nlohmann::json;
using events::testing_support::Case;
using events::testing_support::ProjectorCases;
using events::testing_support::Step;
using events::testing_support::T;

class AssistantEvents : public ProjectorCases {};

// Has no ORDER BY, so it suits only cases that end with a single conversation; one that leaves
// several selects by id instead.
constexpr const char* kConversations = "SELECT id, created_at, updated_at, cleared_at FROM ai_conversations";
constexpr const char* kMessages =
    "SELECT id, conversation_id, role, seq, content, created_at, attachments_json FROM ai_messages ORDER BY id";
// Read a row against this column order: "m1|user|fact|likes maps|0.5|1|0|active" is scope user,
// kind fact, importance 0.5, one piece of evidence, not pinned, status active.
constexpr const char* kMemories =
    "SELECT id, scope, kind, content, importance, evidence_count, pinned, status, created_at, updated_at FROM memories";

// A message creates its conversation when none exists, using the message's own time, so events may
// arrive without a start. That row is written before messageId is checked, and it is still there
// after the failure. Clearing deletes the conversation's messages and stamps updated_at and
// cleared_at, while another conversation's messages stay.
TEST_F(AssistantEvents, ConversationsAndMessages) {
  const std::string t1 = T(1000), t2 = T(2000), t3 = T(3000);
  const Step started{"aiConversation.started", {{"conversationId", "c1"}}};
  // Attachments mix a number and an object to show that any array is kept whole, as [1,{"a":2}];
  // an object in place of the array is stored as NULL. Type and payload are reused in one case
  // with a later time.
  const Step message{"aiMessage.appended", {{"conversationId", "c1"}, {"messageId", "m1"}, {"role", "assistant"},
                                            {"seq", 1}, {"content", "hi"}, {"attachments", {1, {{"a", 2}}}}}};
  // Sending "m1" again overwrites role, seq, content and attachments but not its conversation or
  // created_at: the repeat names "c2" and the row stays in "c1". A member left out is not kept but
  // falls back to its default, so the role turns from assistant to user.
  run_cases({
      {"starting a conversation twice keeps its times",
       {started},
       {"aiConversation.started", {{"conversationId", "c1"}}, 2000},
       true,
       {},
       {{kConversations, {"c1|" + t1 + "|" + t1 + "|NULL"}}}},
      {"a message for a conversation never started creates it",
       {},
       {"aiMessage.appended", {{"conversationId", "c1"}, {"messageId", "m1"}}, 2000},
       true,
       {},
       {{kConversations, {"c1|" + t2 + "|" + t2 + "|NULL"}}, {kMessages, {"m1|c1|user|0||" + t2 + "|NULL"}}}},
      {"a message stores its attachments array as compact sorted JSON and moves updated_at",
       {started},
       Step{message.type, message.payload, 2000},
       true,
       {},
       {{kMessages, {"m1|c1|assistant|1|hi|" + t2 + "|[1,{\"a\":2}]"}}, {kConversations, {"c1|" + t1 + "|" + t2 + "|NULL"}}}},
      {"the same message again takes the new role, seq, content and attachments only",
       {message, {"aiConversation.started", {{"conversationId", "c2"}}}},
       {"aiMessage.appended", {{"conversationId", "c2"}, {"messageId", "m1"}, {"seq", 4}, {"content", "bye"},
                               {"attachments", Json::array()}}, 2000},
       true,
       {},
       {{kMessages, {"m1|c1|user|4|bye|" + t1 + "|[]"}}}},
      {"attachments given as an object store NULL",
       {},
       {"aiMessage.appended", {{"conversationId", "c1"}, {"messageId", "m1"}, {"attachments", {{"a", 1}}}}},
       true,
       {},
       {{"SELECT attachments_json FROM ai_messages", {"NULL"}}}},
      {"a missing messageId fails after the conversation row was written",
       {},
       {"aiMessage.appended", {{"conversationId", "c1"}}},
       true,
       CommandError("internal", "event aiMessage.appended: missing required field `messageId`"),
       {{"SELECT id FROM ai_conversations", {"c1"}}, {kMessages, {}}}},
      {"clearing removes the messages and keeps the conversation",
       {message, {"aiMessage.appended", {{"conversationId", "c1"}, {"messageId", "m2"}, {"seq", 2}}},
        {"aiMessage.appended", {{"conversationId", "c9"}, {"messageId", "m9"}}}},
       {"aiConversation.cleared", {{"conversationId", "c1"}}, 3000},
       true,
       {},
       {{kMessages, {"m9|c9|user|0||" + t1 + "|NULL"}},
        {"SELECT id, updated_at, cleared_at FROM ai_conversations WHERE id = 'c1'", {"c1|" + t3 + "|" + t3}}}},
      {"after clearing, messages can be added again",
       {message, {"aiConversation.cleared", {{"conversationId", "c1"}}, 2000}},
       {"aiMessage.appended", {{"conversationId", "c1"}, {"messageId", "m3"}}, 3000},
       true,
       {},
       {{"SELECT id FROM ai_messages", {"m3"}}}},
      {"removing a message",
       {message},
       {"aiMessage.removed", {{"messageId", "m1"}}},
       true,
       {},
       {{kMessages, {}}}},
  });
}

// Promotion writes content and importance anew but leaves pin, status and created_at, so a
// forgotten memory stays forgotten when promoted again. A revision touches just the members it
// carries. Forgetting and superseding keep the row and change its status and updated_at. An
// unknown or absent signal answers false, and the unknown one is shown to leave updated_at alone
// too.
TEST_F(AssistantEvents, Memories) {
  const std::string t1 = T(1000), t2 = T(2000);
  // Carries only an id and content, so the other columns show their defaults. Content is required:
  // a promotion without it fails and leaves no row.
  const Step promoted{"memory.promoted", {{"memoryId", "m1"}, {"content", "likes maps"}}};
  // Scope "book" is joined with the book id: "b1" gives "book:b1", or "book:b2" once b1 was merged
  // into b2, and "book:" without an id. Other scopes pass unchanged. The evidence count is the
  // array's length but at least 1: [1,2,3] gives 3, an empty or absent array 1. A revision gives
  // the number directly, as evidenceCount.
  run_cases({
      {"a promoted memory takes its defaults",
       {},
       promoted,
       true,
       {},
       {{kMemories, {"m1|user|fact|likes maps|0.5|1|0|active|" + t1 + "|" + t1}}}},
      {"a book scope names the book",
       {},
       {"memory.promoted", {{"memoryId", "m1"}, {"content", "c"}, {"scope", "book"}, {"bookId", "b1"},
                            {"kind", "theme"}, {"importance", 1}, {"evidence", {1, 2, 3}}}},
       true,
       {},
       {{kMemories, {"m1|book:b1|theme|c|1|3|0|active|" + t1 + "|" + t1}}}},
      {"a book scope of a merged book names the kept book",
       {{"book.merged", {{"keepId", "b2"}, {"mergedId", "b1"}}}},
       {"memory.promoted", {{"memoryId", "m1"}, {"content", "c"}, {"scope", "book"}, {"bookId", "b1"}}},
       true,
       {},
       {{"SELECT scope FROM memories", {"book:b2"}}}},
      {"a book scope without a bookId is book: alone; an empty evidence array counts 1",
       {},
       {"memory.promoted", {{"memoryId", "m1"}, {"content", "c"}, {"scope", "book"}, {"evidence", Json::array()}}},
       true,
       {},
       {{"SELECT scope, evidence_count FROM memories", {"book:|1"}}}},
      {"other scopes stay as given",
       {},
       {"memory.promoted", {{"memoryId", "m1"}, {"content", "c"}, {"scope", "series:x"}}},
       true,
       {},
       {{"SELECT scope FROM memories", {"series:x"}}}},
      {"promoting a forgotten, pinned memory again refreshes it and keeps pin, status and created_at",
       {promoted, {"memory.feedback", {{"memoryId", "m1"}, {"signal", "pin"}}},
        {"memory.forgotten", {{"memoryId", "m1"}}}},
       {"memory.promoted", {{"memoryId", "m1"}, {"content", "loves maps"}, {"importance", 0.75}}, 2000},
       true,
       {},
       {{kMemories, {"m1|user|fact|loves maps|0.75|1|1|forgotten|" + t1 + "|" + t2}}}},
      {"a promotion without content fails",
       {},
       {"memory.promoted", {{"memoryId", "m1"}}},
       true,
       CommandError("internal", "event memory.promoted: missing required field `content`"),
       {{kMemories, {}}}},
      {"a revision with only an importance changes importance and updated_at",
       {promoted},
       {"memory.revised", {{"memoryId", "m1"}, {"importance", 0.9}}, 2000},
       true,
       {},
       {{kMemories, {"m1|user|fact|likes maps|0.9|1|0|active|" + t1 + "|" + t2}}}},
      {"a revision of every member",
       {promoted},
       {"memory.revised", {{"memoryId", "m1"}, {"scope", "book"}, {"bookId", "b3"}, {"content", "new"},
                           {"evidenceCount", 4}}, 2000},
       true,
       {},
       {{kMemories, {"m1|book:b3|fact|new|0.5|4|0|active|" + t1 + "|" + t2}}}},
      {"pin and unpin",
       {promoted, {"memory.feedback", {{"memoryId", "m1"}, {"signal", "pin"}}}},
       {"memory.feedback", {{"memoryId", "m1"}, {"signal", "unpin"}}, 2000},
       true,
       {},
       {{"SELECT pinned, updated_at FROM memories", {"0|" + t2}}}},
      {"any other signal answers false and leaves the memory",
       {promoted},
       {"memory.feedback", {{"memoryId", "m1"}, {"signal", "like"}}, 2000},
       false,
       {},
       {{kMemories, {"m1|user|fact|likes maps|0.5|1|0|active|" + t1 + "|" + t1}}}},
      {"no signal answers false",
       {promoted},
       {"memory.feedback", {{"memoryId", "m1"}}},
       false,
       {},
       {}},
      {"forgotten",
       {promoted},
       {"memory.forgotten", {{"memoryId", "m1"}}, 2000},
       true,
       {},
       {{"SELECT status, updated_at FROM memories", {"forgotten|" + t2}}}},
      {"superseded",
       {promoted},
       {"memory.superseded", {{"memoryId", "m1"}}, 2000},
       true,
       {},
       {{"SELECT status, updated_at FROM memories", {"superseded|" + t2}}}},
  });
}

// A missing key or value writes nothing yet still answers true, unlike a memory without content,
// which is an error.
TEST_F(AssistantEvents, SyncedPreferences) {
  const std::string t1 = T(1000), t2 = T(2000);
  // A value of JSON null differs from no value: it replaces the old one with the text null. Object
  // keys are sorted before storing, so {"z":1,"a":"x"} becomes {"a":"x","z":1} and equal values
  // give equal text. SELECT * ties these rows to the table's column order: key, value, time.
  run_cases({
      {"a value is stored as compact sorted JSON",
       {},
       {"preference.changed", {{"key", "theme"}, {"value", {{"z", 1}, {"a", "x"}}}}},
       true,
       {},
       {{"SELECT * FROM synced_preferences", {"theme|{\"a\":\"x\",\"z\":1}|" + t1}}}},
      {"the JSON null is stored as the text null, replacing the old value",
       {{"preference.changed", {{"key", "theme"}, {"value", 1}}}},
       {"preference.changed", {{"key", "theme"}, {"value", nullptr}}, 2000},
       true,
       {},
       {{"SELECT * FROM synced_preferences", {"theme|null|" + t2}}}},
      {"without a key nothing is written",
       {},
       {"preference.changed", {{"value", 1}}},
       true,
       {},
       {{"SELECT * FROM synced_preferences", {}}}},
      {"without a value nothing is written",
       {},
       {"preference.changed", {{"key", "theme"}}},
       true,
       {},
       {{"SELECT * FROM synced_preferences", {}}}},
  });
}

}  // namespace
}  // namespace qm::assistant
