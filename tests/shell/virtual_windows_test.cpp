// Virtual windows as a window manager would treat them: maximising fills the work area and restoring
// brings the frame back, fullscreen covers the monitor, limits hold, focus moves between windows, and
// each change is reported once, after the change, in the order it happened.
#include "shell/virtual_windows.h"

#include <gtest/gtest.h>

#include "core/command_error.h"

namespace qm::shell {
namespace {

struct Recorder {
  std::vector<std::string> events;
  WindowEventSink sink() {
    return [this](const std::string& label, const WindowEvent& e) {
      std::string text = label + " ";
      switch (e.kind) {
        case WindowEvent::Kind::Resized: text += fmt::format("resized {}x{}", e.size.width, e.size.height); break;
        case WindowEvent::Kind::Moved: text += fmt::format("moved {},{}", e.position.x, e.position.y); break;
        case WindowEvent::Kind::FocusChanged: text += e.focused ? "focus" : "blur"; break;
        case WindowEvent::Kind::ThemeChanged: text += e.theme == Theme::Dark ? "dark" : "light"; break;
        case WindowEvent::Kind::CloseRequested: text += "close requested"; break;
        case WindowEvent::Kind::Destroyed: text += "destroyed"; break;
        default: text += "other"; break;
      }
      events.push_back(text);
    };
  }
};

TEST(VirtualWindows, AWindowManagersRules) {
  VirtualWindows w({headless_monitor()});
  Recorder r;
  w.set_event_sink(r.sink());
  VirtualWindow main;
  main.outer_position = {100, 50};
  main.inner_size = {1000, 700};
  w.put("main", main);
  w.put("other", VirtualWindow{});

  w.maximize("main");
  w.maximize("main");  // already maximised: nothing changes
  EXPECT_EQ(r.events, (std::vector<std::string>{"main resized 1920x1040", "main moved 0,0"}));
  w.set_fullscreen("main", true);
  EXPECT_EQ(w.inner_size("main").height, 1080u);
  w.set_fullscreen("main", false);
  EXPECT_EQ(w.inner_size("main").height, 1040u);  // back to maximised
  w.act("main", WindowAction::Unmaximize);
  EXPECT_EQ(w.outer_position("main").x, 100);
  EXPECT_EQ(w.inner_size("main").width, 1000u);

  r.events.clear();
  w.set_flag("main", WindowFlag::Focused, true);
  w.set_flag("other", WindowFlag::Focused, true);
  w.act("other", WindowAction::Minimize);
  EXPECT_EQ(r.events, (std::vector<std::string>{"main focus", "main blur", "other focus", "other blur"}));

  r.events.clear();
  w.set_size_limits("main", SizeLimits{1100, std::nullopt, std::nullopt, 650});
  EXPECT_EQ(r.events, (std::vector<std::string>{"main resized 1100x650"}));
  w.set_size("main", LogicalSize{500, 500});
  EXPECT_EQ(w.inner_size("main").width, 1100u);  // the height has no lower limit: 500

  r.events.clear();
  w.set_theme("main", Theme::Dark);
  w.set_theme("main", Theme::Dark);
  w.set_theme("main", std::nullopt);
  w.act("main", WindowAction::Center);
  w.act("main", WindowAction::Close);
  w.act("main", WindowAction::Destroy);
  EXPECT_EQ(r.events, (std::vector<std::string>{"main dark", "main light", "main moved 410,270", "main close requested",
                                                "main destroyed"}));
  EXPECT_EQ(w.window_labels(), (std::vector<std::string>{"other"}));
  EXPECT_THROW(w.title("main"), qm::CommandError);
}

}  // namespace
}  // namespace qm::shell
