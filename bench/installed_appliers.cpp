// The benchmarks apply events through the same applier table as the application, installed before any
// benchmark runs, as start-up does before it opens the database.
#include "app/projection_wiring.h"

namespace {
const bool kAppliersInstalled = (qm::app::install_projection_appliers(), true);
}  // namespace
