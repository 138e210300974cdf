// The projection wiring: which domain applies which event type, and the replays the schema migrations
// run. install_projection_appliers fills the projector's applier table from the domains' lists, installs
// the annotation source check of local events and the checkpoint store's services for the catch-up; it
// runs once per process, before the database is opened (start-up; the test and benchmark programs call it
// before their first event). fill_migration_replays puts the three migration replays into the seams of
// the migration runner. Both on the main thread.
#pragma once

#include "db/schema.h"

namespace qm::app {

// Idempotent; later calls do nothing.
void install_projection_appliers();

// Sets the three replay hooks of the migration runner.
void fill_migration_replays(db::MigrationSeams& seams);

}  // namespace qm::app