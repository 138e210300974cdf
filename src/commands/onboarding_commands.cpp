/*
 * Passes one decoded event to accept_onboarding_submission inside with_db and encodes the receipt
 * only after that call has returned, so encoding needs no database connection.
 */
#include "commands/onboarding_commands.h"

#include "assistant/onboarding.h"
#include "commands/db_task.h"
#include "db/db.h"
#include "events/event_row.h"
#include "shell/ok_encoded.h"

namespace qm::commands {

shell::Reply onboarding_commit(commands::CommandCall& call) {
  const events::EventRow event = call.args().required<events::EventRow>("event");
  const assistant::OnboardingReceipt receipt =
      with_db(call, [&](sql::Connection& conn) { return assistant::accept_onboarding_submission(conn, event); });
  return shell::ok_encoded(receipt);
}

}  // namespace qm::commands
