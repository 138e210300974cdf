// The projector's appliers of the restore facts ("backup.restored" and "backup.restoreChunk"), listed here
// and installed by the composition root before the database opens. They run where the projector runs:
// inside its caller's transaction, on the thread holding the connection.
#pragma once

#include <span>

#include "events/projector.h"

namespace qm::restore {

std::span<const events::ApplierEntry> restore_appliers();

}  // namespace qm::restore
