// Command wrappers of reading time: the pending sessions (`reading_session_accrue`,
// `reading_session_position`, `reading_sessions_pending`, `reading_session_flush`), the totals
// (`reading_time_load`, `reading_time_scope`), their import and genesis (`reading_time_import`,
// `reading_time_genesis`), the snapshot (`reading_time_snapshot`) and the close before a backup
// (`backup_close_reading_sessions`). Each decodes its arguments (a failure rejects the call before any
// storage work), runs one store function on the storage executor with `Db` locked for the whole call, and
// answers the encoded result. Called by the dispatch table on the task runtime.
#pragma once

#include "commands/command_fwd.h"

namespace qm::commands {

shell::Reply reading_session_accrue(commands::CommandCall& call);
shell::Reply reading_session_position(commands::CommandCall& call);
shell::Reply reading_sessions_pending(commands::CommandCall& call);
shell::Reply reading_session_flush(commands::CommandCall& call);
shell::Reply reading_time_load(commands::CommandCall& call);
shell::Reply reading_time_scope(commands::CommandCall& call);
shell::Reply reading_time_import(commands::CommandCall& call);
shell::Reply reading_time_genesis(commands::CommandCall& call);
shell::Reply reading_time_snapshot(commands::CommandCall& call);
shell::Reply backup_close_reading_sessions(commands::CommandCall& call);

}  // namespace qm::commands
