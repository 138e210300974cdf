// The test program opens databases with the same parts of the domains, and applies events through the
// same applier table, as the application: both installed before any test runs, as start-up does before
// it opens the database.
#include "app/database_wiring.h"
#include "app/projection_wiring.h"

namespace {
const bool kAppliersInstalled = (qm::app::install_database_parts(), qm::app::install_projection_appliers(), true);
}  // namespace
