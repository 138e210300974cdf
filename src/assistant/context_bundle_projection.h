// The projection of "context.bundlePublished": one context_bundles row per bundle version (its content
// as compact JSON, the time and id of the event that first published it) and one context_bundle_items
// row per item, ranked from 0 in item order. A stored version is immutable; a later event of the same
// version changes nothing. The wiring layer installs the applier into the projector at start-up.
//
// Runs inside the projector's transaction on the caller's connection, under its `Db` lock.
#pragma once

#include <nlohmann/json_fwd.hpp>

#include <span>
#include <string_view>

#include "core/sqlite.h"
#include "events/projector.h"

namespace qm::assistant {

// Stores the bundle of `payload` (validated by build_context_bundle: its refusal is answered and nothing
// is written); 1 when stored, 0 when that version was already stored.
int project_context_bundle(sql::Connection& conn, const nlohmann::json& payload, std::string_view created_at,
                           std::string_view event_id);

std::span<const events::ApplierEntry> context_bundle_appliers();

}  // namespace qm::assistant
