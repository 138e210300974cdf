// The exact texts of the window values the page receives: sizes, positions, monitors (named, unnamed, at a
// fractional scale, in a list) and the payload of every built-in window event, byte for byte.
#include "shell/window_values.h"

#include <gtest/gtest.h>

#include "context/shell_names.h"

namespace qm::shell {
namespace {

// Only the name and scale vary. The work area starts 40 lower and is 40 shorter than the monitor,
// so both end at the same bottom edge (40 + 1040 = 1080), and the negative x checks that signs
// survive.
Monitor sample_monitor(std::string name, double scale) {
  Monitor m;
  m.name = std::move(name);
  m.scale_factor = scale;
  m.position = {-1920, 0};
  m.size = {1920, 1080};
  m.work_area_position = {-1920, 40};
  m.work_area_size = {1920, 1040};
  return m;
}

TEST(WindowValues, SizesPositionsAndMonitorsAsTheirTexts) {
  EXPECT_EQ(encode_physical_size({800, 600}), R"({"width":800,"height":600})");
  // The largest unsigned 32-bit value would come out negative if the width passed through a signed
  // 32-bit type.
  EXPECT_EQ(encode_physical_size({4294967295u, 0}), R"({"width":4294967295,"height":0})");
  // The lowest 32-bit int is written as a subtraction because 2147483648 on its own does not fit
  // an int.
  EXPECT_EQ(encode_physical_position({-2147483647 - 1, 7}), R"({"x":-2147483648,"y":7})");
  // No monitor at all is a bare null, unlike a monitor without a name, which is still a full
  // object.
  EXPECT_EQ(encode_monitor(std::nullopt), "null");
  // The quotes in the name must come out escaped, and a whole scale keeps its decimal: 1.0, not 1.
  const std::string named = R"({"name":"DP-\"1\"","scaleFactor":1.0,"position":{"x":-1920,"y":0},)"
                            R"("size":{"width":1920,"height":1080},)"
                            R"("workArea":{"position":{"x":-1920,"y":40},"size":{"width":1920,"height":1040}}})";
  EXPECT_EQ(encode_monitor(sample_monitor("DP-\"1\"", 1.0)), named);
  // An empty name is sent as null, not as an empty string.
  const std::string unnamed = R"({"name":null,"scaleFactor":1.25,"position":{"x":-1920,"y":0},)"
                              R"("size":{"width":1920,"height":1080},)"
                              R"("workArea":{"position":{"x":-1920,"y":40},"size":{"width":1920,"height":1040}}})";
  EXPECT_EQ(encode_monitor(sample_monitor("", 1.25)), unnamed);
  EXPECT_EQ(encode_monitors({}), "[]");
  EXPECT_EQ(encode_monitors({sample_monitor("DP-\"1\"", 1.0), sample_monitor("", 1.25)}), "[" + named + "," + unnamed + "]");
}

TEST(WindowValues, EveryWindowEventsPayload) {
  using Kind = WindowEvent::Kind;
  // Fills these fields whatever the kind, so a payload also shows what its kind leaves out: Moved
  // carries a size here, yet only x and y may appear.
  const auto event = [](Kind kind) {
    WindowEvent e{kind};
    e.size = {1024, 768};
    e.position = {-5, 12};
    e.scale_factor = 2.0;
    e.theme = Theme::Dark;
    e.paths = {"/books/a \"b\".epub", "/books/ü.pdf"};
    return e;
  };
  struct Case {
    WindowEvent event;
    const char* suffix;
    const char* payload;
  };
  // One kind gives two page events: focused set to true is "focus", and the untouched default is
  // "blur".
  WindowEvent focus = event(Kind::FocusChanged);
  focus.focused = true;
  const Case cases[] = {
      {event(Kind::Resized), "resize", R"({"width":1024,"height":768})"},
      {event(Kind::Moved), "move", R"({"x":-5,"y":12})"},
      {event(Kind::CloseRequested), "close-requested", "null"},
      {event(Kind::Destroyed), "destroyed", "null"},
      {focus, "focus", "null"},
      {event(Kind::FocusChanged), "blur", "null"},
      {event(Kind::ScaleFactorChanged), "scale-change", R"({"scaleFactor":2.0,"size":{"width":1024,"height":768}})"},
      {event(Kind::ThemeChanged), "theme-changed", R"("dark")"},
      {event(Kind::DragEnter), "drag-enter", R"({"paths":["/books/a \"b\".epub","/books/ü.pdf"],"position":{"x":-5,"y":12}})"},
      {event(Kind::DragOver), "drag-over", R"({"position":{"x":-5,"y":12}})"},
      {event(Kind::DragDrop), "drag-drop", R"({"paths":["/books/a \"b\".epub","/books/ü.pdf"],"position":{"x":-5,"y":12}})"},
      {event(Kind::DragLeave), "drag-leave", "null"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.suffix);
    const auto page = page_window_event(c.event);
    // Stops here on an empty result, since the next lines dereference it.
    ASSERT_TRUE(page);
    EXPECT_EQ(page->name, std::string(context::shell_names::kEventPrefix) + c.suffix);
    EXPECT_EQ(page->payload, c.payload);
  }
  // Other gives no page event, which differs from an event whose payload is the text null.
  EXPECT_FALSE(page_window_event(event(Kind::Other)).has_value());
}

}  // namespace
}  // namespace qm::shell
