// The window and webview commands over the scripted window controls, through the shell's invoke path:
// wrapped sizes and positions at the window's scale, maximising and toggling, the state flags, size
// limits, monitors, and the argument errors of malformed values.
#include "shell/plugins/window_plugin.h"

#include <gtest/gtest.h>

#include "support/plugin_test_support.h"
#include "shell/virtual_windows.h"

namespace qm::shell {
namespace {

using testing::invoke;
using testing::ok_json;
using testing::rejection_text;

// A test builds a WindowFixture whose host has a window "main", scripts the window's geometry and
// the monitors where it needs definite numbers, then sends commands by name and compares what
// comes back. State set by one command is held by the scripted host and read again through a later
// query command, so the order of the calls within a test matters. Replies are mostly compared as
// parsed JSON; one test compares their exact texts, and the last one reads rejections.
struct WindowFixture {
  // Declared before t, so the application is destroyed first and its directory goes after it.
  testing::TempDir dir;
  std::unique_ptr<testing::TestApp> t = testing::make_test_app(AppBuilder{}, dir.path());
  WindowFixture() { t->host.add_window("main"); }
  App& app() { return *t->app; }
  // A window command by its name, or any command by its key.
  nlohmann::json ok(std::string cmd, nlohmann::json args = {{"label", "main"}}) {
    // A bare "set_size" becomes "plugin:window|set_size", while a name with a colon, such as
    // "plugin:webview|webview_size", goes through unchanged. Arguments given by a test replace the
    // default object entirely, so they have to repeat the label where the command needs one.
    if (cmd.find(':') == std::string::npos) cmd = "plugin:window|" + cmd;
    return ok_json(invoke(app(), std::move(cmd), std::move(args)));
  }
};

TEST(WindowPlugin, SetSizeAnswersThePhysicalInnerSize) {
  struct Case {
    const char* rule;
    double scale;
    nlohmann::json value;
    nlohmann::json inner;
  };
  // With the scale at 1.5, a logical 333.3 is 499.95 physical pixels and rounds to 500, where
  // cutting off the fraction would give 499; the height 10 becomes 15.
  const Case cases[] = {
      {"a logical size at scale 1", 1.0, {{"Logical", {{"width", 800}, {"height", 600}}}}, {{"width", 800}, {"height", 600}}},
      {"a logical size is multiplied by the scale", 2.0, {{"Logical", {{"width", 800}, {"height", 600}}}},
       {{"width", 1600}, {"height", 1200}}},
      {"a physical size is taken as it is", 2.0, {{"Physical", {{"width", 800}, {"height", 600}}}},
       {{"width", 800}, {"height", 600}}},
      {"a fractional logical size is rounded", 1.5, {{"Logical", {{"width", 333.3}, {"height", 10}}}},
       {{"width", 500}, {"height", 15}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.rule);
    WindowFixture f;
    // The starting size of 100x100 equals none of the expected sizes, so a set_size that did
    // nothing would fail every case. The scale has to be in place before set_size, which converts
    // with it.
    f.t->host.geometry().set_window("main", ScriptedWindow{{0, 0}, {100, 100}, c.scale});
    EXPECT_TRUE(f.ok("set_size", {{"label", "main"}, {"value", c.value}}).is_null());
    EXPECT_EQ(f.ok("inner_size"), c.inner);
    // The scripted window has no frame around its contents, so the outer size equals the inner
    // one.
    EXPECT_EQ(f.ok("outer_size"), c.inner);
  }
}

TEST(WindowPlugin, MaximiseToggleAndTheTitleBarDoubleClick) {
  WindowFixture f;
  // The monitor decides what maximising gives: this one is 1920x1080 with a work area of
  // 1920x1040, so the height checked below is 1040 and not 1080.
  f.t->host.geometry().set_monitors({headless_monitor()});
  f.t->host.geometry().set_window("main", ScriptedWindow{{100, 50}, {800, 600}});
  EXPECT_EQ(f.ok("is_maximized"), false);
  f.ok("maximize");
  EXPECT_EQ(f.ok("is_maximized"), true);
  // A maximised window fills the work area of its monitor.
  EXPECT_EQ(f.ok("inner_size"), (nlohmann::json{{"width", 1920}, {"height", 1040}}));
  // Maximising moves the window to the origin of the work area as well, away from 100,50.
  EXPECT_EQ(f.ok("outer_position"), (nlohmann::json{{"x", 0}, {"y", 0}}));
  // Toggling back has to restore both size and position from before the maximising, which the next
  // checks compare with the scripted 800x600 at 100,50.
  f.ok("toggle_maximize");
  EXPECT_EQ(f.ok("is_maximized"), false);
  EXPECT_EQ(f.ok("inner_size"), (nlohmann::json{{"width", 800}, {"height", 600}}));
  EXPECT_EQ(f.ok("outer_position"), (nlohmann::json{{"x", 100}, {"y", 50}}));
  f.ok("internal_toggle_maximize");
  EXPECT_EQ(f.ok("is_maximized"), true);
  // Back to the restored state, so that a toggle that is ignored leaves is_maximized false and one
  // that works makes it true.
  f.ok("unmaximize");
  // The double click of the title bar leaves a window alone that may not be resized.
  f.ok("set_resizable", {{"label", "main"}, {"value", false}});
  f.ok("internal_toggle_maximize");
  EXPECT_EQ(f.ok("is_maximized"), false);
  // The plain toggle does not look at the resizable flag: the same window that ignored the double
  // click is maximised here.
  f.ok("toggle_maximize");
  EXPECT_EQ(f.ok("is_maximized"), true);
}

TEST(WindowPlugin, FlagsTitleThemeAndLimits) {
  WindowFixture f;
  struct Flag {
    const char* setter;
    const char* query;
  };
  // These six flags start out true, so each is set to false to see a change. Querying before
  // setting also shows that no earlier round of the loop has switched the flag off.
  for (const Flag& flag : {Flag{"set_decorations", "is_decorated"}, Flag{"set_resizable", "is_resizable"},
                           Flag{"set_maximizable", "is_maximizable"}, Flag{"set_minimizable", "is_minimizable"},
                           Flag{"set_closable", "is_closable"}, Flag{"set_enabled", "is_enabled"}}) {
    SCOPED_TRACE(flag.setter);
    EXPECT_EQ(f.ok(flag.query), true);
    f.ok(flag.setter, {{"label", "main"}, {"value", false}});
    EXPECT_EQ(f.ok(flag.query), false);
  }
  // This flag starts out false, the opposite of those in the loop, and so is checked by itself.
  EXPECT_EQ(f.ok("is_always_on_top"), false);
  f.ok("set_always_on_top", {{"label", "main"}, {"value", true}});
  EXPECT_EQ(f.ok("is_always_on_top"), true);

  f.ok("hide");
  EXPECT_EQ(f.ok("is_visible"), false);
  f.ok("show");
  f.ok("set_focus");
  EXPECT_EQ(f.ok("is_focused"), true);
  f.ok("minimize");
  EXPECT_EQ(f.ok("is_minimized"), true);
  // Minimising takes the focus away without a command of its own; the check depends on the
  // set_focus before it having given the window the focus.
  EXPECT_EQ(f.ok("is_focused"), false);
  f.ok("unminimize");
  EXPECT_EQ(f.ok("is_minimized"), false);

  f.ok("set_title", {{"label", "main"}, {"value", "Reading"}});
  EXPECT_EQ(f.ok("title"), "Reading");
  EXPECT_EQ(f.ok("theme"), "light");
  f.ok("set_theme", {{"label", "main"}, {"value", "dark"}});
  EXPECT_EQ(f.ok("theme"), "dark");
  // A null theme drops the explicit choice, and the window reports "light" again, as it did before
  // any theme was set.
  f.ok("set_theme", {{"label", "main"}, {"value", nullptr}});
  EXPECT_EQ(f.ok("theme"), "light");

  // Limits keep the size within them, and null removes one again.
  f.ok("set_min_size", {{"label", "main"}, {"value", {{"Logical", {{"width", 900}, {"height", 700}}}}}});
  // No set_size was sent: setting the minimum alone already brings the window up to 900x700.
  EXPECT_EQ(f.ok("inner_size"), (nlohmann::json{{"width", 900}, {"height", 700}}));
  f.ok("set_max_size", {{"label", "main"}, {"value", {{"Logical", {{"width", 1000}, {"height", 800}}}}}});
  // Both limits act on one request, each on its own axis: the width 2000 is cut to 1000 and the
  // height 100 is raised to 700.
  f.ok("set_size", {{"label", "main"}, {"value", {{"Logical", {{"width", 2000}, {"height", 100}}}}}});
  EXPECT_EQ(f.ok("inner_size"), (nlohmann::json{{"width", 1000}, {"height", 700}}));
  // This command replaces all four limits at once, each wrapped in its unit separately. The
  // earlier maximum width of 1000 gives way to 1200, and the minimum height of 700 is gone, so the
  // same request now ends at 1200x100.
  f.ok("set_size_constraints",
       {{"label", "main"},
        {"value", {{"minWidth", nullptr}, {"minHeight", nullptr}, {"maxWidth", {{"Logical", 1200}}}, {"maxHeight", nullptr}}}});
  f.ok("set_size", {{"label", "main"}, {"value", {{"Logical", {{"width", 2000}, {"height", 100}}}}}});
  EXPECT_EQ(f.ok("inner_size"), (nlohmann::json{{"width", 1200}, {"height", 100}}));

  // Things a Linux desktop does not have succeed without effect; mobile names are null.
  for (const char* name : {"set_effects", "set_shadow", "set_progress_bar", "set_badge_count", "set_overlay_icon"}) {
    // The reply has to be a success holding null; a rejection would not do, even though the
    // command changes nothing.
    EXPECT_TRUE(f.ok(name, {{"label", "main"}, {"value", nullptr}}).is_null()) << name;
  }
  EXPECT_TRUE(f.ok("activity_name").is_null());
  EXPECT_TRUE(f.ok("scene_identifier").is_null());
}

TEST(WindowPlugin, MonitorsOfTheCallingWindow) {
  WindowFixture f;
  Monitor second = headless_monitor();
  second.name = "right";
  // The second monitor begins where the first, 1920 wide, ends. Its work area is given in the same
  // desktop coordinates and has to move along with it.
  second.position = {1920, 0};
  second.work_area_position = {1920, 0};
  second.scale_factor = 2;
  f.t->host.geometry().set_monitors({headless_monitor(), second});
  // The window's left edge at x 2000 lies 80 pixels inside the second monitor, so the current
  // monitor differs from the primary one.
  f.t->host.geometry().set_window("main", ScriptedWindow{{2000, 100}, {800, 600}});
  const nlohmann::json first = {{"name", "headless"},
                                {"scaleFactor", 1.0},
                                {"position", {{"x", 0}, {"y", 0}}},
                                {"size", {{"width", 1920}, {"height", 1080}}},
                                {"workArea", {{"position", {{"x", 0}, {"y", 0}}}, {"size", {{"width", 1920}, {"height", 1040}}}}}};
  EXPECT_EQ(f.ok("primary_monitor", nlohmann::json::object()), first);
  // The empty object carries no label, so the window asked about is the calling one.
  EXPECT_EQ(f.ok("current_monitor", nlohmann::json::object())["name"], "right");
  EXPECT_EQ(f.ok("available_monitors", nlohmann::json::object()).size(), 2u);
  EXPECT_EQ(f.ok("monitor_from_point", {{"x", 10}, {"y", 10}}), first);
  // Both monitors start at x 0 or further right, so x -10 is on neither; the answer is null, not
  // the nearest monitor.
  EXPECT_TRUE(f.ok("monitor_from_point", {{"x", -10}, {"y", 10}}).is_null());
  EXPECT_EQ(f.ok("cursor_position", nlohmann::json::object()), (nlohmann::json{{"x", 0}, {"y", 0}}));
  // Braces around a single string make a JSON array of one element here, not a string.
  EXPECT_EQ(f.ok("get_all_windows", nlohmann::json::object()), (nlohmann::json{"main"}));
}

TEST(WindowPlugin, WebviewsFillTheirWindows) {
  WindowFixture f;
  f.t->host.geometry().set_window("main", ScriptedWindow{{10, 20}, {640, 480}});
  // The extra pair of braces makes this an array holding one object with two keys.
  EXPECT_EQ(ok_json(invoke(f.app(), "plugin:webview|get_all_webviews")),
            (nlohmann::json{{{"windowLabel", "main"}, {"label", "main"}}}));
  EXPECT_EQ(ok_json(invoke(f.app(), "plugin:webview|webview_size", {{"label", "main"}})),
            (nlohmann::json{{"width", 640}, {"height", 480}}));
  // The position is relative to the window, so it is 0,0 although the window itself stands at
  // 10,20.
  EXPECT_EQ(ok_json(invoke(f.app(), "plugin:webview|webview_position", {{"label", "main"}})),
            (nlohmann::json{{"x", 0}, {"y", 0}}));
  EXPECT_TRUE(ok_json(invoke(f.app(), "plugin:webview|internal_toggle_devtools")).is_null());
  // The command answers null, so its effect is read from the scripted state directly.
  EXPECT_TRUE(f.t->host.geometry().state("main")->devtools_open);
}

// Comparing the raw text pins what a parsed comparison lets through: the order of the keys, 1.0 as
// against 1, and the escaping. nlohmann::json sorts object keys by default, so "width" before
// "height" would not be noticed there.
TEST(WindowPlugin, RepliesAsTheirTexts) {
  WindowFixture f;
  f.t->host.add_window("second \"one\"");
  f.t->host.geometry().set_window("main", ScriptedWindow{{10, 20}, {640, 480}, 1.5});
  Monitor unnamed = headless_monitor();
  // An empty name has to be answered as null, not as an empty string.
  unnamed.name.clear();
  f.t->host.geometry().set_monitors({headless_monitor(), unnamed});
  const auto text = [&](std::string cmd, nlohmann::json args = {{"label", "main"}}) {
    // A rejection makes std::get throw, which fails the test.
    return std::get<OkJson>(invoke(f.app(), std::move(cmd), std::move(args))).json;
  };
  EXPECT_EQ(text("plugin:window|get_all_windows", nlohmann::json::object()), R"(["main","second \"one\""])");
  EXPECT_EQ(text("plugin:window|scale_factor"), "1.5");
  // The scale is 1.5 here and the size still 640x480: inner_size answers physical pixels.
  EXPECT_EQ(text("plugin:window|inner_size"), R"({"width":640,"height":480})");
  f.ok("set_title", {{"label", "main"}, {"value", "Quire \"1\"\n"}});
  // In the raw literal \n is a backslash and a letter, so the reply has to hold the escape and not
  // a line break.
  EXPECT_EQ(text("plugin:window|title"), R"("Quire \"1\"\n")");
  // The part both monitors share. It closes the monitor's own object at its end, and the opening
  // brace comes with the name in front of it.
  const std::string monitor = R"("scaleFactor":1.0,"position":{"x":0,"y":0},"size":{"width":1920,"height":1080},)"
                              R"("workArea":{"position":{"x":0,"y":0},"size":{"width":1920,"height":1040}}})";
  EXPECT_EQ(text("plugin:window|available_monitors", nlohmann::json::object()),
            R"([{"name":"headless",)" + monitor + R"(,{"name":null,)" + monitor + "]");
  EXPECT_EQ(text("plugin:window|primary_monitor", nlohmann::json::object()), R"({"name":"headless",)" + monitor);
  EXPECT_EQ(text("plugin:webview|get_all_webviews", nlohmann::json::object()),
            R"([{"windowLabel":"main","label":"main"},{"windowLabel":"second \"one\"","label":"second \"one\""}])");
}

