// Command wrappers of the remote-event and projection commands: `stage_remote_events`,
// `apply_remote_events`, `finalize_staged_events`, `rebuild_projections` and `verify_projections`. Each
// decodes its arguments (a failure rejects the call before any storage work), runs one body on the
// blocking pool and answers the encoded result; a failed pool task answers "internal" with the command
// name and " task failed: ". Called by the dispatch table on the task runtime.
#pragma once

#include <string_view>

#include "commands/command_fwd.h"

namespace qm::db {
class Db;
class DataDir;
}  // namespace qm::db
namespace qm::commands {

shell::Reply stage_remote_events(commands::CommandCall& call);
shell::Reply apply_remote_events(commands::CommandCall& call);
shell::Reply finalize_staged_events(commands::CommandCall& call);
shell::Reply rebuild_projections(commands::CommandCall& call);
shell::Reply verify_projections(commands::CommandCall& call);

// The log target of the start-up recovery.
inline constexpr std::string_view kStartupRecoveryTarget = "quire_mark_desktop_lib";

// The first step of the start-up recovery, on the blocking pool: finish_staged_events once under the
// `Db` lock. A report is logged at info level ("recovered staged sync events: replayed N event(s)"), a
// failure (a poisoned lock included) at error level; nothing is logged when there was nothing to
// finish. Never throws a CommandError.
void recover_staged_events(db::Db& db, const db::DataDir& data_dir);

}  // namespace qm::commands
