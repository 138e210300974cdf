#include "shell/app_builder.h"

#include <thread>

#include "core/teardown_elsewhere.h"

namespace qm::shell {

namespace {

// Ends the application where its last handle goes, or, where nothing may end there (app.h), on a thread
// of its own; then tells whoever waits for the end.
struct AppEnd {
  std::function<void()> ended;

  void operator()(App* app) const {
    if (teardown_elsewhere()) {
      try {
        std::thread([app, ended = ended] { finish(app, ended); }).detach();
      } catch (...) {
        // No thread to be had. Ending here would wait for itself; the application is left as it is,
        // for the process's end.
      }
      return;
    }
    finish(app, ended);
  }

  static void finish(App* app, const std::function<void()>& ended) {
    delete app;
    if (ended) ended();
  }
};

}  // namespace

AppBuilder::AppBuilder() { parts_.states = std::make_unique<StateRegistry>(); }

AppBuilder& AppBuilder::plugin(FrameworkPlugin plugin) {
  parts_.plugins.push_back(std::move(plugin));
  return *this;
}

AppBuilder& AppBuilder::register_uri_scheme_protocol(std::string scheme, SchemeHandler handler) {
  parts_.schemes.insert_or_assign(std::move(scheme), std::move(handler));
  return *this;
}

AppBuilder& AppBuilder::setup(SetupStep step) {
  parts_.setup = std::move(step);
  return *this;
}

AppBuilder& AppBuilder::on_window_event(WindowEventListener listener) {
  parts_.window_listeners.push_back(std::move(listener));
  return *this;
}

AppBuilder& AppBuilder::invoke_handler(InvokeHandler handler) {
  parts_.invoke_handler = std::move(handler);
  return *this;
}

AppBuilder& AppBuilder::relaunch(std::function<void()> relaunch) {
  parts_.relaunch = std::move(relaunch);
  return *this;
}

AppBuilder& AppBuilder::on_run_event(RunEventCallback callback) {
  parts_.run_event = std::move(callback);
  return *this;
}

AppBuilder& AppBuilder::clock(std::unique_ptr<Clock> clock) {
  parts_.clock = std::move(clock);
  return *this;
}

AppBuilder& AppBuilder::env(PathResolver::EnvLookup env) {
  parts_.env = std::move(env);
  return *this;
}

AppBuilder& AppBuilder::on_end(std::function<void()> ended) {
  ended_ = std::move(ended);
  return *this;
}

AppBuilder& AppBuilder::threads(unsigned blocking, unsigned runtime) {
  parts_.blocking_threads = blocking;
  parts_.runtime_threads = runtime;
  return *this;
}

std::shared_ptr<App> AppBuilder::build(ShellConfig config, Host& host) {
  parts_.host = &host;
  parts_.config = std::move(config);
  std::vector<FrameworkPlugin> plugins = parts_.plugins;
  std::shared_ptr<App> app(new App(std::move(parts_)), AppEnd{std::move(ended_)});
  parts_ = App::Parts{};
  ended_ = nullptr;
  parts_.states = std::make_unique<StateRegistry>();
  for (auto& p : plugins) {
    if (p.initialize) p.initialize(*app);
  }
  return app;
}

}  // namespace qm::shell
