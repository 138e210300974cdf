#include "commands/resource_preview_commands.h"

#include <system_error>
#include <thread>

#include "commands/command_call.h"
#include "commands/resource_commands.h"
#include "core/log.h"
#include "core/system_error_text.h"
#include "db/execution.h"
#include "resources/external_previews.h"

namespace qm::commands {

namespace {

using resources::ExternalPreviews;
using resources::PreviewTable;

constexpr std::string_view kPreviewCleanupLabel = "resource_preview_cleanup";

std::filesystem::path preview_root(shell::App& app) {
  try {
    return app.paths().app_local_data_dir() / resources::kPreviewRootName;
  } catch (const shell::PathError& e) {
    throw map_framework_error(e.what());
  }
}

// One prune an hour after a successful open. The thread keeps the application alive while it waits and
// until the prune has run, so the prune never holds the last handle on the pool it runs on.
void schedule_preview_cleanup(shell::App& app) {
  try {
    std::thread([handle = app.handle()] {
      handle->clock().sleep_for(resources::kPreviewLifetime);
      shell::App* app = handle.get();
      db::run_storage_task(app->storage_queue(), {}, std::string(kPreviewCleanupLabel), [app] {
        ExternalPreviews* previews = app->try_state<ExternalPreviews>();
        if (previews == nullptr) return;
        try {
          previews->table.with(
              [&](PreviewTable& table) { resources::prune_expired_previews(table, app->clock().now()); });
        } catch (const CommandError&) {
          // A poisoned table: the exit cleanup and the next start's sweep remove what is left.
        }
      }).wait();
    }).detach();
  } catch (const std::system_error& e) {
    // Later opens and the exit cleanup prune as well.
    log::warn(resources::kExternalPreviewsTarget, "External resource cleanup could not be scheduled: {}",
              exception_text(e));
  }
}

}  // namespace

shell::Reply resource_open_associated(commands::CommandCall& call) {
  const json::CommandArgs args = call.args();
  const std::string id = args.required<std::string>("id");
  const std::string filename = args.required<std::string>("filename");
  shell::App& app = call.app;
  call.blocking([&] {
    UniqueFd source = take_resource_for_import(app, id);
    const std::filesystem::path root = preview_root(app);
    ExternalPreviews& previews = app.body_state<ExternalPreviews>();
    previews.table.with([&](PreviewTable& table) {
      resources::open_external_resource(table, root, std::move(source), filename, [&] { return app.clock().now(); },
                                        previews.system_open);
    });
  });
  schedule_preview_cleanup(app);
  return shell::ok_null();
}

void init_external_previews(shell::App& app) {
  const std::filesystem::path root = preview_root(app);
  app.state<ExternalPreviews>().table.with(
      [&](PreviewTable& table) { resources::remove_stale_preview_dirs(table, root); });
}

void cleanup_external_previews(shell::App& app) {
  ExternalPreviews* previews = app.try_state<ExternalPreviews>();
  if (previews == nullptr) return;
  previews->table.with([](PreviewTable& table) { resources::close_external_previews(table); });
}

}  // namespace qm::commands
