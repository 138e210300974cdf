/*
 * Binds the desktop functions to the callables of DesktopSeams, through which start-up reaches
 * them. The entries share state through the application rather than with each other: the queue
 * that one entry puts under management is looked up later by the preference loader, which cannot
 * run without it.
 */
#include "app/desktop_seams.h"

#include "desktop/desktop_shell.h"
#include "desktop/external_open_queue.h"
#include "desktop/desktop_preferences.h"

namespace qm::app {

void fill_desktop_seams(DesktopSeams& seams) {
  using namespace desktop;
  seams.start_single_instance = &start_single_instance;
  seams.stop_taking_second_launches = &stop_taking_second_launches;
  seams.relaunch_holding_single_instance = &relaunch_holding_single_instance;
  seams.on_second_instance = [](shell::App& app, std::vector<std::string> args,
                                std::optional<std::filesystem::path> cwd) { on_second_instance(app, args, cwd); };
  seams.manage_external_open_queue = [](shell::AppBuilder& builder, std::vector<std::string> startup_paths) {
    builder.manage<ExternalOpenQueue>(std::move(startup_paths));
  };
  seams.register_start_at_login = [](shell::App& app) {
    auto manager = std::make_unique<XdgAutostartManager>(XdgAutostartManager::from_environment(
        std::string(app.identifier()), std::string(kDefaultProductName), current_executable_path()));
    app.manage<StartAtLogin>(StartAtLogin{std::move(manager)});
  };
  seams.load_desktop_preferences_at_startup = [](shell::App& app, sql::Connection& conn) {
    app.manage<FileAssociationStore>(app.paths().app_local_data_dir());
    auto* queue = app.try_state<ExternalOpenQueue>();
    // manage_external_open_queue has to have run on the builder first; otherwise loading stops
    // here, before the preferences are read.
    if (!queue) throw internal_error("external-open queue is not managed");
    desktop::load_desktop_preferences_at_startup(conn, [&](bool file_associations) {
      // Built inside the callback, so it is made only once the file association preference is
      // known.
      auto env = association_environment(app);
      sync_file_associations_at_startup(env, *queue, file_associations);
    });
  };
}


}  // namespace qm::app
