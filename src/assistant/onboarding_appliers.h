// The applier of the onboarding event: "profile.onboarded" to record_onboarding_receipt, with the event
// as stored (its payload without the book id redirection). The wiring layer installs it into the
// projector at start-up, beside the profile's appliers. Constant data; any thread.
#pragma once

#include <span>

#include "events/projector.h"

namespace qm::assistant {

std::span<const events::ApplierEntry> onboarding_appliers();

}  // namespace qm::assistant
