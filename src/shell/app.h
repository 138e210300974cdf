// App: the running application as every part of the engine sees it — managed state by type, events to
// the page side, custom URI schemes, the invoke path of IPC calls, the exit requests, the thread pools,
// the path roots and the configuration. It is made by AppBuilder (app_builder.h) and lives as long as a
// handle of it: tasks that outlive a call keep it alive through handle(), and it ends where its last
// handle goes (handle() says where that must not be).
//
// Threads: state lookup, emit, exit, spawn, listen_window and the accessors are safe from any thread. invoke(),
// handle_scheme_request(), request_exit(), window_event() and run() are called by the host on the main
// thread.
#pragma once

#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "context/window_icon.h"
#include "core/blocking_pool.h"
#include "core/serial_queue.h"
#include "shell/clock.h"
#include "shell/host.h"
#include "shell/invoke.h"
#include "shell/managed_state.h"
#include "shell/paths.h"
#include "shell/page_listeners.h"
#include "shell/plugin_command.h"
#include "shell/resource_table.h"
#include "shell/uri_scheme.h"

namespace qm::context {
struct CommandAuthority;
}

namespace qm::shell {

class App;

// The shell's access check of one call: nothing when the call may go on, else the rejection text.
using CallAuthority = std::function<std::optional<std::string>(const InvokeRequest& request)>;

// What the shell takes from the application context: the identifier, the page origin it serves the web
// application under, the configured windows and the access check. Without an access check only calls
// whose origin is exactly app_origin pass.
struct ShellConfig {
  std::string identifier;
  std::string app_origin;
  std::vector<WindowSpec> windows;
  CallAuthority authority;
  // The table behind `authority`, for the plugin commands that read the URL scopes of their entries
  // (the HTTP client). Null: no command has a scope, so every URL is outside.
  std::shared_ptr<const context::CommandAuthority> command_authority = nullptr;
  std::string product_name = {};  // as the application names itself
  std::string version = {};       // of the application
  // The icon windows get when nothing else names one; its pixels outlive the App.
  std::optional<context::DefaultWindowIcon> window_icon = std::nullopt;
};

// A run event as the run-event callback sees it. For an exit request the callback may hold the exit by
// setting prevent_exit.
struct RunEvent {
  enum class Kind { ExitRequested, Exit };
  Kind kind;
  std::optional<int> exit_code;  // exit requests only
  bool prevent_exit = false;
};

using InvokeHandler = std::function<bool(App& app, InvokeRequest& request)>;
using SetupStep = std::function<void(App& app)>;  // throws CommandError (or FatalError) to stop start-up
using RunEventCallback = std::function<void(App& app, RunEvent& event)>;
using WindowEventListener = std::function<void(App& app, std::string_view label, const WindowEvent& event)>;
using EventListener = std::function<void(const OkJson& payload)>;

// A framework plugin: a name, what it does when the application is created, and the commands pages may
// invoke as "plugin:<name>|<command>".
struct FrameworkPlugin {
  std::string name;
  std::function<void(App& app)> initialize;  // may be empty
  std::vector<PluginCommand> commands = {};
};

// "state not managed for field `{}` on command `{}`. You must call `.manage()` before using this command"
std::string state_not_managed_text(std::string_view field, std::string_view command);

// A pool job that runs one command task: a fault escaping the task is logged, never thrown into the pool.
// The job is never cancelled unless the caller gives it a `cancelled` of its own.
BlockingPool::Job command_task_job(std::function<void()> task);

class App : public std::enable_shared_from_this<App> {
 public:
  struct Parts;  // assembled by AppBuilder
  explicit App(Parts parts);
  ~App();
  App(const App&) = delete;
  App& operator=(const App&) = delete;

  // ---- managed state -------------------------------------------------------------------------------
  template <class T>
  T* try_state() const { return states_->try_get<T>(); }
  template <class T>
  std::shared_ptr<T> shared_state() const { return states_->try_get_shared<T>(); }
  // Throws CommandError "internal" when T is not managed.
  template <class T>
  T& state() const {
    if (T* s = try_state<T>()) return *s;
    throw_state_missing(typeid(T));
  }
  // The state a blocking body takes. Every state a body takes is registered before the main window
  // exists, so a missing one is a programming fault: it is thrown as std::logic_error (not a
  // CommandError), which the storage executor logs and answers as a failed task.
  template <class T>
  T& body_state() const {
    if (T* s = try_state<T>()) return *s;
    throw_body_state_missing(typeid(T));
  }
  // Registers a value; a second registration of T is fatal.
  template <class T, class... Args>
  T& manage(Args&&... args) {
    return states_->add<T>(std::make_shared<T>(std::forward<Args>(args)...));
  }
  template <class T>
  T& manage_shared(std::shared_ptr<T> value) { return states_->add<T>(std::move(value)); }

  // ---- events --------------------------------------------------------------------------------------
  // Application-wide: native listeners of the event and every listener of the page side. Throws
  // CommandError when the host cannot deliver.
  void emit(std::string_view event, OkJson payload);
  // To the listeners of one label (page listeners whose target is Any or names that label).
  void emit_to(std::string_view window_label, std::string_view event, OkJson payload);
  // To an event target; an Any target is an application-wide emit.
  void emit_to(const EventTarget& target, std::string_view event, OkJson payload);
  // A native listener of application-wide events; lives as long as the App.
  void listen(std::string event, EventListener listener);

  // ---- exit ----------------------------------------------------------------------------------------
  // Asks for an exit with this code: it comes back to the run-event callback as an exit request that
  // carries the code. Any thread.
  void exit(int code);

