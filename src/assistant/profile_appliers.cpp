/*
 * Pairs one event type with its projecting function and its admission check in a constant table,
 * handed out as a span.
 */
#include "assistant/profile_appliers.h"

#include <array>

#include "assistant/user_profile_projection.h"

namespace qm::assistant {

namespace {
constexpr std::array kProfileAppliers{
    events::ApplierEntry{"profile.updated", &assistant::project_user_profile, &assistant::refuse_profile_payload},
};
}  // namespace

std::span<const events::ApplierEntry> profile_appliers() { return kProfileAppliers; }

}  // namespace qm::assistant
