/*
 * Reads and writes the user profile through the assistant store. A caller inspects first and sends
 * the revision it read back as expectedRevision with a commit or restore; both share one helper
 * and differ only in the operation they pass.
 */
#include "commands/profile_commands.h"

#include <string>

#include "assistant/user_profile.h"
#include "commands/db_task.h"
#include "core/command_error.h"
#include "db/db.h"
#include "events/event_row.h"
#include "shell/ok_encoded.h"

namespace qm::commands {

namespace {

// The operation is fixed by the command and is not read from the arguments, so a caller cannot
// obtain a restore through profile_commit. A restore whose event has any origin but "user" throws
// before the store is called and writes nothing; a commit with the same event goes on to the
// store.
shell::Reply profile_write(commands::CommandCall& call, assistant::ProfileOperation operation) {
  const json::CommandArgs args = call.args();
  const events::EventRow event = args.required<events::EventRow>("event");
  const std::string expected_revision = args.required<std::string>("expectedRevision");
  const assistant::ProfileWriteResult result = with_db(call, [&](sql::Connection& conn) {
    // A restore puts back what the reader had: only the reader's own events may skip the length limit.
    if (operation == assistant::ProfileOperation::restore && event.origin != "user")
      throw CommandError::memory_invalid_input("Invalid profile operation");
    return assistant::commit_profile_operation(conn, event, expected_revision, operation);
  });
  return shell::ok_encoded(result);
}

}  // namespace

shell::Reply profile_inspect(commands::CommandCall& call) {
  const assistant::ProfileSnapshot snapshot =
      with_db(call, [](sql::Connection& conn) { return assistant::inspect_profile_tx(conn); });
  return shell::ok_encoded(snapshot);
}

shell::Reply profile_commit(commands::CommandCall& call) {
  return profile_write(call, assistant::ProfileOperation::commit);
}

shell::Reply profile_restore(commands::CommandCall& call) {
  return profile_write(call, assistant::ProfileOperation::restore);
}

// Takes no expected revision, so the caller need not inspect the profile first.
shell::Reply profile_initialize(commands::CommandCall& call) {
  const events::EventRow event = call.args().required<events::EventRow>("event");
  const assistant::ProfileInitializeResult result =
      with_db(call, [&](sql::Connection& conn) { return assistant::initialize_profile(conn, event); });
  return shell::ok_encoded(result);
}

}  // namespace qm::commands
