/*
 * Recognises a shipped plugin by its manifest file; a missing folder or failed file check answers
 * false without throwing.
 */
#include "plugins/shipped_plugins_root.h"

#include <string>
#include <system_error>

#include "plugins/plugin_ids.h"

namespace qm::plugins {

bool is_shipped_plugin(const std::filesystem::path& root, std::string_view id) {
  std::error_code ec;
  return std::filesystem::is_regular_file(root / std::string(id) / kManifestFileName, ec);
}

}  // namespace qm::plugins
