/*
 * Fills the table of hooks through which start-up registers blob sessions and restores or saves
 * the main window's placement.
 */
#include "shell/desktop_seams.h"

#include "blobs/blob_sessions.h"
#include "desktop/desktop_shell.h"
#include "shell/window_state.h"

namespace qm::shell {

DesktopSeams default_desktop_seams() {
  DesktopSeams seams;
  // Parts join here as they are built.
  seams.manage_blob_read_sessions = [](AppBuilder& builder) { builder.manage<blobs::BlobReadSessions>(); };
  // manage refuses a second registration of a type as fatal, so this hook may run only once per
  // builder before build().
  seams.manage_blob_write_sessions = [](AppBuilder& builder) { builder.manage<blobs::BlobWriteSessions>(); };
  seams.restore_window_bounds = [](App& app) { restore_window_bounds(app, kMainWindowLabel); };
  seams.exit.save_main_window_placement_on_exit = &save_main_window_placement_on_exit;
  desktop::fill_desktop_seams(seams);
  return seams;
}

}  // namespace qm::shell
