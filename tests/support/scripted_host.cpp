/*
 * Stands in for the platform by queueing tasks and recording calls under one mutex, which the
 * getters also take to return copies. Posted tasks wait until run() or run_posted() takes them off
 * the front of the queue. Tasks and hooks are called with the mutex released, because it is not
 * recursive and they may call back into the host.
 */
#include "support/scripted_host.h"

#include "core/command_error.h"

namespace qm::shell {

int ScriptedHost::run(App&) {
  for (;;) {
    std::function<void()> task;
    {
      std::lock_guard lock(mu_);
      // A stop code wins over waiting tasks: after stop(3) with two tasks queued, this returns 3
      // and leaves both. An empty queue without a stop returns 0.
      if (stop_code_ || posted_.empty()) return stop_code_.value_or(0);
      task = std::move(posted_.front());
      posted_.pop_front();
    }
    task();
  }
}

void ScriptedHost::on_deliver(std::function<void(const EventMessage&)> hook) {
  std::lock_guard lock(mu_);
  on_deliver_ = std::move(hook);
}

void ScriptedHost::on_post(std::function<void()> hook) {
  std::lock_guard lock(mu_);
  on_post_ = std::move(hook);
}

void ScriptedHost::post(std::function<void()> task) {
  std::function<void()> hook;
  {
    std::lock_guard lock(mu_);
    hook = on_post_;
  }
  // The hook may hold this thread for long; the task is not yet in the queue then, and other
  // threads can still use the host.
  if (hook) hook();
  std::lock_guard lock(mu_);
  posted_.push_back(std::move(task));
}

void ScriptedHost::stop(int code) {
  std::lock_guard lock(mu_);
  // The first code stays while every call is counted: stop(0) then stop(2) leaves code 0 and two
  // stops.
  if (!stop_code_) stop_code_ = code;
  ++stops_;
}

void ScriptedHost::create_window(App&, const WindowSpec& window_spec) {
  {
    std::lock_guard lock(mu_);
    created_.push_back(window_spec);
    windows_.insert(window_spec.label);
  }
  if (geometry_.window(window_spec.label)) return;  // scripted by the test beforehand
  ScriptedWindow window;
  // Sizes are unsigned, so a negative one becomes 0 before the cast: -5 by 600 gives 0 by 600.
  window.inner_size = PhysicalSize{static_cast<std::uint32_t>(window_spec.width > 0 ? window_spec.width : 0),
                                   static_cast<std::uint32_t>(window_spec.height > 0 ? window_spec.height : 0)};
  geometry_.set_window(window_spec.label, window);
}

bool ScriptedHost::has_window(std::string_view label) const {
  std::lock_guard lock(mu_);
  return windows_.find(label) != windows_.end();
}

void ScriptedHost::window_op(std::string_view label, WindowOp op) {
  std::lock_guard lock(mu_);
  // An unknown window is reported before any scripted failure, and both throw before the operation
  // is recorded.
  if (windows_.find(label) == windows_.end()) throw map_framework_error("window not found");
  if (auto f = op_failures_.find(op); f != op_failures_.end()) throw map_framework_error(f->second);
  ops_.emplace_back(std::string(label), op);
}

std::optional<Theme> ScriptedHost::system_theme(std::string_view) {
  std::lock_guard lock(mu_);
  return theme_;
}

void ScriptedHost::set_background(std::string_view label, std::uint32_t rgba) {
  std::lock_guard lock(mu_);
  backgrounds_.emplace_back(std::string(label), rgba);
}

std::vector<std::pair<std::string, std::uint32_t>> ScriptedHost::backgrounds() const {
  std::lock_guard lock(mu_);
  return backgrounds_;
}

void ScriptedHost::deliver_event(const EventMessage& message) {
  std::function<void(const EventMessage&)> hook;
  {
    std::lock_guard lock(mu_);
    hook = on_deliver_;
  }
  if (hook) hook(message);
  std::lock_guard lock(mu_);
  // The flag is read after the hook has run, so a hook that calls fail_events(true) makes this
  // same delivery throw.
  if (fail_events_) throw map_framework_error("the webview is gone");
  events_.push_back(message);
}

void ScriptedHost::run_page_callback(std::string_view webview, std::uint64_t callback_id, const OkJson& argument) {
  std::lock_guard lock(mu_);
  if (fail_events_) throw map_framework_error("the webview is gone");
  callbacks_.push_back({std::string(webview), callback_id, argument.json});
}

std::vector<ScriptedHost::PageCallback> ScriptedHost::page_callbacks() const {
  std::lock_guard lock(mu_);
  return callbacks_;
}

void ScriptedHost::add_window(std::string label) {
  {
    std::lock_guard lock(mu_);
    windows_.insert(label);
  }
  // Geometry the test has already set is kept. The label is moved only here, after its last other
  // use.
  if (!geometry_.window(label)) geometry_.set_window(std::move(label), ScriptedWindow{});
}

void ScriptedHost::fail_window_op(WindowOp op, std::optional<std::string> text) {
  std::lock_guard lock(mu_);
  if (text) {
    op_failures_.insert_or_assign(op, std::move(*text));
  } else {
    op_failures_.erase(op);
  }
}

void ScriptedHost::fail_events(bool fail) {
  std::lock_guard lock(mu_);
  fail_events_ = fail;
}

void ScriptedHost::set_system_theme(std::optional<Theme> theme) {
  std::lock_guard lock(mu_);
  theme_ = theme;
}

std::size_t ScriptedHost::run_posted() {
  std::size_t n = 0;
  for (;;) {
    std::function<void()> task;
    {
      std::lock_guard lock(mu_);
      if (posted_.empty()) return n;
      task = std::move(posted_.front());
      posted_.pop_front();
    }
    // Unlike run(), this loop ignores the stop code and goes on until the queue is empty, counting
    // tasks that were posted by other tasks.
    task();
    ++n;
  }
}

void ScriptedHost::drop_posted() {
  // Declared outside the locked block, so the tasks are destroyed after the mutex is released and
  // their destructors may call the host.
  std::deque<std::function<void()>> dropped;
  {
    std::lock_guard lock(mu_);
    dropped.swap(posted_);
  }
}

std::vector<EventMessage> ScriptedHost::events() const {
  std::lock_guard lock(mu_);
  return events_;
}

std::vector<WindowSpec> ScriptedHost::created_windows() const {
  std::lock_guard lock(mu_);
  return created_;
}

std::vector<std::pair<std::string, WindowOp>> ScriptedHost::window_ops() const {
  std::lock_guard lock(mu_);
  return ops_;
}

std::optional<int> ScriptedHost::stop_code() const {
  std::lock_guard lock(mu_);
  return stop_code_;
}

std::size_t ScriptedHost::stops() const {
  std::lock_guard lock(mu_);
  return stops_;
}

}  // namespace qm::shell
