/*
 * Keeps the listeners in one vector and fans each emit out to those that match. deliver filters by
 * event name, then through target_reaches, and builds a private list of calls while it holds the
 * lock; the host runs them from that list afterwards. A listener removed between the two steps is
 * therefore still called for the emit under way.
 */
#include "shell/page_listeners.h"

#include <algorithm>

#include "core/log.h"
#include "core/system_error_text.h"
#include "shell/host.h"
#include "shell/ok_encoded.h"

namespace qm::shell {

namespace {

// The argument of a listener's page callback.
struct ListenerCall {
  std::string event;
  std::uint64_t id;
  json::RawJson payload;
};
constexpr auto describe_record(json::RecordTag<ListenerCall>) {
  using namespace json;
  return record<ListenerCall>("ListenerCall", Unknown::ignore, member("event", &ListenerCall::event),
                              member("id", &ListenerCall::id), member("payload", &ListenerCall::payload));
}

}  // namespace

std::string_view target_label(const EventTarget& target) {
  return std::visit(
      [](const auto& t) -> std::string_view {
        // Must be decided at compile time: AnyTarget has no label, so the other branch would not
        // compile for it. The view returned points into `target` and lasts no longer than it does.
        if constexpr (std::is_same_v<std::decay_t<decltype(t)>, AnyTarget>) {
          return {};
        } else {
          return t.label;
        }
      },
      target);
}

// The Any test comes first because Any's label is empty and would fail the label comparison
// against a named target. Window "main" reaches WebviewWindow "main", but not Webview "main": the
// labels agree, yet neither side is a wider kind and the variant indexes, 2 and 3, differ.
bool target_reaches(const EventTarget& emitted, const EventTarget& listener) {
  if (std::holds_alternative<AnyTarget>(emitted) || std::holds_alternative<AnyTarget>(listener)) return true;
  if (target_label(emitted) != target_label(listener)) return false;
  if (std::holds_alternative<AnyLabelTarget>(emitted) || std::holds_alternative<AnyLabelTarget>(listener)) return true;
  // A webview window is a window and a webview at once.
  if (std::holds_alternative<WebviewWindowTarget>(emitted) || std::holds_alternative<WebviewWindowTarget>(listener)) {
    return true;
  }
  return emitted.index() == listener.index();
}

std::uint64_t PageListeners::listen(std::string webview, std::string event, EventTarget target,
                                    std::uint64_t handler) {
  std::lock_guard lock(mu_);
  // Taken under the same lock as the append, so the vector stays in ascending id order. After ids
  // 1 and 2, removing 2 still makes the next one 3.
  const std::uint64_t id = next_id_++;
  listeners_.push_back(Listener{id, std::move(webview), std::move(event), std::move(target), handler});
  return id;
}

bool PageListeners::unlisten(std::string_view webview, std::string_view event, std::uint64_t event_id) {
  std::lock_guard lock(mu_);
  const auto it = std::find_if(listeners_.begin(), listeners_.end(), [&](const Listener& l) {
    // The id alone would find the listener; comparing event and webview too keeps one page from
    // removing another's.
    return l.id == event_id && l.event == event && l.webview == webview;
  });
  if (it == listeners_.end()) return false;
  listeners_.erase(it);
  return true;
}

void PageListeners::drop_webview(std::string_view webview) {
  std::lock_guard lock(mu_);
  std::erase_if(listeners_, [&](const Listener& l) { return l.webview == webview; });
}

void PageListeners::deliver(Host& host, std::string_view event, const EventTarget* target, const OkJson& payload) {
  struct Call {
    std::string webview;
    std::uint64_t handler;
    OkJson argument;
  };
  std::vector<Call> calls;
  {
    std::lock_guard lock(mu_);
    for (const Listener& l : listeners_) {
      if (l.event != event || (target != nullptr && !target_reaches(*target, l.target))) continue;
      calls.push_back(Call{l.webview, l.handler,
                           ok_encoded(ListenerCall{std::string(event), l.id, json::RawJson{payload.json, payload.ascii}})});
    }
  }
  // The lock is free here because a callback may lead back into listen or unlisten, which would
  // deadlock on the non-recursive mutex.
  for (auto& c : calls) {
    try {
      host.run_page_callback(c.webview, c.handler, std::move(c.argument));
    } catch (const std::exception& e) {
      log::warn("quire_mark_desktop_lib", "an event listener of the webview {} could not be called: {}", c.webview,
                exception_text(e));
    }
  }
}

std::size_t PageListeners::size() const {
  std::lock_guard lock(mu_);
  return listeners_.size();
}

}  // namespace qm::shell

namespace qm::shell {

bool PageListeners::has_listener(std::string_view event) const {
  std::lock_guard lock(mu_);
  return std::any_of(listeners_.begin(), listeners_.end(), [&](const Listener& l) { return l.event == event; });
}

}  // namespace qm::shell
