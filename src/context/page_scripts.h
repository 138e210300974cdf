// PluginGlobalScripts: the page scripts the shell adds to every page of its webviews when the page API
// is on: first the core page API (which creates the page-global object named in shell_names.h), then
// one script per shell plugin that has a page API. Constant texts; any thread.
#pragma once

#include <span>
#include <string_view>

namespace qm::context {

using PluginGlobalScripts = std::span<const std::string_view>;

// The scripts in the order the shell adds them. Until the page scripts are written this is an empty
// list: a page then gets no page API, and nothing else changes.
PluginGlobalScripts plugin_global_scripts() noexcept;

}  // namespace qm::context
