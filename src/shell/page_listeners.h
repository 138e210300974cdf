// PageListeners: the event listeners that pages registered through "plugin:event|listen", each with its
// event name, its target and the page callback the shell calls with {"event", "id", "payload"}. An emit
// reaches every listener of its event; an emit to a target reaches the listeners whose target is Any or
// names the same thing (a label target of any kind matches "AnyLabel" of that label, and a webview
// window is both a window and a webview).
//
// Thread-safe: one lock guards the registry; callbacks are run after the lock is released.
#pragma once

#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "json/record.h"
#include "shell/invoke.h"

namespace qm::shell {

class Host;

// The event targets of listening and emitting, {"kind": …} with a "label" for all but Any.
struct AnyTarget {};
struct AnyLabelTarget { std::string label; };
struct WindowTarget { std::string label; };
struct WebviewTarget { std::string label; };
struct WebviewWindowTarget { std::string label; };
using EventTarget = std::variant<AnyTarget, AnyLabelTarget, WindowTarget, WebviewTarget, WebviewWindowTarget>;

constexpr auto describe_record(json::RecordTag<AnyTarget>) { return json::unit_variant<AnyTarget>(); }
constexpr auto describe_record(json::RecordTag<AnyLabelTarget>) {
  return json::record<AnyLabelTarget>("", json::Unknown::ignore, json::member("label", &AnyLabelTarget::label));
}
constexpr auto describe_record(json::RecordTag<WindowTarget>) {
  return json::record<WindowTarget>("", json::Unknown::ignore, json::member("label", &WindowTarget::label));
}
constexpr auto describe_record(json::RecordTag<WebviewTarget>) {
  return json::record<WebviewTarget>("", json::Unknown::ignore, json::member("label", &WebviewTarget::label));
}
constexpr auto describe_record(json::RecordTag<WebviewWindowTarget>) {
  return json::record<WebviewWindowTarget>("", json::Unknown::ignore,
                                           json::member("label", &WebviewWindowTarget::label));
}
constexpr auto describe_union(json::UnionTag<EventTarget>) {
  return json::internally_tagged<EventTarget>("EventTarget", "kind",
                                              {"Any", "AnyLabel", "Window", "Webview", "WebviewWindow"},
                                              {"Any", "AnyLabel", "Window", "Webview", "WebviewWindow"});
}

// Whether an emit to `emitted` reaches a listener registered with `listener`.
bool target_reaches(const EventTarget& emitted, const EventTarget& listener);

// The label a target names; empty for Any.
std::string_view target_label(const EventTarget& target);

class PageListeners {
 public:
  // Registers a listener of `webview`; returns its event id (ascending from 1, never reused).
  std::uint64_t listen(std::string webview, std::string event, EventTarget target, std::uint64_t handler);
  // Removes the listener `event_id` of that event in that webview; false when there was none.
  bool unlisten(std::string_view webview, std::string_view event, std::uint64_t event_id);
  // Forgets every listener of a webview that is gone.
  void drop_webview(std::string_view webview);

  // Calls the callback of every listener of `event` that the emit reaches (all of them when `target` is
  // null) with {"event", "id", "payload"}. A webview that cannot be reached is logged and skipped, so one
  // dead page never stops delivery to the others.
  void deliver(Host& host, std::string_view event, const EventTarget* target, const OkJson& payload);

  std::size_t size() const;
  // Whether any page listens to `event`.
  bool has_listener(std::string_view event) const;

 private:
  struct Listener {
    std::uint64_t id;
    std::string webview;
    std::string event;
    EventTarget target;
    std::uint64_t handler;
  };
  mutable std::mutex mu_;
  std::uint64_t next_id_ = 1;
  std::vector<Listener> listeners_;  // in registration order
};

}  // namespace qm::shell
