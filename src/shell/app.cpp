/*
 * Runs the application's life from construction through setup, the host's loop and the exit event
 * to an optional relaunch, and routes calls, events and scheme requests on the way. Page calls
 * pass the access check before they reach a plugin command or the invoke handler. Events fan out
 * to native listeners, page listeners and the host, with listener lists that can grow at run time
 * copied under their mutex and called outside it. Exits requested through exit(), restart() or a
 * window close meet in request_exit, where the run-event callback can hold them.
 */
#include "shell/app.h"

#include <stdexcept>

#include <fmt/format.h>

#include "core/ascii.h"
#include "core/log.h"
#include "core/system_error_text.h"
#include "shell/fatal.h"
#include "shell/core_plugins.h"
#include "shell/window_values.h"

namespace qm::shell {

std::string state_not_managed_text(std::string_view field, std::string_view command) {
  return fmt::format(
      "state not managed for field `{}` on command `{}`. You must call `.manage()` before using this command",
      field, command);
}

// Members initialise in the order the class declares them, not the order written here: config_
// must come before paths_, which reads the identifier, and blocking_ before storage_queue_, which
// keeps its work on that pool. A runtime thread count of 0 becomes 4.
App::App(Parts parts)
    : host_(*parts.host),
      config_(std::move(parts.config)),
      paths_(config_.identifier, parts.env ? std::move(parts.env) : PathResolver::process_env()),
      clock_(parts.clock ? std::move(parts.clock) : std::make_unique<SystemClock>()),
      states_(parts.states ? std::move(parts.states) : std::make_unique<StateRegistry>()),
      schemes_(std::move(parts.schemes)),
      invoke_handler_(std::move(parts.invoke_handler)),
      setup_(std::move(parts.setup)),
      window_listeners_(std::move(parts.window_listeners)),
      run_event_(std::move(parts.run_event)),
      relaunch_(std::move(parts.relaunch)),
      blocking_(std::make_unique<BlockingPool>(parts.blocking_threads ? parts.blocking_threads
                                                                      : BlockingPool::default_threads())),
      runtime_(std::make_unique<BlockingPool>(parts.runtime_threads ? parts.runtime_threads : 4)),
      storage_queue_(std::make_unique<SerialQueue>(*blocking_)) {
  add_core_plugins(plugin_commands_);
  // Only names and commands are taken from a plugin here; its initialize function is not called.
  // The name is copied because each of the plugin's commands is registered under it.
  for (auto& p : parts.plugins) {
    plugin_names_.push_back(p.name);
    for (auto& command : p.commands) plugin_commands_.add(p.name, std::move(command));
  }
}

App::~App() {
  // Tasks first: a task may be waiting for blocking-pool work, which must still be able to finish.
  runtime_->shutdown();
  blocking_->shutdown();
}

void App::throw_state_missing(const std::type_info& type) {
  throw map_framework_error(fmt::format("state not managed for type '{}'", type_display_name(type)));
}

void App::throw_body_state_missing(const std::type_info& type) {
  throw std::logic_error(std::string("state not managed for type '") + type.name() + "'");
}

void App::emit(std::string_view event, OkJson payload) {
  // Listeners are copied so that they run without the lock: one that calls listen() would
  // otherwise lock listeners_mu_ twice on the same thread. A listener added during this emit first
  // hears the next one.
  std::vector<EventListener> native;
  {
    std::lock_guard lock(listeners_mu_);
    auto [b, e] = listeners_.equal_range(event);
    for (auto it = b; it != e; ++it) native.push_back(it->second);
  }
  for (auto& l : native) l(payload);
  page_listeners_.deliver(host_, event, nullptr, payload);
  // The payload is moved only here, after its last reader. An empty label marks the message as
  // application-wide.
  host_.deliver_event(EventMessage{std::string(event), std::string(), std::move(payload)});
}

void App::emit_to(std::string_view window_label, std::string_view event, OkJson payload) {
  emit_to(EventTarget{AnyLabelTarget{std::string(window_label)}}, event, std::move(payload));
}

// Native listeners hear an event only by way of emit(), so a target other than Any reaches page
// listeners and the host but none of those added with listen().
void App::emit_to(const EventTarget& target, std::string_view event, OkJson payload) {
  if (std::holds_alternative<AnyTarget>(target)) {
    emit(event, std::move(payload));
    return;
  }
  page_listeners_.deliver(host_, event, &target, payload);
  host_.deliver_event(EventMessage{std::string(event), std::string(target_label(target)), std::move(payload)});
}

void App::listen(std::string event, EventListener listener) {
  std::lock_guard lock(listeners_mu_);
  listeners_.emplace(std::move(event), std::move(listener));
}

void App::exit(int code) {
  // The captured handle keeps the App alive until the main thread runs the closure.
  // shared_from_this() needs a shared_ptr owner, so an App held any other way would throw here.
  host_.post([self = handle(), code] { self->request_exit(code); });
}

BlockingPool::Job command_task_job(std::function<void()> task) {
  BlockingPool::Job job;
  job.run = [task = std::move(task)](std::uint64_t) {
    try {
      task();
    } catch (const std::exception& e) {
      log::error("quire_mark_desktop_lib", "a command task failed: {}", exception_text(e));
    } catch (...) {
      log::error("quire_mark_desktop_lib", "a command task failed");
    }
  };
  return job;
}

void App::spawn(std::function<void()> task) { runtime_->submit(command_task_job(std::move(task))); }

void App::spawn_blocking(std::function<void()> task) { blocking_->submit(command_task_job(std::move(task))); }

void App::run_on_main_thread(std::function<void()> task) { host_.post(std::move(task)); }

int App::run() {
  if (setup_) {
    try {
      setup_(*this);
    } catch (const FatalError&) {
      throw;
    } catch (const CommandError& e) {
      fatal("Failed to setup app: error encountered during setup hook: " + e.display());
    } catch (const std::exception& e) {
      fatal(std::string("Failed to setup app: error encountered during setup hook: ") + exception_text(e));
    }
  }
  const int code = host_.run(*this);
  RunEvent exit_event{RunEvent::Kind::Exit, std::nullopt};
  if (run_event_) run_event_(*this, exit_event);
  // Checked only after the loop has ended and the exit callback has run, so that the new program
  // starts once this one has finished its exit work. If relaunch_ returns, the exit code is still
  // handed back.
  if (restart_requested_.load() && relaunch_) {
    log::info("quire_mark_desktop_lib", "restarting");
    relaunch_();  // returns only when the program could not be started again
  }
  return code;
}

void App::invoke(InvokeRequest request) {
  // Only the application's own pages may call the command table: no permission of the desktop
  // capability names one of its commands, so every other origin is refused before dispatch.
  if (config_.authority) {
    if (auto refusal = config_.authority(request)) {
      request.responder.respond(RejectText{std::move(*refusal)});
      return;
    }
  } else if (request.origin != config_.app_origin) {
    request.responder.respond(RejectText{fmt::format("Command {} not allowed by ACL", request.cmd)});
    return;
  }
  // Plugin commands ("plugin:<name>|<command>") never reach the program's command table.
  if (request.cmd.starts_with("plugin:")) {
    // A plugin handler takes the request over by move, hence the immediate return. The invoke
    // handler gets a reference and returns true once it has taken the call; on false it must leave
    // the responder usable, because the rejection at the end answers through it. An unknown
    // "plugin:" command goes straight to that rejection.
    if (const PluginCommandHandler* handler = plugin_commands_.find(request.cmd)) {
      (*handler)(*this, std::move(request));
      return;
    }
  } else if (invoke_handler_ && invoke_handler_(*this, request)) {
    return;
  }
  request.responder.respond(RejectText{fmt::format("Command {} not found", request.cmd)});
}

void App::handle_scheme_request(const SchemeContext& ctx, SchemeRequest request, SchemeResponder respond) {
  // The scheme arrives in lower case, so a handler registered under a name with capitals is never
  // found. A malformed URI gives an empty scheme and normally ends in the 404.
  const std::string scheme = uri_scheme_of(request.uri);
  auto it = schemes_.find(scheme);
  if (it == schemes_.end()) {
    respond(SchemeResponse{404, {}, {}});
    return;
  }
  it->second(*this, ctx, std::move(request), std::move(respond));
}

void App::request_exit(std::optional<int> code) {
  RunEvent event{RunEvent::Kind::ExitRequested, code};
  if (run_event_) run_event_(*this, event);
  // The callback sees a missing code as missing, while the host is stopped with 0 in its place. It
  // holds the exit by setting prevent_exit on this same event object.
  if (!event.prevent_exit) host_.stop(code.value_or(0));
}

void App::window_event(std::string_view label, const WindowEvent& event) {
  // The built-in events go to the pages that listen for them; unlike emitted events they are not handed
  // to the host as such (the headless peer hears them by listening, as a page does).
  if (auto page_event = page_window_event(event)) {
    const EventTarget target{WindowTarget{std::string(label)}};
    page_listeners_.deliver(host_, page_event->name, &target, OkJson{std::move(page_event->payload)});
  }
  // A destroyed window's page is gone, and with it every callback its listeners named.
  if (event.kind == WindowEvent::Kind::Destroyed) page_listeners_.drop_webview(label);
  // This list is filled in the constructor and not changed afterwards, so it is walked without a
  // lock.
  for (auto& l : window_listeners_) l(*this, label, event);
  // Copied out so that the listeners run without the lock and may add listeners themselves.
  std::vector<WindowEventListener> own;
  {
    std::lock_guard lock(window_label_listeners_mu_);
    for (const auto& [l_label, listener] : window_label_listeners_) {
      if (l_label == label) own.push_back(listener);
    }
  }
  for (auto& l : own) l(*this, label, event);
}

void App::close_requested(std::string_view label) {
  // Listeners and the page hear of the close before the exit is requested, so they can react
  // before the loop is told to stop.
  window_event(label, WindowEvent{WindowEvent::Kind::CloseRequested});
  request_exit(std::nullopt);
}

void App::restart() {
  // Set before the request, since run() reads it after the loop. It stays set when the callback
  // holds the exit, so a later exit that goes through still relaunches.
  restart_requested_.store(true);
  request_exit(std::nullopt);
}

void App::listen_window(std::string label, WindowEventListener listener) {
  std::lock_guard lock(window_label_listeners_mu_);
  window_label_listeners_.emplace_back(std::move(label), std::move(listener));
}

std::string uri_scheme_of(std::string_view uri) {
  const auto colon = uri.find(':');
  if (colon == std::string_view::npos || colon == 0) return {};
  std::string scheme;
  for (std::size_t i = 0; i < colon; ++i) {
    const char c = uri[i];
    const bool alpha = is_ascii_alpha(c);
    const bool other = is_ascii_digit(c) || c == '+' || c == '-' || c == '.';
    if (!(alpha || (i > 0 && other))) return {};
    scheme += ascii_lower(c);
  }
  return scheme;
}

}  // namespace qm::shell
