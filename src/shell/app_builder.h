// AppBuilder: collects, in the order they are registered, what the application is made of — framework
// plugins, custom URI schemes, managed state, the setup step, window-event listeners, the invoke handler
// and the run-event callback — and creates the App from it on a host. Used on one thread (the main
// thread) and consumed by build().
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "shell/app.h"

namespace qm::shell {

class AppBuilder {
 public:
  AppBuilder();

  AppBuilder& plugin(FrameworkPlugin plugin);
  AppBuilder& register_uri_scheme_protocol(std::string scheme, SchemeHandler handler);
  // A second registration of the same type is fatal ("state for type '{}' is already being managed").
  template <class T, class... Args>
  AppBuilder& manage(Args&&... args) {
    parts_.states->add<T>(std::make_shared<T>(std::forward<Args>(args)...));
    return *this;
  }
  AppBuilder& setup(SetupStep step);
  AppBuilder& on_window_event(WindowEventListener listener);
  AppBuilder& invoke_handler(InvokeHandler handler);
  AppBuilder& on_run_event(RunEventCallback callback);
  // How the program is started again after App::restart (process_restart.h in the program).
  AppBuilder& relaunch(std::function<void()> relaunch);

  // Platform seams, for tests and hosts.
  AppBuilder& clock(std::unique_ptr<Clock> clock);
  AppBuilder& env(PathResolver::EnvLookup env);
  AppBuilder& threads(unsigned blocking, unsigned runtime);
  // Runs once the application has ended (all of it destroyed), on the thread it ended on: for the
  // holder of an application that must not go on before it has ended (a test, before its folders and its
  // host go).
  AppBuilder& on_end(std::function<void()> ended);

  // Creates the application on `host` (which must outlive it) and initialises the plugins in their
  // order. The application ends where its last handle goes (see App::handle). The builder is empty
  // afterwards.
  std::shared_ptr<App> build(ShellConfig config, Host& host);

 private:
  App::Parts parts_;
  std::function<void()> ended_;
};

}  // namespace qm::shell
