// The desktop integration's place in the running application: the managed state it adds (start at
// login, the file-association store), the single-instance channel, the deep-link names and the
// application-handle form of `on_second_instance`. The start-up wiring (app/) puts these into the seams of
// the builder and the setup step; all run on the main thread, and the single-instance listener posts there.
#pragma once

#include <filesystem>
#include <functional>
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

// The exit code of a later launch that the running instance did not take.
inline constexpr int kSecondLaunchNotTakenExitCode = 1;

// Acquires the single-instance channel: the lock in the local data directory, the socket in the runtime
// folder (second_launch_socket_folder). In a later launch the arguments are handed to the running
// instance and the process ends here: with code 0 once it took them, else with
// kSecondLaunchNotTakenExitCode and a log line that says why; so does a start that finds the data folder
// claimed by a copy it cannot reach. A lock that cannot be taken stops the start (FatalError). The running
// instance takes each later launch on the main thread. The end of a running instance's process takes its
// socket and its claim on the data folder away, so that an end leaves no holder named there: that is the
// shell's last words (shell/last_words.h), said at the end of `main`, at the bounded end after an exit
// signal and at a panic's abort.
void start_single_instance(shell::App& app);

// From the first exit request on: later launches are told to wait for the instance that follows. Main
// thread, so that no launch is taken after the exit began.
void stop_taking_second_launches();

// Runs `relaunch` (a restart in place of this process) so that the run it starts holds the
// single-instance lock from the first moment.
void relaunch_holding_single_instance(const std::function<void()>& relaunch);

}  // namespace qm::desktop
