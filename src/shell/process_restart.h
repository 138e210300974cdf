// Starting the program again in place of the running process: the executable the kernel runs
// (/proc/self/exe) is executed anew with the process's own arguments (/proc/self/cmdline), keeping the
// process id, the environment and the standard streams; no shell is involved. The new run begins with no
// signal blocked and SIGPIPE at its default action (process_signals.h), as its first start did. Called
// once, on the main thread, after the application has exited (App::restart).
#pragma once

#include <string>
#include <vector>

namespace qm::shell {

// The process's own argument list, program path first, as the kernel holds it.
std::vector<std::string> own_process_arguments();

// Returns only when the program cannot be executed again; the failure is logged.
void restart_process();

}  // namespace qm::shell
