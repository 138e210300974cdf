// ScriptedHost: the test double of Host. It records what the shell asks of the platform (events, windows,
// window operations, the stop code) and runs posted main-thread tasks only when the test calls
// run_posted(), so a test decides when "the main thread" gets to them. Delivery and window operations
// can be made to fail on purpose. Its clipboard is a ScriptedClipboard. Its window geometry is a ScriptedWindowGeometry that knows every window
// the host knows (a created window starts at (0, 0) with its configured size at scale 1, unless the test scripted its
// geometry beforehand). All members are
// thread-safe; the geometry answers on the calling thread.
#pragma once

#include <deque>
#include <map>
#include <mutex>
#include <set>

#include "shell/host.h"
#include "support/scripted_clipboard.h"
#include "support/scripted_window_geometry.h"

namespace qm::shell {

class ScriptedHost final : public Host {
 public:
  // run() drains posted tasks until stop() was called (or no task is left when `run_until_stopped` is
  // false) and returns the stop code.
  int run(App& app) override;
  void post(std::function<void()> task) override;
  void stop(int code) override;

  void create_window(App& app, const WindowSpec& window_spec) override;
  bool has_window(std::string_view label) const override;
  void window_op(std::string_view label, WindowOp op) override;
  std::optional<Theme> system_theme(std::string_view label) override;
  void set_background(std::string_view label, std::uint32_t rgba) override;
  void deliver_event(const EventMessage& message) override;
  void run_page_callback(std::string_view webview, std::uint64_t callback_id, const OkJson& argument) override;
  LogEcho log_echo() const override { return LogEcho::Stderr; }
  WindowControls& window_controls() override { return geometry_; }
  Clipboard& clipboard() override { return clipboard_; }

  // ---- scripting ----
  void add_window(std::string label);
  void fail_events(bool fail);
  // From now on window_op(_, op) throws CommandError (map_framework_error) with `text`; nullopt lets it
  // succeed again. A failed operation is not recorded.
  void fail_window_op(WindowOp op, std::optional<std::string> text);
  ScriptedWindowGeometry& geometry() { return geometry_; }
  ScriptedClipboard& scripted_clipboard() { return clipboard_; }
  void set_system_theme(std::optional<Theme> theme);
  // Runs the tasks posted so far (and those they post) on the calling thread; returns how many ran.
  std::size_t run_posted();
  // Called on the thread that delivers an event, before it is recorded, or that posts a task, before it
  // is queued: a test may hold that thread there (the loopback server's, a logging one). Set before the
  // threads that would call it start; empty: nothing.
  void on_deliver(std::function<void(const EventMessage&)> hook);
  void on_post(std::function<void()> hook);
  // Discards the tasks posted and not yet run, and what they hold (an exit request holds a handle of
  // the application): for a test that is done with its application.
  void drop_posted();

  std::vector<EventMessage> events() const;
  struct PageCallback {
    std::string webview;
    std::uint64_t callback_id;
    std::string argument;  // encoded JSON
  };
  std::vector<PageCallback> page_callbacks() const;
  std::vector<WindowSpec> created_windows() const;
  std::vector<std::pair<std::string, WindowOp>> window_ops() const;
  std::vector<std::pair<std::string, std::uint32_t>> backgrounds() const;
  std::optional<int> stop_code() const;
  std::size_t stops() const;

 private:
  mutable std::mutex mu_;
  std::deque<std::function<void()>> posted_;
  std::set<std::string, std::less<>> windows_;
  std::vector<WindowSpec> created_;
  std::vector<EventMessage> events_;
  std::vector<PageCallback> callbacks_;
  std::vector<std::pair<std::string, WindowOp>> ops_;
  std::optional<Theme> theme_;
  std::vector<std::pair<std::string, std::uint32_t>> backgrounds_;
  std::optional<int> stop_code_;
  std::size_t stops_ = 0;
  bool fail_events_ = false;
  std::function<void(const EventMessage&)> on_deliver_;
  std::function<void()> on_post_;
  std::map<WindowOp, std::string> op_failures_;
  ScriptedWindowGeometry geometry_;
  ScriptedClipboard clipboard_;
};

}  // namespace qm::shell
