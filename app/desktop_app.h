// start_desktop_app: the whole road from process start to the running event loop — the panic logger, the
// start-up paths, then the application builder in its fixed order (framework plugins with logging,
// the two custom URI schemes, the managed state, the setup step, the window-event listener, the invoke
// handler), the application context, and the event loop with the run-event callback. Runs on the main
// thread, once; returns the exit code when the loop ends. A stop of start-up is a FatalError.
#pragma once

#include <filesystem>
#include <array>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "shell/app_builder.h"
#include "app/desktop_seams.h"
#include "shell/opener.h"
#include "shell/plugins/image_resource.h"

namespace qm::app {

// The framework plugins in their registration order (start at login comes later, from setup).
inline constexpr std::array<std::string_view, 11> kFrameworkPluginOrder = {
    "single-instance", "log", "decorum", "updater", "process", "dialog",
    "deep-link", "fs", "opener", "clipboard-manager", "http"};

struct DesktopStart {
  std::vector<std::string> args;              // the process arguments after the program path
  std::optional<std::filesystem::path> cwd;   // the current directory, when it can be read
  shell::Host* host = nullptr;                       // outlives the call
  // Builds the application context (on its own thread) and gives what the shell takes from it.
  std::function<shell::ShellConfig()> build_context;
  shell::InvokeHandler invoke_handler;               // dispatch_ipc_command
  std::function<void(shell::AppBuilder&)> manage_android_update_state;
  DesktopSeams seams;
  std::shared_ptr<shell::Opener> opener;             // the opener commands and the previews; empty: xdg-open
  std::function<void()> relaunch;             // empty: restart_process
  std::unique_ptr<shell::Clock> clock;               // empty: the system clock
  shell::PathResolver::EnvLookup env;                // empty: the process environment
};

// The reader of the page's encoded images (icons, the clipboard, the image plugin): the covers' decoders.
shell::ImageDecoder covers_image_decoder();

// Fills the builder in the fixed order, for start_desktop_app and for tests.
void assemble_desktop_builder(shell::AppBuilder& builder, DesktopStart& start, std::vector<std::string> startup_paths);

int start_desktop_app(DesktopStart start);

// The scheme handlers: both answer from a blocking-pool task (the file reads never block the thread that
// delivers requests).
void serve_plugin_protocol(shell::App& app, const shell::SchemeContext& ctx, shell::SchemeRequest request, shell::SchemeResponder respond,
                           const DesktopSeams& seams);
void serve_blob_protocol(shell::App& app, const shell::SchemeContext& ctx, shell::SchemeRequest request, shell::SchemeResponder respond,
                         const DesktopSeams& seams);

// The answer of a scheme whose part is not in this build: 501 with a text naming the scheme.
shell::SchemeResponse scheme_unavailable(std::string_view scheme);

}  // namespace qm::app