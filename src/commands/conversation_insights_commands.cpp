/*
 * Hands one JSON value, unexamined, to the conversation insights store and answers the record it
 * returns, encoded once `Db` has been released.
 */
#include "commands/conversation_insights_commands.h"

#include <nlohmann/json.hpp>

#include "assistant/conversation_insights.h"
#include "commands/db_task.h"
#include "db/db.h"
#include "shell/ok_encoded.h"

namespace qm::commands {

shell::Reply conversation_insights_snapshot(commands::CommandCall& call) {
  const auto target = call.args().required<nlohmann::json>("target");
  const assistant::ConversationInsights insights = with_db(
      call, [&](sql::Connection& conn) { return assistant::snapshot_conversation_insights(conn, target); });
  return shell::ok_encoded(insights);
}

}  // namespace qm::commands
