#include "context/page_scripts.h"

namespace qm::context {

// Seam for the page scripts: the core page API and the ten plugin scripts go here, in their order.
PluginGlobalScripts plugin_global_scripts() noexcept { return {}; }

}  // namespace qm::context
