// PluginGlobalScripts: the page scripts the shell adds to every page of its webviews when the page API
// is on: first the core page API (which creates the page-global object named in shell_names.h), then
// one script per shell plugin that has a page API. Constant texts; any thread.
#pragma once

#include <span>
#include <string_view>

namespace qm::context {

using PluginGlobalScripts = std::span<const std::string_view>;

// The scripts in the order the shell adds them: the core page API (window.__TRELLIS__ with its frozen
// namespaces), then autostart, clipboard-manager, deep-link, dialog, fs, http, log, opener, process and
// updater. Each is ASCII text ending in a line feed, embedded at build time from
// src/context/page_scripts/*.js.
PluginGlobalScripts plugin_global_scripts() noexcept;

}  // namespace qm::context
