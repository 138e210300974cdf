// The appliers of the library's events: books imported, opened, starred, finished, edited, given a
// cover, classified, digested, put into and taken out of a collection, removed, merged; collections
// created, renamed, removed. The wiring layer installs them into the projector at start-up.
// Constant data; any thread.
#pragma once

#include <span>

#include "events/projector.h"

namespace qm::library {

std::span<const events::ApplierEntry> library_appliers();

}  // namespace qm::library
