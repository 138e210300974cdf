/*
 * Answers the chat history's reads and writes with SQL on the connection passed in. Both message
 * loads run through one helper, which finds the column positions once per statement and then maps
 * each row by position. The save upserts the conversation row, drops its failed messages and
 * upserts the given list in order, all in one transaction that an exception undoes. The times that
 * the save and the clear stamp on a conversation come from SQLite's clock, while a message keeps
 * the created_at it was given.
 */
#include "assistant/ai_chat.h"

#include "core/command_error.h"
#include "core/transaction.h"
#include "db/query.h"

namespace qm::assistant {

namespace {

// created_at and id break ties in seq, which do occur: a save can leave an old message at a
// position that it also gives to a new one.
constexpr std::string_view kLoadConversationSql =
    "SELECT * FROM ai_messages WHERE conversation_id = ?1 ORDER BY seq, created_at, id";
constexpr std::string_view kLoadAllMessagesSql = "SELECT * FROM ai_messages ORDER BY conversation_id, seq, created_at, id";

std::vector<AiMessage> chat_messages_of(sql::Statement& st, db::Params params) {
  // Positions are looked up by name, so SELECT * stays correct whatever order the table declares
  // its columns in.
  const AiMessageColumns columns = AiMessageColumns::of(st);
  return db::query_rows(st, params, [&](const db::Row& row) { return map_ai_message_row(row, columns); });
}

}  // namespace

AiMessageColumns AiMessageColumns::of(const sql::Statement& st) {
  const db::Row row(st);
  // The members are all int and filled by position, so this order must match their declaration; a
  // swap would compile and mix up columns.
  return AiMessageColumns{row.column_index("id"),         row.column_index("conversation_id"),
                          row.column_index("role"),       row.column_index("seq"),
                          row.column_index("content"),    row.column_index("created_at"),
                          row.column_index("attachments_json"), row.column_index("parts_json"),
                          row.column_index("error")};
}

AiMessage map_ai_message_row(const db::Row& row, const AiMessageColumns& c) {
  return AiMessage{row.text(c.id),
                   row.text(c.conversation_id),
                   row.text(c.role),
                   row.integer(c.seq),
                   row.text(c.content),
                   row.text(c.created_at),
                   row.optional_text(c.attachments_json),
                   row.optional_text(c.parts_json),
                   row.optional_text(c.error)};
}

AiMessage map_ai_message_row(const db::Row& row) {
  // Looks up all nine names for each row; a loop should find the columns once and use the other
  // overload.
  return map_ai_message_row(row, AiMessageColumns::of(row.statement()));
}

std::vector<ConversationSummary> list_ai_conversations(sql::Connection& conn) {
  // The LEFT JOIN gives a conversation without messages one row with a NULL m.id, which
  // COUNT(m.id) counts as 0, and HAVING then drops it.
  sql::Statement st = db::prepare_statement(
      conn,
      "SELECT c.id, c.updated_at, COUNT(m.id) AS message_count, "
      "(SELECT p.content FROM ai_messages p WHERE p.conversation_id = c.id AND p.role = 'user' "
      "ORDER BY p.seq, p.created_at, p.id LIMIT 1) AS preview "
      "FROM ai_conversations c LEFT JOIN ai_messages m ON m.conversation_id = c.id "
      "GROUP BY c.id HAVING COUNT(m.id) > 0 ORDER BY c.updated_at DESC");
  return db::query_rows(st, {}, [](const db::Row& r) {
    return ConversationSummary{r.text(0), r.text(1), r.integer(2), r.optional_text(3)};
  });
}

std::vector<AiMessage> load_ai_conversation(sql::Connection& conn, std::string_view conversation_id) {
  sql::Statement st = db::prepare_statement(conn, kLoadConversationSql);
  return chat_messages_of(st, {conversation_id});
}

std::vector<AiMessage> load_all_ai_messages(sql::Connection& conn) {
  sql::Statement st = db::prepare_statement(conn, kLoadAllMessagesSql);
  return chat_messages_of(st, {});
}

void replace_ai_conversation(sql::Connection& conn, std::string_view conversation_id,
                             std::span<const AiMessage> messages) {
  sql::in_deferred_transaction(conn, [&] {
    // created_at is not in the update list, so a conversation saved again keeps its first one.
    db::execute_cached(conn,
                       "INSERT INTO ai_conversations (id, created_at, updated_at, cleared_at) "
                       "VALUES (?1, strftime('%Y-%m-%dT%H:%M:%fZ','now'), strftime('%Y-%m-%dT%H:%M:%fZ','now'), NULL) "
                       "ON CONFLICT(id) DO UPDATE SET updated_at = excluded.updated_at, cleared_at = NULL",
                       {conversation_id});
    // Runs before the upserts, so a failed message that is still in the list is inserted afresh
    // with its error.
    db::execute_cached(conn, "DELETE FROM ai_messages WHERE conversation_id = ?1 AND error IS NOT NULL",
                       {conversation_id});
    sql::CachedStatement upsert = db::prepare_cached_statement(
        conn,
        "INSERT INTO ai_messages (id, conversation_id, role, seq, content, created_at, attachments_json, parts_json, "
        "error) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9) ON CONFLICT(id) DO UPDATE SET role = excluded.role, "
        "seq = excluded.seq, content = excluded.content, created_at = excluded.created_at, "
        "attachments_json = excluded.attachments_json, parts_json = excluded.parts_json, error = excluded.error "
        "WHERE ai_messages.conversation_id = excluded.conversation_id");
    // With A at 0, B at 1 and a failed C at 2 stored, saving A, D deletes C, writes A at 0 and D
    // at 1, and leaves B at 1. An id listed twice ends as one row with its last position.
    std::int64_t position = 0;
    for (const AiMessage& m : messages) {
      // No row changed: the id is taken by a message of another conversation, which the guard of the
      // update keeps as it is.
      const int changed = db::execute(*upsert, {m.id, conversation_id, m.role, position, m.content, m.created_at,
                                                m.attachments_json, m.parts_json, m.error});
      if (changed == 0) throw CommandError::memory_invalid_input("Message belongs to another conversation");
      ++position;
    }
  });
}

void clear_ai_conversation(sql::Connection& conn, std::string_view conversation_id) {
  // The conversation row survives without messages, so the list no longer shows it, and the next
  // save sets its cleared_at back to NULL.
  sql::in_immediate_transaction(conn, [&] {
    db::execute_cached(conn, "DELETE FROM ai_messages WHERE conversation_id = ?1", {conversation_id});
    db::execute_cached(conn,
                       "UPDATE ai_conversations SET cleared_at = strftime('%Y-%m-%dT%H:%M:%fZ','now'), "
                       "updated_at = strftime('%Y-%m-%dT%H:%M:%fZ','now') WHERE id = ?1",
                       {conversation_id});
  });
}

}  // namespace qm::assistant
