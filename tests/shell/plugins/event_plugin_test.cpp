// The core event plugin's host side: listeners registered by pages (target Any by default), the
// {"event", "id", "payload"} calls that emits make, emits to targets, unlisten, and listeners of a
// destroyed window.
#include "shell/page_listeners.h"

#include <gtest/gtest.h>

#include "support/plugin_test_support.h"

namespace qm::shell {
namespace {

using Json = nlohmann::json;
using testing::invoke;
using testing::ok_json;
using testing::rejection_text;
using testing::TempDir;

// The order of the members matters: the app is built on the folder's path, and the reference needs
// the app. Destruction runs the other way, so the app is gone before its folder.
struct EventFixture : ::testing::Test {
  TempDir dir;
  std::unique_ptr<testing::TestApp> t = testing::make_authorised_app(AppBuilder(), dir.path());
  App& app = *t->app;

  // Returns the id that the plugin gave the listener. This is not the handler number, which names
  // the page's callback.
  std::uint64_t listen(Json args) { return ok_json(invoke(app, "plugin:event|listen", args)).get<std::uint64_t>(); }
  // The calls the host was asked to make, in order, as pairs of callback id and parsed argument.
  // Parsing makes comparisons independent of the order of the keys.
  std::vector<std::pair<std::uint64_t, Json>> calls() const {
    std::vector<std::pair<std::uint64_t, Json>> out;
    for (const auto& c : t->host.page_callbacks()) out.emplace_back(c.callback_id, Json::parse(c.argument));
    return out;
  }
};

TEST_F(EventFixture, AListenerWithoutTargetHearsEveryEmitOfItsEvent) {
  const auto id = listen({{"event", "deep-link://new-url"}, {"handler", 7}});
  EXPECT_EQ(id, 1u);
  EXPECT_EQ(ok_json(invoke(app, "plugin:event|emit", {{"event", "deep-link://new-url"}, {"payload", {"quiremark://x"}}})),
            nullptr);
  app.emit_to("main", "deep-link://new-url", OkJson{"2"});
  app.emit("other-event", OkJson{"3"});
  // Three emits give two calls: the one aimed at "main" also reaches a listener without a target,
  // and the one for "other-event" is not heard.
  ASSERT_EQ(t->host.page_callbacks().size(), 2u);
  EXPECT_EQ(t->host.page_callbacks()[0].webview, "main");
  EXPECT_EQ(t->host.page_callbacks()[0].argument, R"({"event":"deep-link://new-url","id":1,"payload":["quiremark://x"]})");
  // The two numbers differ in meaning: 7 is the page's callback, which the host calls, and 1 is
  // the listener's id, which the page finds in the argument.
  EXPECT_EQ(calls()[1], (std::pair<std::uint64_t, Json>{7, {{"event", "deep-link://new-url"}, {"id", 1}, {"payload", 2}}}));
  // The headless event lines go on as before.
  EXPECT_EQ(t->host.events().size(), 3u);
}

TEST_F(EventFixture, AnEmitWithoutPayloadCarriesNull) {
  listen({{"event", "e"}, {"target", {{"kind", "Any"}}}, {"handler", 1}});
  invoke(app, "plugin:event|emit", {{"event", "e"}});
  // The key stays in the call with null as its value, so a page's handler can read "payload" in
  // every case.
  EXPECT_EQ(t->host.page_callbacks().at(0).argument, R"({"event":"e","id":1,"payload":null})");
}

// Any on either side matches everything, and AnyLabel matches by label alone. Webview and
// WebviewWindow reach each other under the same label, but Window and Webview do not. Labels are
// compared with case: "main" is not "Main".
TEST_F(EventFixture, EmitsToATargetReachTheListenersThatNameIt) {
  struct Case {
    Json listener;
    Json emitted;
    bool reaches;
  } cases[] = {
      {{{"kind", "Any"}}, {{"kind", "Window"}, {"label", "x"}}, true},
      {{{"kind", "Window"}, {"label", "main"}}, {{"kind", "Any"}}, true},
      {{{"kind", "Window"}, {"label", "main"}}, {{"kind", "Window"}, {"label", "main"}}, true},
      {{{"kind", "Window"}, {"label", "main"}}, {{"kind", "Window"}, {"label", "other"}}, false},
      {{{"kind", "Window"}, {"label", "main"}}, {{"kind", "Webview"}, {"label", "main"}}, false},
      {{{"kind", "Window"}, {"label", "main"}}, {{"kind", "AnyLabel"}, {"label", "main"}}, true},
      {{{"kind", "AnyLabel"}, {"label", "main"}}, {{"kind", "Webview"}, {"label", "main"}}, true},
      {{{"kind", "WebviewWindow"}, {"label", "main"}}, {{"kind", "Webview"}, {"label", "main"}}, true},
      {{{"kind", "Webview"}, {"label", "main"}}, {{"kind", "WebviewWindow"}, {"label", "main"}}, true},
      {{{"kind", "Webview"}, {"label", "main"}}, {{"kind", "WebviewWindow"}, {"label", "Main"}}, false},
  };
  // Each case gets its own event name (e100, e101 and so on) because the listeners of earlier
  // cases stay registered and would otherwise answer too.
  std::uint64_t handler = 100;
  for (const auto& c : cases) {
    const std::string event = "e" + std::to_string(handler);
    listen({{"event", event}, {"target", c.listener}, {"handler", handler}});
    // The host's list of calls grows over the whole loop, so only the difference tells whether
    // this emit arrived.
    const auto before = t->host.page_callbacks().size();
    invoke(app, "plugin:event|emit_to", {{"target", c.emitted}, {"event", event}, {"payload", handler}});
    EXPECT_EQ(t->host.page_callbacks().size() - before, c.reaches ? 1u : 0u)
        << c.listener.dump() << " <- " << c.emitted.dump();
    ++handler;
  }
  // The event line names the target's label.
  EXPECT_EQ(t->host.events().back().target, "Main");
}

TEST_F(EventFixture, UnlistenStopsDeliveryAndADestroyedWindowLosesItsListeners) {
  const auto a = listen({{"event", "e"}, {"handler", 1}});
  listen({{"event", "e"}, {"handler", 2}});
  EXPECT_EQ(ok_json(invoke(app, "plugin:event|unlisten", {{"event", "e"}, {"eventId", a}})), nullptr);
  // Unknown ids and other events change nothing.
  invoke(app, "plugin:event|unlisten", {{"event", "f"}, {"eventId", 2}});
  // An id counts only together with its event, and an id that was never given out is no error.
  invoke(app, "plugin:event|unlisten", {{"event", "e"}, {"eventId", 99}});
  app.emit("e", OkJson{"0"});
  ASSERT_EQ(t->host.page_callbacks().size(), 1u);
  // The remaining call belongs to the second handler: the first was removed, and the two calls
  // without effect left this one in place.
  EXPECT_EQ(t->host.page_callbacks()[0].callback_id, 2u);

  app.window_event("main", WindowEvent{WindowEvent::Kind::Destroyed});
  EXPECT_EQ(app.page_listeners().size(), 0u);
  // The count stays at 1 after this emit: the destroyed window's listener is gone, so the host
  // isn't asked to call into it.
  app.emit("e", OkJson{"0"});
  EXPECT_EQ(t->host.page_callbacks().size(), 1u);
}

TEST_F(EventFixture, AWebviewThatCannotBeReachedDoesNotFailTheEmit) {
  listen({{"event", "e"}, {"handler", 1}});
  app.page_listeners().deliver(t->host, "e", nullptr, OkJson{"1"});
  // Shows that the listener is reached while the host works. Without this, the check below would
  // also pass if nothing were delivered at all.
  EXPECT_EQ(t->host.page_callbacks().size(), 1u);
  t->host.fail_events(true);
  // A page that can't be called must not make the emit fail for the code that sent it, so the
  // failure has to end inside deliver.
  EXPECT_NO_THROW(app.page_listeners().deliver(t->host, "e", nullptr, OkJson{"1"}));
}

TEST_F(EventFixture, MalformedArgumentsAreRefusedWithTheArgumentsText) {
  const std::string bad_kind = rejection_text(invoke(app, "plugin:event|listen",
                                                     {{"event", "e"}, {"target", {{"kind", "Tray"}}}, {"handler", 1}}));
  // Only the fixed beginning is compared, which names the argument and the command; the detail
  // after it is left open.
  EXPECT_TRUE(bad_kind.starts_with("invalid args `target` for command `plugin:event|listen`: ")) << bad_kind;
  EXPECT_EQ(rejection_text(invoke(app, "plugin:event|listen", {{"event", "e"}})),
            "invalid args `handler` for command `plugin:event|listen`: command plugin:event|listen missing required "
            "key handler");
  // Neither refused call left a listener behind, so a page that gets a rejection has nothing to
  // unlisten.
  EXPECT_EQ(app.page_listeners().size(), 0u);
}

TEST(EventTargets, LabelsAndMatching) {
  // Any has no label of its own and gives an empty text.
  EXPECT_EQ(target_label(EventTarget{AnyTarget{}}), "");
  EXPECT_EQ(target_label(EventTarget{WebviewTarget{"w"}}), "w");
  EXPECT_TRUE(target_reaches(AnyLabelTarget{"a"}, WebviewWindowTarget{"a"}));
  EXPECT_FALSE(target_reaches(AnyLabelTarget{"a"}, WebviewWindowTarget{"b"}));
}

}  // namespace
}  // namespace qm::shell
