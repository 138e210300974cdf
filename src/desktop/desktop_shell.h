// The desktop integration's place in the shell: the seams of start-up that it fills (the single-instance
// channel, the external-open queue, the start-at-login manager, the start-up file-association
// synchronisation) and the application-handle form of `on_second_instance`. Called by the shell's
// builder and setup on the main thread; the single-instance listener posts to the main thread.
#pragma once

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "desktop/file_association_apply.h"
#include "desktop/startup_manager.h"
#include "shell/desktop_seams.h"

namespace qm::desktop {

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

// Fills the seams the desktop integration owns.
void fill_desktop_seams(shell::DesktopSeams& seams);

}  // namespace qm::desktop
