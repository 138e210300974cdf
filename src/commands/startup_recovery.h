// The background recovery of every start, on the blocking pool while the window and the commands are
// already live: the blob store's settled mark is made durably gone, the staged sync events are finished,
// then the pending book removals are released, then the imports that earlier runs left open are cleaned
// up, then (only after a run that did not end settled, blobs::LastBlobRun) the files of deleted blob rows,
// what interrupted plugin asset writes left and the blob staging files that earlier runs left are
// removed, and the plugin staging folders and restore program candidates. Every step runs whatever the previous one did; each failure becomes one log
// line (target quire_mark_desktop_lib) and the work is tried again at the next start. Only the staged
// events hold `Db` for their whole work; the book removals and the import clean-up lock it per page and
// per row, the deleted blob files per page of rows and once to remove them, and the plugin asset
// recovery once, so commands interleave with them; the sweeps of leftover files and folders never take
// it.
#pragma once

#include "shell/app.h"

namespace qm::commands {

// Takes `Db`, `DataDir` and `ImportSession`; does nothing when the database was never managed. Never
// throws a CommandError.
void startup_recovery_blocking(shell::App& app);

}  // namespace qm::commands
