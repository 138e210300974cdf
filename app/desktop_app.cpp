#include "app/desktop_app.h"

#include <fmt/format.h>

#include "core/log.h"
#include "app/desktop_setup.h"
#include "desktop/desktop_update.h"
#include "app/exit_steps.h"
#include "shell/exit_coordination.h"
#include "shell/log_setup.h"
#include "shell/panic_hook.h"
#include "covers/image_decoder.h"
#include "desktop/updater_plugin.h"
#include "shell/plugins/clipboard_plugin.h"
#include "shell/plugins/deep_link_plugin.h"
#include "shell/plugins/dialog_plugin.h"
#include "shell/plugins/image_argument.h"
#include "shell/plugins/http_plugin.h"
#include "shell/plugins/log_plugin.h"
#include "shell/plugins/opener_plugin.h"
#include "shell/plugins/process_plugin.h"
#include "shell/process_restart.h"
#include "core/launch_arguments.h"
#include "core/system_error_text.h"

namespace qm::app {

shell::SchemeResponse scheme_unavailable(std::string_view scheme) {
  const std::string text = fmt::format("{} is not available in this build", scheme);
  return shell::SchemeResponse{501, {{"Content-Type", "text/plain; charset=utf-8"}}, shell::Bytes(text.begin(), text.end())};
}

void serve_plugin_protocol(shell::App& app, const shell::SchemeContext& ctx, shell::SchemeRequest request, shell::SchemeResponder respond,
                           const DesktopSeams& seams) {
  if (!seams.respond_plugin_protocol) {
    respond(scheme_unavailable("qmplugin"));
    return;
  }
  // The file reads (and a run's first request, which waits for the shipped extraction) stay off the
  // thread that delivers requests: the closure owns what it needs, and nothing waits for it.
  auto shared_respond = std::make_shared<shell::SchemeResponder>(std::move(respond));
  BlockingPool::Job job;
  job.run = [handle = app.handle(), ctx, request = std::move(request), shared_respond,
             serve = seams.respond_plugin_protocol](std::uint64_t) {
    try {
      (*shared_respond)(serve(*handle, ctx, request));
    } catch (const std::exception& e) {
      log::error("quire_mark_desktop_lib", "plugin file request failed: {}", exception_text(e));
      (*shared_respond)(shell::SchemeResponse{404, {{"access-control-allow-origin", "*"}}, {}});
    }
  };
  job.cancelled = [shared_respond](std::uint64_t) { (*shared_respond)(shell::SchemeResponse{503, {}, {}}); };
  app.blocking_pool().submit(std::move(job));
}

void serve_blob_protocol(shell::App& app, const shell::SchemeContext&, shell::SchemeRequest request, shell::SchemeResponder respond,
                         const DesktopSeams& seams) {
  // The closure owns a handle of the application, the request and the responder; nothing waits for it.
  auto shared_respond = std::make_shared<shell::SchemeResponder>(std::move(respond));
  BlockingPool::Job job;
  job.run = [handle = app.handle(), request = std::move(request), shared_respond,
             serve = seams.serve_cover_scheme_request](std::uint64_t) {
    if (!serve) {
      (*shared_respond)(scheme_unavailable("qmblob"));
      return;
    }
    try {
      (*shared_respond)(serve(*handle, request));
    } catch (const std::exception& e) {
      log::error("quire_mark_desktop_lib", "cover request failed: {}", exception_text(e));
      (*shared_respond)(shell::SchemeResponse{500, {}, {}});
    }
  };
  job.cancelled = [shared_respond](std::uint64_t) { (*shared_respond)(shell::SchemeResponse{503, {}, {}}); };
  app.blocking_pool().submit(std::move(job));
}

shell::ImageDecoder covers_image_decoder() {
  return [](std::span<const std::uint8_t> bytes) -> std::shared_ptr<shell::ImageResource> {
    auto image = covers::decode_image(bytes);
    if (!image) return nullptr;
    return std::make_shared<shell::ImageResource>(std::move(image->pixels), image->width, image->height);
  };
}

void assemble_desktop_builder(shell::AppBuilder& builder, DesktopStart& start, std::vector<std::string> startup_paths) {
  // The seams are shared by the callbacks that outlive this function.
  auto seams = std::make_shared<DesktopSeams>(std::move(start.seams));
  shell::Host& host = *start.host;
  // One opener for the page's opener commands and the external previews.
  const std::shared_ptr<shell::Opener> opener = start.opener ? start.opener : shell::xdg_opener();

  // Framework plugins, in their order. Single instance, logging and deep links do work of their own when
  // the application is created; logging, the updater, process, dialogs, deep links, the opener, the
  // clipboard and the HTTP client answer the page's commands; the file system is registered by name so that
  // its place is fixed (no page may call it).
  for (std::string_view name : kFrameworkPluginOrder) {
    shell::FrameworkPlugin plugin{std::string(name), {}};
    if (name == "single-instance") {
      plugin.initialize = [seams](shell::App& app) {
        if (seams->start_single_instance) seams->start_single_instance(app);
      };
    }
    if (name == "log") {
      plugin.initialize = [&host](shell::App& app) {
        std::filesystem::path dir;
        try {
          dir = app.paths().app_log_dir();
        } catch (const shell::PathError& e) {
          shell::fatal(fmt::format("error while building Quiremark desktop application: {}", e.what()));
        }
        shell::install_logging(dir, host.log_echo());
        shell::install_page_log_forwarding(app);
      };
      plugin.commands = shell::log_plugin_commands();
    }
    // The snap-layout overlay belongs to another desktop; here the page's request changes nothing.
    if (name == "decorum") {
      plugin.commands.push_back(shell::inline_plugin_command("show_snap_overlay", [](shell::App&, const shell::InvokeRequest&) -> shell::Reply {
        return shell::ok_null();
      }));
    }
    if (name == desktop::kUpdaterPluginName) {
      plugin.commands = desktop::updater_plugin_commands([] { return desktop::embedded_updater_settings(); });
    }
    if (name == "process") plugin.commands = shell::process_plugin_commands();
    if (name == shell::kDialogPluginName) plugin.commands = shell::dialog_plugin_commands();
    if (name == shell::kClipboardPluginName) plugin.commands = shell::clipboard_plugin_commands();
    if (name == "deep-link") plugin = shell::deep_link_plugin(start.args);
    if (name == shell::kOpenerPluginName) plugin.commands = shell::opener_plugin_commands(opener);
    if (name == shell::kHttpPluginName) plugin.commands = shell::http_plugin_commands();
    builder.plugin(std::move(plugin));
  }

  shell::install_image_decoder(covers_image_decoder());

  builder.register_uri_scheme_protocol(
      "qmplugin", [seams](shell::App& app, const shell::SchemeContext& ctx, shell::SchemeRequest request, shell::SchemeResponder respond) {
        serve_plugin_protocol(app, ctx, std::move(request), std::move(respond), *seams);
      });
  builder.register_uri_scheme_protocol(
      "qmblob", [seams](shell::App& app, const shell::SchemeContext& ctx, shell::SchemeRequest request, shell::SchemeResponder respond) {
        serve_blob_protocol(app, ctx, std::move(request), std::move(respond), *seams);
      });

  // Managed state, in its order.
  if (start.manage_android_update_state) start.manage_android_update_state(builder);
  builder.manage<desktop::DesktopUpdateState>();
  builder.manage<shell::ExitCoordination>();
  if (seams->manage_local_api) seams->manage_local_api(builder);
  if (seams->manage_external_open_queue) seams->manage_external_open_queue(builder, std::move(startup_paths));
  if (seams->manage_blob_read_sessions) seams->manage_blob_read_sessions(builder);
  if (seams->manage_blob_write_sessions) seams->manage_blob_write_sessions(builder);
  if (seams->manage_resource_files) seams->manage_resource_files(builder);
  if (seams->manage_directory_grants) seams->manage_directory_grants(builder);
  if (seams->manage_external_previews) seams->manage_external_previews(builder, opener);

  builder.setup([seams](shell::App& app) { setup_desktop_app(app, *seams); });
  builder.on_window_event([seams](shell::App& app, std::string_view label, const shell::WindowEvent& event) {
    cancel_backup_task_of_destroyed_window(app, label, event, seams->exit);
  });
  builder.invoke_handler(std::move(start.invoke_handler));
  builder.on_run_event([seams](shell::App& app, shell::RunEvent& event) {
    // Every exit request goes ahead (the coordination only holds it for a while): from the first one on,
    // a later launch is no longer taken here but waits for the instance that follows.
    if (seams->stop_taking_second_launches) seams->stop_taking_second_launches();
    handle_run_event(app, event, seams->exit);
  });
  builder.relaunch([seams, relaunch = start.relaunch ? std::move(start.relaunch)
                                                     : std::function<void()>(&shell::restart_process)] {
    if (seams->relaunch_holding_single_instance) {
      seams->relaunch_holding_single_instance(relaunch);
    } else {
      relaunch();
    }
  });
  if (start.clock) builder.clock(std::move(start.clock));
  if (start.env) builder.env(std::move(start.env));
}

int start_desktop_app(DesktopStart start) {
  shell::install_panic_logger();
  std::vector<std::string> startup_paths = book_paths_from_launch_arguments(start.args, start.cwd);

  shell::AppBuilder builder;
  assemble_desktop_builder(builder, start, std::move(startup_paths));

  if (!start.build_context) shell::fatal("error while building Quiremark desktop application: no application context");
  shell::ShellConfig config = start.build_context();

  std::shared_ptr<shell::App> app = builder.build(std::move(config), *start.host);
  log::info("quire_mark_desktop_lib", "Quiremark {} starting", QM_VERSION);
  return app->run();
}

}  // namespace qm::app