#include "desktop/desktop_shell.h"

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>

#include "core/command_error.h"
#include "core/log.h"
#include "core/system_error_text.h"
#include "desktop/external_open_queue.h"
#include "desktop/single_instance.h"
#include "json/encode.h"
#include "shell/app.h"
#include "shell/app_builder.h"
#include "shell/fatal.h"
#include "shell/host.h"
#include "shell/last_words.h"
#include "shell/log_setup.h"
#include "shell/plugins/deep_link_plugin.h"
#include "shell/process_restart.h"

namespace qm::desktop {
namespace {

class AppExternalOpenHost final : public ExternalOpenHost {
 public:
  explicit AppExternalOpenHost(shell::App& app) : app_(app) {}

  void offer_deep_link(const std::vector<std::string>& arguments) override {
    if (arguments.empty()) return;
    const auto link = shell::deep_link_argument(std::vector<std::string>(arguments.begin() + 1, arguments.end()));
    if (!link) return;
    const std::string payload = json::encode_json_text(std::vector<std::string>{*link});
    try {
      app_.emit(kDeepLinkEvent, shell::OkJson{payload});
    } catch (const CommandError&) {
    }
  }

  bool bring_main_window_forward() override {
    if (!app_.has_window("main")) return false;
    for (auto op : {shell::WindowOp::Show, shell::WindowOp::Unminimize, shell::WindowOp::Focus}) {
      try {
        app_.host().window_op("main", op);
      } catch (...) {
      }
    }
    return true;
  }

  void emit_external_open_request() override {
    app_.emit(kExternalOpenRequestEvent, shell::ok_null());
  }

 private:
  shell::App& app_;
};

std::optional<std::filesystem::path> own_working_dir() {
  std::error_code ec;
  auto cwd = std::filesystem::current_path(ec);
  if (ec) return std::nullopt;
  return cwd;
}

constexpr std::string_view kSingleInstanceFailure = "error while building Quiremark desktop application: ";

// The channel lives as long as the process.
std::unique_ptr<SingleInstance>& single_instance_slot() {
  static std::unique_ptr<SingleInstance> slot;
  return slot;
}

// The running instance's socket and its claim on the data folder go. Async-signal-safe; any thread. Does
// nothing in a process that is no running instance.
void clear_single_instance_holder() {
  if (auto& instance = single_instance_slot()) instance->clear_holder();
}

}  // namespace

AssociationEnvironment association_environment(shell::App& app) {
  auto* store = app.try_state<FileAssociationStore>();
  if (!store) throw internal_error("file association store is not managed");
  return AssociationEnvironment{store->registry, store->notifier, &current_executable_path,
                                std::string(app.identifier()), std::string(kDefaultProductName)};
}

void on_second_instance(shell::App& app, const std::vector<std::string>& arguments,
                        const std::optional<std::filesystem::path>& working_dir) {
  auto* queue = app.try_state<ExternalOpenQueue>();
  if (!queue) {
    log::error(kExternalOpenLogTarget, "Accepting external files failed: the external-open queue is not managed");
    return;
  }
  AppExternalOpenHost host(app);
  desktop::on_second_instance(host, *queue, arguments, working_dir);
}

void start_single_instance(shell::App& app) {
  // One channel per process: an application built again in the same process (tests) is already the
  // running instance.
  if (single_instance_slot()) return;
  // No run goes on without the lock: a start that cannot take it stops here, before it writes anything.
  std::filesystem::path dir;
  try {
    dir = app.paths().app_local_data_dir();
  } catch (const std::exception& e) {
    shell::fatal(fmt::format("{}{}", kSingleInstanceFailure, exception_text(e)));
  }
  std::optional<std::filesystem::path> runtime;
  try {
    runtime = app.paths().base_directory(shell::BaseDirectory::Runtime);
  } catch (const shell::PathError&) {
  }
  std::weak_ptr<shell::App> weak = app.handle();
  std::unique_ptr<SingleInstance> instance;
  try {
    instance = SingleInstance::acquire(
        dir, second_launch_socket_folder(runtime, app.identifier()),
        SecondLaunch{shell::own_process_arguments(), own_working_dir()},
        [weak](SecondLaunch launch, std::shared_ptr<SecondLaunchReply> reply) {
          auto strong = weak.lock();
          if (!strong) return;
          // Taken on the main thread, where an exit starts: a launch taken there is acted on before it.
          strong->run_on_main_thread([weak, launch = std::move(launch), reply = std::move(reply)] {
            auto a = weak.lock();
            if (a && reply->take()) on_second_instance(*a, launch.arguments, launch.working_dir);
          });
        });
  } catch (const DataFolderInUse& e) {
    // No running instance was tried: this start found the data folder claimed through another mount.
    log::error("quire_mark_desktop_lib", "This launch does not run: {}", e.what());
    std::fflush(nullptr);
    std::_Exit(kSecondLaunchNotTakenExitCode);
  } catch (const SecondLaunchNotTaken& e) {
    log::error("quire_mark_desktop_lib", "The launch was not handed to the running instance: {}", e.what());
    std::fflush(nullptr);
    std::_Exit(kSecondLaunchNotTakenExitCode);
  } catch (const CommandError& e) {
    shell::fatal(fmt::format("{}{}", kSingleInstanceFailure, e.display()));
  }
  if (instance->role() == SingleInstance::Role::Secondary) {
    std::fflush(nullptr);
    std::_Exit(0);
  }
  single_instance_slot() = std::move(instance);
  // However the process ends from here on, its claim on the data folder goes with it.
  shell::set_last_words(&clear_single_instance_holder);
}

void stop_taking_second_launches() {
  if (auto& instance = single_instance_slot()) instance->stop_taking_launches();
}

void relaunch_holding_single_instance(const std::function<void()>& relaunch) {
  auto& instance = single_instance_slot();
  // The restart waits for the log's echo before its exec; waited for here, the lock is inheritable only
  // for the moment before the exec, not while a program the opener starts in between could take it.
  shell::flush_log_echo(shell::kLogEchoFlushBound);
  if (instance) instance->pass_lock_on_exec(true);
  relaunch();
  // Back here, the program could not be executed again: this run ends holding the lock as before.
  if (instance) instance->pass_lock_on_exec(false);
}

}  // namespace qm::desktop
