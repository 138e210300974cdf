// The test program reaches the change feed commands through the dispatch table's seam, installed before
// any test runs, as start-up does.
#include "commands/capability_change_commands.h"

namespace {
const bool kChangeHandlersInstalled = (qm::commands::install_capability_change_commands(), true);
}  // namespace
