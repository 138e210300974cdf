// The external previews as the shell uses them: the command that opens a sealed resource in the system's
// application for its type (resource_open_associated, on the task runtime), the start-up sweep of
// previews left by an earlier run and the exit cleanup (both on the main thread, from the setup step and
// the run-event callback). `ResourceFiles` is released before `ExternalPreviews` is locked; the preview
// root is "resource-previews" in the application's local data directory.
//
// Each successful open starts one delayed cleanup: a detached thread that sleeps 3600 seconds of the
// application's clock and then runs one prune on the storage executor under the label
// "resource_preview_cleanup". Since previews live at most that long, no more than 16 such threads wait
// at any time.
#pragma once

#include "commands/command_fwd.h"

namespace qm::commands {

// "id": a sealed resource; "filename": the name of the copy. Answers null.
shell::Reply resource_open_associated(commands::CommandCall& call);

// The start-up preparation: the stale sweep. Throws CommandError ("internal" when the local data
// directory cannot be resolved, the sweep's file error otherwise); the caller logs it and goes on.
void init_external_previews(shell::App& app);

// The exit cleanup: no preview is opened any more and every preview is removed. Throws CommandError
// ("db/error" for a poisoned lock). Nothing when the previews are not managed.
void cleanup_external_previews(shell::App& app);

}  // namespace qm::commands
