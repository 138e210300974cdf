// Command wrappers of the durable job commands: `durable_job_create`, `durable_job_get`,
// `durable_job_list`, `durable_job_checkpoint` and `durable_agent_job_owners`. Each decodes its
// arguments (a missing or ill-typed one rejects the call before anything runs; the page bounds of the
// list are checked before its body), runs one body of the job store on the blocking pool through the
// storage executor with the `Db` lock held, and answers the encoded result. Called by the dispatch table
// on the task runtime.
#pragma once

#include "commands/command_fwd.h"

namespace qm::commands {

shell::Reply durable_job_create(commands::CommandCall& call);
shell::Reply durable_job_get(commands::CommandCall& call);
shell::Reply durable_job_list(commands::CommandCall& call);
shell::Reply durable_job_checkpoint(commands::CommandCall& call);
shell::Reply durable_agent_job_owners(commands::CommandCall& call);

}  // namespace qm::commands
