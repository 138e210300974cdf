// The start-up step of the desktop preferences: read the stored general settings once, after the
// database is open and before `Db` is managed state, check them, and bring the file associations into
// line with the fileAssociations preference. Start at login is not touched here: its registration
// changes only when the general settings are written.
//
// Runs on the setup thread with the open connection it is given (no lock exists yet).
#pragma once

#include <functional>

#include "core/sqlite.h"

namespace qm::desktop {

// The start-up file-association synchronisation of the desktop shell (sync_file_associations_at_startup
// with the application handle), called with the fileAssociations preference; throws CommandError.
using FileAssociationStartupSync = std::function<void(bool file_associations)>;

// Reads "quire-mark-general-settings" (no row: the defaults), validates it with parse_general_settings
// and calls `sync_file_associations` once. Every failure (database, validation, synchronisation) is
// thrown as its CommandError; the setup sequence logs "desktop preferences initialization failed: {}"
// and stops start-up. `sync_file_associations` must be set.
void load_desktop_preferences_at_startup(sql::Connection& conn,
                                         const FileAssociationStartupSync& sync_file_associations);

}  // namespace qm::desktop