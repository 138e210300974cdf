#include "context/page_scripts.h"

#include <cstddef>

// Defined in the source that the build generates from src/context/page_scripts/*.js.
namespace qm::context::page_script_data {
extern const std::string_view kScripts[];
extern const std::size_t kScriptCount;
}  // namespace qm::context::page_script_data

namespace qm::context {

PluginGlobalScripts plugin_global_scripts() noexcept {
  return {page_script_data::kScripts, page_script_data::kScriptCount};
}

}  // namespace qm::context