  // ---- threads -------------------------------------------------------------------------------------
  BlockingPool& blocking_pool() { return *blocking_; }
  // The one line of the storage executor's bodies (core/serial_queue.h), on the blocking pool: the
  // dispatcher takes a place in it for each storage command in the order the calls arrive.
  SerialQueue& storage_queue() { return *storage_queue_; }
  // Runs a command task on the task runtime (a task may wait for blocking-pool work; never the reverse).
  void spawn(std::function<void()> task);
  // Runs a command task on the blocking pool: for a task that waits for no other work, which must not
  // wait for a task-runtime thread either (those can all be taken by storage calls waiting their turn).
  void spawn_blocking(std::function<void()> task);
  // Runs a closure on the main thread.
  void run_on_main_thread(std::function<void()> task);
  // A counted handle. Any handle, a weak one promoted included, may turn out to be the last one, and the
  // application ends where its last handle is let go: it shuts its pools down, joins the threads of its
  // states and logs as it ends. So code where that must not happen — a thread the application joins as
  // it ends (the loopback server's), or a log sink under the log's lock — runs in a TeardownElsewhere
  // scope (core/teardown_elsewhere.h), where the application's end goes to a thread of its own.
  std::shared_ptr<App> handle() { return shared_from_this(); }

  // ---- platform and configuration ------------------------------------------------------------------
  const PathResolver& paths() const { return paths_; }
  const std::string& identifier() const { return config_.identifier; }
  const ShellConfig& config() const { return config_; }
  const std::vector<std::string>& plugin_names() const { return plugin_names_; }
  Clock& clock() { return *clock_; }
  Host& host() { return host_; }
  // What the page's plugin commands hold: resources by id, and the page's event listeners.
  ResourceTable& resources() { return resources_; }
  PageListeners& page_listeners() { return page_listeners_; }
  const PluginCommands& plugin_commands() const { return plugin_commands_; }
  bool has_window(std::string_view label) const { return host_.has_window(label); }

  // ---- called by the host on the main thread -------------------------------------------------------
  // Runs setup, then the event loop; delivers the exit event when the loop ends and returns the code.
  // A failing setup is fatal: "Failed to setup app: error encountered during setup hook: {}".
  int run();
  // Access check, then the plugin command of a "plugin:" key or the invoke handler; names nobody
  // answers get "Command {} not found".
  void invoke(InvokeRequest request);
  void handle_scheme_request(const SchemeContext& ctx, SchemeRequest request, SchemeResponder respond);
  // An exit request from the platform (window closed, end of input) or from exit().
  void request_exit(std::optional<int> code);
  // Hands the event to the window-event listeners, and its built-in event (window_values.h) to the page
  // listeners of the window.
  void window_event(std::string_view label, const WindowEvent& event);
  // The user (or the page's close command) asks to close a window: the close request goes to the
  // listeners and the page, and the application is asked for an exit without a code.
  void close_requested(std::string_view label);

  // ---- restart -------------------------------------------------------------------------------------
  // Asks for an exit without a code (so that the exit is coordinated with the page) and, once the
  // application has exited, starts the program again with its arguments. Main thread.
  void restart();
  bool restart_requested() const { return restart_requested_.load(); }

  // A window-event listener of one window, added while the application runs (the builder's listeners
  // hear every window). It hears the events of `label` after the builder's listeners, in the order the
  // listeners were added, and lives as long as the App. Any thread; a listener may add listeners.
  void listen_window(std::string label, WindowEventListener listener);

 private:
  [[noreturn]] static void throw_state_missing(const std::type_info& type);
  [[noreturn]] static void throw_body_state_missing(const std::type_info& type);

  Host& host_;
  ShellConfig config_;
  PathResolver paths_;
  std::unique_ptr<Clock> clock_;
  std::unique_ptr<StateRegistry> states_;
  std::vector<std::string> plugin_names_;
  // The plugin commands go before the resources and listeners they use: their workers are stopped first.
  ResourceTable resources_;
  PageListeners page_listeners_;
  PluginCommands plugin_commands_;
  std::map<std::string, SchemeHandler, std::less<>> schemes_;
  InvokeHandler invoke_handler_;
  SetupStep setup_;
  std::vector<WindowEventListener> window_listeners_;
  std::mutex window_label_listeners_mu_;
  std::vector<std::pair<std::string, WindowEventListener>> window_label_listeners_;
  RunEventCallback run_event_;
  std::function<void()> relaunch_;
  std::atomic<bool> restart_requested_{false};
  std::mutex listeners_mu_;
  std::multimap<std::string, EventListener, std::less<>> listeners_;
  std::unique_ptr<BlockingPool> blocking_;
  std::unique_ptr<BlockingPool> runtime_;
  std::unique_ptr<SerialQueue> storage_queue_;
};

struct App::Parts {
  Host* host = nullptr;
  ShellConfig config;
  PathResolver::EnvLookup env;
  std::unique_ptr<Clock> clock;
  std::unique_ptr<StateRegistry> states;
  std::vector<FrameworkPlugin> plugins;
  std::map<std::string, SchemeHandler, std::less<>> schemes;
  InvokeHandler invoke_handler;
  SetupStep setup;
  std::vector<WindowEventListener> window_listeners;
  RunEventCallback run_event;
  // Starts the program again in place of this process once it has exited; returns only when it cannot.
  // Empty: nothing is restarted.
  std::function<void()> relaunch;
  unsigned blocking_threads = 0;  // 0: the pool's default
  unsigned runtime_threads = 4;
};

}  // namespace qm::shell
