/*
 * Connects the chat history commands to the assistant's store functions. Each wrapper decodes what
 * it needs, makes a single store call through with_db, and encodes the answer after that call has
 * returned, so `Db` is not held during encoding. The wrappers share no state of their own.
 */
#include "commands/ai_chat_commands.h"

#include <string>
#include <vector>

#include "assistant/ai_chat.h"
#include "commands/db_task.h"
#include "db/db.h"
#include "shell/ok_encoded.h"

namespace qm::commands {

shell::Reply ai_chat_list(commands::CommandCall& call) {
  const std::vector<assistant::ConversationSummary> list =
      with_db(call, [](sql::Connection& conn) { return assistant::list_ai_conversations(conn); });
  return shell::ok_encoded(list);
}

shell::Reply ai_chat_load(commands::CommandCall& call) {
  const std::string conversation_id = call.args().required<std::string>("conversationId");
  // The body may capture the id by reference because with_db returns the finished result while
  // this frame is still alive.
  const std::vector<assistant::AiMessage> messages = with_db(
      call, [&](sql::Connection& conn) { return assistant::load_ai_conversation(conn, conversation_id); });
  return shell::ok_encoded(messages);
}

shell::Reply ai_chat_load_all(commands::CommandCall& call) {
  const std::vector<assistant::AiMessage> messages =
      with_db(call, [](sql::Connection& conn) { return assistant::load_all_ai_messages(conn); });
  return shell::ok_encoded(messages);
}

shell::Reply ai_chat_replace(commands::CommandCall& call) {
  const json::CommandArgs args = call.args();
  const std::string conversation_id = args.required<std::string>("conversationId");
  // The whole list is decoded up front, so one malformed message rejects the call before the
  // stored conversation is touched.
  const std::vector<assistant::AiMessage> messages = args.required<std::vector<assistant::AiMessage>>("messages");
  with_db(call, [&](sql::Connection& conn) { assistant::replace_ai_conversation(conn, conversation_id, messages); });
  return shell::ok_null();
}

shell::Reply ai_chat_clear(commands::CommandCall& call) {
  const std::string conversation_id = call.args().required<std::string>("conversationId");
  with_db(call, [&](sql::Connection& conn) { assistant::clear_ai_conversation(conn, conversation_id); });
  return shell::ok_null();
}

}  // namespace qm::commands
