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

namespace qm::shell {

SchemeResponse scheme_unavailable(std::string_view scheme) {
  const std::string text = fmt::format("{} is not available in this build", scheme);
  return SchemeResponse{501, {{"Content-Type", "text/plain; charset=utf-8"}}, Bytes(text.begin(), text.end())};
}

void serve_plugin_protocol(App& app, const SchemeContext& ctx, SchemeRequest request, SchemeResponder respond,
                           const DesktopSeams& seams) {
  if (!seams.respond_plugin_protocol) {
    respond(scheme_unavailable("qmplugin"));
    return;
  }
  // The file reads (and a run's first request, which waits for the shipped extraction) stay off the
  // thread that delivers requests: the closure owns what it needs, and nothing waits for it.
  auto shared_respond = std::make_shared<SchemeResponder>(std::move(respond));
  BlockingPool::Job job;
  job.run = [handle = app.handle(), ctx, request = std::move(request), shared_respond,
             serve = seams.respond_plugin_protocol](std::uint64_t) {
    try {
      (*shared_respond)(serve(*handle, ctx, request));
    } catch (const std::exception& e) {
      log::error("quire_mark_desktop_lib", "plugin file request failed: {}", e.what());
      (*shared_respond)(SchemeResponse{404, {{"access-control-allow-origin", "*"}}, {}});
    }
  };
  job.cancelled = [shared_respond](std::uint64_t) { (*shared_respond)(SchemeResponse{503, {}, {}}); };
  app.blocking_pool().submit(std::move(job));
}

void serve_blob_protocol(App& app, const SchemeContext&, SchemeRequest request, SchemeResponder respond,
                         const DesktopSeams& seams) {
  // The closure owns a handle of the application, the request and the responder; nothing waits for it.
  auto shared_respond = std::make_shared<SchemeResponder>(std::move(respond));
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
      log::error("quire_mark_desktop_lib", "cover request failed: {}", e.what());
      (*shared_respond)(SchemeResponse{500, {}, {}});
    }
  };
  job.cancelled = [shared_respond](std::uint64_t) { (*shared_respond)(SchemeResponse{503, {}, {}}); };
  app.blocking_pool().submit(std::move(job));
}

ImageDecoder covers_image_decoder() {
  return [](std::span<const std::uint8_t> bytes) -> std::shared_ptr<ImageResource> {
    auto image = covers::decode_image(bytes);
    if (!image) return nullptr;
    return std::make_shared<ImageResource>(std::move(image->pixels), image->width, image->height);
  };
}

void assemble_desktop_builder(AppBuilder& builder, DesktopStart& start, std::vector<std::string> startup_paths) {
  // The seams are shared by the callbacks that outlive this function.
  auto seams = std::make_shared<DesktopSeams>(std::move(start.seams));
  Host& host = *start.host;
  // One opener for the page's opener commands and the external previews.
  const std::shared_ptr<Opener> opener = start.opener ? start.opener : xdg_opener();

  // Framework plugins, in their order. Single instance, logging and deep links do work of their own when
  // the application is created; logging, the updater, process, dialogs, deep links, the opener, the
  // clipboard and the HTTP client answer the page's commands; the file system is registered by name so that
  // its place is fixed (no page may call it).
  for (std::string_view name : kFrameworkPluginOrder) {
    FrameworkPlugin plugin{std::string(name), {}};
    if (name == "single-instance") {
      plugin.initialize = [seams](App& app) {
        if (seams->start_single_instance) seams->start_single_instance(app);
      };
    }
    if (name == "log") {
      plugin.initialize = [&host](App& app) {
        std::filesystem::path dir;
        try {
          dir = app.paths().app_log_dir();
        } catch (const PathError& e) {
          fatal(fmt::format("error while building Quiremark desktop application: {}", e.what()));
        }
        install_logging(dir, host.log_echo());
        install_page_log_forwarding(app);
      };
      plugin.commands = log_plugin_commands();
    }
    // The snap-layout overlay belongs to another desktop; here the page's request changes nothing.
    if (name == "decorum") {
      plugin.commands.push_back(inline_plugin_command("show_snap_overlay", [](App&, const InvokeRequest&) -> Reply {
        return ok_null();
      }));
    }
    if (name == desktop::kUpdaterPluginName) {
      plugin.commands = desktop::updater_plugin_commands([] { return desktop::embedded_updater_settings(); });
    }
    if (name == "process") plugin.commands = process_plugin_commands();
    if (name == kDialogPluginName) plugin.commands = dialog_plugin_commands();
    if (name == kClipboardPluginName) plugin.commands = clipboard_plugin_commands();
    if (name == "deep-link") plugin = deep_link_plugin(start.args);
    if (name == kOpenerPluginName) plugin.commands = opener_plugin_commands(opener);
    if (name == kHttpPluginName) plugin.commands = http_plugin_commands();
    builder.plugin(std::move(plugin));
  }

  install_image_decoder(covers_image_decoder());

  builder.register_uri_scheme_protocol(
      "qmplugin", [seams](App& app, const SchemeContext& ctx, SchemeRequest request, SchemeResponder respond) {
        serve_plugin_protocol(app, ctx, std::move(request), std::move(respond), *seams);
      });
  builder.register_uri_scheme_protocol(
      "qmblob", [seams](App& app, const SchemeContext& ctx, SchemeRequest request, SchemeResponder respond) {
        serve_blob_protocol(app, ctx, std::move(request), std::move(respond), *seams);
      });

  // Managed state, in its order.
  if (start.manage_android_update_state) start.manage_android_update_state(builder);
  builder.manage<desktop::DesktopUpdateState>();
  builder.manage<ExitCoordination>();
  if (seams->manage_local_api) seams->manage_local_api(builder);
  if (seams->manage_external_open_queue) seams->manage_external_open_queue(builder, std::move(startup_paths));
  if (seams->manage_blob_read_sessions) seams->manage_blob_read_sessions(builder);
  if (seams->manage_blob_write_sessions) seams->manage_blob_write_sessions(builder);
  if (seams->manage_resource_files) seams->manage_resource_files(builder);
  if (seams->manage_directory_grants) seams->manage_directory_grants(builder);
  if (seams->manage_external_previews) seams->manage_external_previews(builder, opener);

  builder.setup([seams](App& app) { setup_desktop_app(app, *seams); });
  builder.on_window_event([seams](App& app, std::string_view label, const WindowEvent& event) {
    cancel_backup_task_of_destroyed_window(app, label, event, seams->exit);
  });
  builder.invoke_handler(std::move(start.invoke_handler));
  builder.on_run_event([seams](App& app, RunEvent& event) { handle_run_event(app, event, seams->exit); });
  builder.relaunch(start.relaunch ? std::move(start.relaunch) : std::function<void()>(&restart_process));
  if (start.clock) builder.clock(std::move(start.clock));
  if (start.env) builder.env(std::move(start.env));
}

int start_desktop_app(DesktopStart start) {
  install_panic_logger();
  std::vector<std::string> startup_paths = book_paths_from_launch_arguments(start.args, start.cwd);

  AppBuilder builder;
  assemble_desktop_builder(builder, start, std::move(startup_paths));

  if (!start.build_context) fatal("error while building Quiremark desktop application: no application context");
  ShellConfig config = start.build_context();

  std::shared_ptr<App> app = builder.build(std::move(config), *start.host);
  log::info("quire_mark_desktop_lib", "Quiremark {} starting", QM_VERSION);
  return app->run();
}

}  // namespace qm::shell
