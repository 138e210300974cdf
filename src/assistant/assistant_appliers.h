// The appliers of the assistant's own events: conversations and their messages, memories, and the
// preferences synced between devices. The wiring layer installs them into the projector at start-up.
// Constant data; any thread.
#pragma once

#include <span>

#include "events/projector.h"

namespace qm::assistant {

std::span<const events::ApplierEntry> assistant_appliers();

}  // namespace qm::assistant
