// The appliers of the user profile's events: "profile.updated" into the row `local` of user_profile.
// The wiring layer installs them into the projector at start-up, beside the assistant's other appliers.
// Constant data; any thread.
#pragma once

#include <span>

#include "events/projector.h"

namespace qm::assistant {

std::span<const events::ApplierEntry> profile_appliers();

}  // namespace qm::assistant
