// The assistant's chat history: the conversations of the chat view (ai_conversations) and their messages
// (ai_messages), as the page lists, reopens, reloads, saves and clears them. The page owns a message's
// content; these functions store what they are given and answer it back ordered by seq, created_at, id.
// None of them appends an event: both tables are also projections of the chat events
// (apply_assistant.h), so a full replay keeps only what those events describe and drops the parts,
// failures and positions that only a save wrote.
//
// Store functions on the connection of `Db`, with its lock held by the caller (the command bodies). The
// reads run one statement each; the save and the clear run in one transaction of their own and leave
// nothing of a failure behind. Failures are the mapped database errors, and the save's own refusal.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/sqlite.h"
#include "json/record.h"

namespace qm::db {
class Row;
}  // namespace qm::db

namespace qm::assistant {

// One chat message on the wire, one row of ai_messages. The texts of parts and attachments are JSON
// documents kept as text, never parsed.
struct AiMessage {
  std::string id;
  std::string conversation_id;
  std::string role;  // free text; "user" marks the reader's own messages
  std::int64_t seq = 0;
  std::string content;
  std::string created_at;
  std::optional<std::string> attachments_json;
  std::optional<std::string> parts_json;
  std::optional<std::string> error;  // the failure text of a message whose generation failed
  friend bool operator==(const AiMessage&, const AiMessage&) = default;
};

// The three optional members may be left off the end of the array form and are left out of a reply
// when absent.
constexpr auto describe_record(json::RecordTag<AiMessage>) {
  using namespace qm::json;
  return record<AiMessage>("AiMessage", Unknown::ignore,
                           member("id", &AiMessage::id),
                           member("conversationId", &AiMessage::conversation_id),
                           member("role", &AiMessage::role),
                           member("seq", &AiMessage::seq),
                           member("content", &AiMessage::content),
                           member("createdAt", &AiMessage::created_at),
                           member_default("attachmentsJson", &AiMessage::attachments_json).omitted_when_absent(),
                           member_default("partsJson", &AiMessage::parts_json).omitted_when_absent(),
                           member_default("error", &AiMessage::error).omitted_when_absent());
}

// One item of the conversation list.
struct ConversationSummary {
  std::string id;
  std::string updated_at;
  std::int64_t message_count = 0;
  std::optional<std::string> preview;  // the content of the first 'user' message
  friend bool operator==(const ConversationSummary&, const ConversationSummary&) = default;
};

constexpr auto describe_record(json::RecordTag<ConversationSummary>) {
  using namespace qm::json;
  return record<ConversationSummary>("ConversationSummary", Unknown::ignore,
                                     member("id", &ConversationSummary::id),
                                     member("updatedAt", &ConversationSummary::updated_at),
                                     member("messageCount", &ConversationSummary::message_count),
                                     member("preview", &ConversationSummary::preview));
}

// The positions of the ai_messages columns in one statement's result, found by name once per statement
// so that every row is then read by position.
struct AiMessageColumns {
  int id, conversation_id, role, seq, content, created_at, attachments_json, parts_json, error;
  // A column missing from the result is the frame's unknown-column failure.
  static AiMessageColumns of(const sql::Statement& st);
};

// One row of a query over all columns of ai_messages; a column of the wrong type fails the read.
AiMessage map_ai_message_row(const db::Row& row, const AiMessageColumns& columns);
AiMessage map_ai_message_row(const db::Row& row);

// The conversations that have messages, newest updated_at first, each with its message count and the
// content of its first 'user' message (absent when it has none).
std::vector<ConversationSummary> list_ai_conversations(sql::Connection& conn);

// The messages of one conversation in seq, created_at, id order; empty for an unknown or cleared one.
std::vector<AiMessage> load_ai_conversation(sql::Connection& conn, std::string_view conversation_id);

// Every stored message, grouped by conversation id in bytewise order, each group in its own order.
std::vector<AiMessage> load_all_ai_messages(sql::Connection& conn);

// Saves a conversation after an exchange: its row is created or refreshed (updated_at now, cleared_at
// NULL), its failed messages are dropped, and the list is written in order with seq = its position and
// the given conversation id (a message's own conversationId and seq are not stored). Messages of the
// conversation left out of the list that did not fail stay with their old seq. A message id that
// belongs to another conversation is refused with "memory/invalid-input" "Message belongs to another
// conversation" and nothing of the save is written: message ids are unique over all conversations, and
// rewriting it would both change the other conversation and leave this one without it.
void replace_ai_conversation(sql::Connection& conn, std::string_view conversation_id,
                             std::span<const AiMessage> messages);

// Deletes every message of the conversation and stamps cleared_at and updated_at with now, in one
// "BEGIN IMMEDIATE" transaction, so that a failed stamp leaves the messages in place. No row is created
// for an unknown id, which succeeds.
void clear_ai_conversation(sql::Connection& conn, std::string_view conversation_id);

}  // namespace qm::assistant