TEST(WindowPlugin, MalformedValuesAndUnknownWindows) {
  WindowFixture f;
  struct Case {
    const char* cmd;
    nlohmann::json args;
    const char* text;
  };
  // A rejected argument is named together with the full command key, then the reason. The four
  // reasons are a wrapper that is neither Logical nor Physical, a field of the wrong type, and two
  // names outside their known sets.
  const Case cases[] = {
      {"plugin:window|set_size", {{"label", "main"}, {"value", {{"Wide", 3}}}},
       "invalid args `value` for command `plugin:window|set_size`: expected a size wrapped as {\"Logical\": …} or "
       "{\"Physical\": …}"},
      {"plugin:window|set_position", {{"label", "main"}, {"value", {{"Logical", {{"x", "left"}, {"y", 0}}}}}},
       "invalid args `value` for command `plugin:window|set_position`: expected a finite number \"x\""},
      {"plugin:window|start_resize_dragging", {{"label", "main"}, {"value", "Up"}},
       "invalid args `value` for command `plugin:window|start_resize_dragging`: unknown resize direction `Up`"},
      {"plugin:window|set_theme", {{"label", "main"}, {"value", "sepia"}},
       "invalid args `value` for command `plugin:window|set_theme`: unknown theme `sepia`"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(rejection_text(invoke(f.app(), c.cmd, c.args)), c.text) << c.cmd;
  }
  const Reply missing = invoke(f.app(), "plugin:window|is_maximized", {{"label", "other"}});
  // An ASSERT, because std::get on the next line would throw if the reply were not an error.
  ASSERT_TRUE(std::holds_alternative<CommandError>(missing));
  EXPECT_EQ(std::get<CommandError>(missing).message, "window not found");
}

}  // namespace
}  // namespace qm::shell
