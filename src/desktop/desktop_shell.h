// The desktop integration's place in the running application: the managed state it adds (start at
// login, the file-association store), the single-instance channel, the deep-link names and the
// application-handle form of `on_second_instance`. The start-up wiring (app/) puts these into the seams of
// the builder and the setup step; all run on the main thread, and the single-instance listener posts there.
#pragma once

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "desktop/file_association_apply.h"
#include "desktop/startup_manager.h"
#include "shell/app.h"
#include "shell/plugins/deep_link_plugin.h"

namespace qm::desktop {

// Deep links: a URL of the application's own scheme reaches the page as this event (the deep-link
// plugin owns both names).
using shell::kDeepLinkEvent;
using shell::kDeepLinkScheme;

// Managed state: the start-at-login manager of this platform.
struct StartAtLogin {
  std::unique_ptr<StartupManager> manager;
};

// Managed state: the registry of the file associations and the shell notifier.
struct FileAssociationStore {
  explicit FileAssociationStore(const std::filesystem::path& local_data_dir) : registry(local_data_dir) {}
  FileRegistry registry;
  NotificationCounter notifier;
};

// The association environment of the running application (registry, notifier, executable, identity).
AssociationEnvironment association_environment(shell::App& app);

// The second launch as the running instance sees it: deep links first, then the external-open queue.
void on_second_instance(shell::App& app, const std::vector<std::string>& arguments,
                        const std::optional<std::filesystem::path>& working_dir);

// Acquires the single-instance channel in the local data directory. In a later launch the arguments are
// forwarded and the process ends here with code 0, as the platform's single-instance support does.
void start_single_instance(shell::App& app);

}  // namespace qm::desktop
