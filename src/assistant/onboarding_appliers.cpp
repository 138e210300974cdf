/*
 * Maps one event type to a plain function in a compile-time table, which callers see only as a
 * read-only span over static storage.
 */
#include "assistant/onboarding_appliers.h"

#include <array>

#include "assistant/onboarding.h"
#include "events/projector_payload.h"

namespace qm::assistant {

namespace {

bool apply_profile_onboarded(const events::ProjectedEvent& e) { return record_onboarding_receipt(e.conn, e.event); }

constexpr std::array kOnboardingAppliers{
    events::ApplierEntry{"profile.onboarded", &apply_profile_onboarded},
};

}  // namespace

std::span<const events::ApplierEntry> onboarding_appliers() { return kOnboardingAppliers; }

}  // namespace qm::assistant
