// The projections of the entity registry: "entity.resolved" upserts an entity and adds its names as
// aliases (never removing one), "entity.merged" redirects the absorbed class to the keeper's root. The
// events come from local decisions, consolidation, other devices and replays, so the projections check
// only what they need to write rows; the limits of a local decision live in entity_mutations.h. Every
// written time comes from the event, so a replay of the same events writes the same rows.
//
// Appliers: called by the projector inside the transaction that appends or replays the event, under the
// `Db` lock its caller holds; they take no lock and open no transaction. A validation failure
// ("memory/invalid-input") happens before the first write.
#pragma once

#include <nlohmann/json_fwd.hpp>

#include <span>
#include <string>
#include <string_view>

#include "core/sqlite.h"
#include "events/projector.h"

namespace qm::assistant {

// "entity.resolved": the entity row (created_at kept from the first resolution) and one alias per
// distinct name of canonicalName and aliases. Always true on success.
bool project_entity(sql::Connection& conn, const nlohmann::json& payload, std::string_view time_text,
                    std::string_view event_id);

// "entity.merged": the class of mergedId's root now points at keepId's root, every redirect row of the
// absorbed class re-pointed, so the redirects stay flat. false, writing nothing, when both ids already
// share a root.
bool project_entity_redirect(sql::Connection& conn, const nlohmann::json& payload, std::string_view time_text,
                             std::string_view event_id);

// The keep id of the id's redirect, else the id itself: its root, since the redirects are flat.
std::string resolve_redirect_keeper(sql::Connection& conn, std::string_view id);

// The projector's rows for the two entity event types.
std::span<const events::ApplierEntry> entity_appliers();

}  // namespace qm::assistant
