// Starting the program again in place of the running process: the program's own file (the target of
// /proc/self/exe, so that the process keeps the program's name for ps and pgrep; the link itself when
// that file is gone, replaced by an update) is executed anew with the process's own arguments
// (/proc/self/cmdline, the first of them unchanged), keeping the
// process id, the environment and the standard streams; no shell is involved. The new run begins with
// SIGPIPE at its default action and the exit signals blocked, as main blocks them first thing: one that
// comes during the exec is the new run's exit request, and one that this run took drops the restart
// (process_signals.h). Called once, on the main thread, after the application has exited (App::restart).
#pragma once

#include <string>
#include <vector>

namespace qm::shell {

// The process's own argument list, program path first, as the kernel holds it.
std::vector<std::string> own_process_arguments();

// The file the process runs: the target of /proc/self/exe, or "/proc/self/exe" itself when it reads
// "… (deleted)" or cannot be read.
std::string own_program_file();

// Returns only when the program is not executed again: an exit signal came, or the exec failed; each is
// logged.
void restart_process();

}  // namespace qm::shell
