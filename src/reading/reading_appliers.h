// The appliers of reading and annotation events: reading progress, reading time and sessions, notes,
// highlights and asks. The wiring layer installs them into the projector at start-up.
// Constant data; any thread.
#pragma once

#include <span>

#include "events/projector.h"

namespace qm::reading {

std::span<const events::ApplierEntry> reading_appliers();

}  // namespace qm::reading
