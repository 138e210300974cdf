// The context source clock: the single-row counter context_bundle_source_clock and the AFTER INSERT,
// UPDATE and DELETE triggers on every table a context bundle reads from, which advance it inside the
// writer's own transaction. This header holds the two schema steps that create them (post-steps of
// migrations 36 and 37, which reach them through db::DomainSql); reading and checking the revision
// belong to the context bundle store.
//
// Both run on the connection of the migration runner, inside the migration's transaction, and throw the
// CommandError of map_db_error for the first statement that fails.
#pragma once

#include <span>
#include <string_view>

namespace qm::sql {
class Connection;
}

namespace qm::assistant {

// The source tables of migration 36, in the order their triggers are created.
std::span<const std::string_view> context_source_tables();

// Post-step of migration 36: the clock table (empty) and, for each source table in order, the triggers
// context_source_<table>_INSERT, _UPDATE and _DELETE.
void create_context_bundle_source_clock(sql::Connection& conn);

// Post-step of migration 37: the three triggers context_source_blob_objects_<operation>.
void create_context_source_triggers(sql::Connection& conn);

}  // namespace qm::assistant