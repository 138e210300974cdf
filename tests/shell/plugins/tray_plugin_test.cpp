// The tray commands over the scripted host's virtual tray: an icon made with its options, found and removed
// by id, its setters, a menu whose entries come back to their channels and which follows every change of
// its items, and a closed icon leaving the tray.
#include "shell/plugins/tray_plugin.h"

#include <gtest/gtest.h>

#include "shell/plugins/image_resource.h"
#include "support/desktop_ui_test_app.h"
#include "support/plugin_test_support.h"

namespace qm::shell {
namespace {

using testing::invoke;
using testing::ok_json;
using testing::rejection_text;

// One icon is followed from its parts to its removal. The image, the item and the menu are made
// first, and later calls name them by resource id, so the order of the calls matters. Replies for
// items, menus and trays hold that id at position 0. Effects are read from the virtual tray and
// not only from the replies.
TEST(TrayPlugin, AnIconWithItsOptionsSettersAndMenu) {
  testing::TempDir dir;
  auto t = testing::make_desktop_ui_app(dir.path());
  App& app = *t->app;
  // One pixel takes four bytes, so a 1 by 1 image needs exactly these four. The reply is the bare
  // id, which goes into the tray's options as it is.
  const auto image = ok_json(invoke(app, "plugin:image|new", {{"rgba", {1, 2, 3, 4}}, {"width", 1}, {"height", 1}}));
  // The item, the menu and the tray get the channels 7, 8 and 9, so a callback's id later shows
  // which of them was told.
  const auto item = ok_json(invoke(app, "plugin:menu|new",
                                   {{"kind", "MenuItem"}, {"options", {{"id", "show"}, {"text", "Show"}}}, {"handler", "__CHANNEL__:7"}}));
  const auto menu = ok_json(invoke(app, "plugin:menu|new", {{"kind", "Menu"}, {"options", {{"items", {{item[0], "MenuItem"}}}}},
                                                          {"handler", "__CHANNEL__:8"}}));
  const auto tray = ok_json(invoke(app, "plugin:tray|new",
                                   {{"options", {{"id", "main-tray"}, {"icon", image}, {"menu", {menu[0], "Menu"}}, {"tooltip", "Quiremark"}}},
                                    {"handler", "__CHANNEL__:9"}}));
  EXPECT_EQ(tray[1], "main-tray");
  const auto* icon = t->host.trays.find("main-tray");
  // Fatal checks, because the following lines read through these pointers.
  ASSERT_NE(icon, nullptr);
  ASSERT_NE(icon->icon, nullptr);
  EXPECT_EQ(icon->icon->rgba, (std::vector<std::uint8_t>{1, 2, 3, 4}));
  EXPECT_EQ(icon->tooltip, "Quiremark");
  ASSERT_TRUE(icon->menu.has_value());
  ASSERT_EQ(icon->menu->size(), 1u);

  // The lookup gives back the same resource id that creation did. An unknown id is answered with
  // null, not with a rejection.
  EXPECT_EQ(ok_json(invoke(app, "plugin:tray|get_by_id", {{"id", "main-tray"}})), tray[0]);
  EXPECT_TRUE(ok_json(invoke(app, "plugin:tray|get_by_id", {{"id", "other"}})).is_null());
  EXPECT_EQ(rejection_text(invoke(app, "plugin:tray|new", {{"options", {{"id", "main-tray"}}}, {"handler", "__CHANNEL__:10"}})),
            "a tray icon with the id main-tray already exists");
  // The reply's text: [rid, id].
  const std::string second = std::get<OkJson>(invoke(app, "plugin:tray|new", {{"options", {{"id", "tray \"2\""}}},
                                                                              {"handler", "__CHANNEL__:11"}}))
                                 .json;
  // The quotes inside the id must be escaped in the reply. The whole text is compared, with the
  // resource id taken from the reply itself, because only the form is being tested here and not
  // the number.
  EXPECT_EQ(second, "[" + std::to_string(nlohmann::json::parse(second)[0].get<std::uint64_t>()) + R"(,"tray \"2\""])");

  EXPECT_TRUE(ok_json(invoke(app, "plugin:tray|set_title", {{"rid", tray[0]}, {"title", "3 new"}})).is_null());
  EXPECT_TRUE(ok_json(invoke(app, "plugin:tray|set_visible", {{"rid", tray[0]}, {"visible", false}})).is_null());
  EXPECT_TRUE(ok_json(invoke(app, "plugin:tray|set_icon", {{"rid", tray[0]}, {"icon", nullptr}})).is_null());
  EXPECT_TRUE(ok_json(invoke(app, "plugin:tray|set_icon_as_template", {{"rid", tray[0]}, {"asTemplate", true}})).is_null());
  // The icon is looked up again rather than read through the earlier pointer, since another tray
  // and several setters have come in between.
  icon = t->host.trays.find("main-tray");
  EXPECT_EQ(icon->title, "3 new");
  EXPECT_FALSE(icon->visible);
  EXPECT_EQ(icon->icon, nullptr);

  // A choice in the tray's menu reaches the item's channel.
  icon->activate(item[0].get<std::uint64_t>());
  // The entry is activated by its resource id, and only the item's channel hears of it: one
  // callback, to 7, and none to the menu's 8 or the tray's 9.
  const auto callbacks = t->host.scripted.page_callbacks();
  ASSERT_EQ(callbacks.size(), 1u);
  EXPECT_EQ(callbacks[0].callback_id, 7u);
  // The message is the id given in the item's options, not its text "Show" and not its resource
  // id.
  EXPECT_EQ(nlohmann::json::parse(callbacks[0].argument)["message"], "show");

  // Removing by id closes the resource as well: the icon leaves the tray, and the resource id it
  // had is refused afterwards.
  EXPECT_TRUE(ok_json(invoke(app, "plugin:tray|remove_by_id", {{"id", "main-tray"}})).is_null());
  EXPECT_EQ(t->host.trays.find("main-tray"), nullptr);
  EXPECT_EQ(rejection_text(invoke(app, "plugin:tray|set_title", {{"rid", tray[0]}, {"title", "x"}})),
            "resource id " + tray[0].dump() + " is invalid");
}

// The menu is built from the inside out, since a container names its entries by ids that must
// already exist: mute goes into sub, and sub into menu. The tray is given the menu once, and after
// that only menu commands are sent, so any difference in the tray comes from it following the
// items.
TEST(TrayPlugin, TheMenuIsShownAgainWhenItsItemsChange) {
  testing::TempDir dir;
  auto t = testing::make_desktop_ui_app(dir.path());
  App& app = *t->app;
  // The arguments are taken by value, so the rows of the const table below are copied and only the
  // copy is moved on.
  const auto menu_cmd = [&](const std::string& cmd, nlohmann::json args) { return ok_json(invoke(app, "plugin:menu|" + cmd, std::move(args))); };
  const auto show = menu_cmd("new", {{"kind", "MenuItem"}, {"options", {{"text", "Show"}}}, {"handler", "__CHANNEL__:7"}});
  const auto mute = menu_cmd("new", {{"kind", "Check"}, {"options", {{"text", "Mute"}}}, {"handler", "__CHANNEL__:8"}});
  // A submenu and a menu can be made without a handler.
  const auto sub = menu_cmd("new", {{"kind", "Submenu"}, {"options", {{"text", "More"}, {"items", {{mute[0], "Check"}}}}}});
  const auto menu = menu_cmd("new", {{"kind", "Menu"}, {"options", {{"items", {{show[0], "MenuItem"}, {sub[0], "Submenu"}}}}}});
  const auto tray = ok_json(invoke(app, "plugin:tray|new", {{"options", {{"id", "t"}, {"menu", {menu[0], "Menu"}}}}, {"handler", "__CHANNEL__:9"}}));
  // The shown menu, one line per entry, submenu entries indented.
  const auto shown = [&] {
    // The tray is read anew on each call. A missing icon, a missing menu and an empty menu all
    // give an empty list, which is why the last check of the test asks for the menu itself. Only
    // top entries show "(off)" and only submenu entries show "(on)".
    std::vector<std::string> out;
    const auto* icon = t->host.trays.find("t");
    if (icon == nullptr || !icon->menu) return out;
    for (const auto& n : *icon->menu) {
      out.push_back(n.text + (n.enabled ? "" : " (off)"));
      for (const auto& c : n.children) out.push_back("  " + c.text + (c.checked ? " (on)" : ""));
    }
    return out;
  };
  EXPECT_EQ(shown(), (std::vector<std::string>{"Show", "More", "  Mute"}));
  struct Change {
    const char* cmd;
    nlohmann::json args;
    std::vector<std::string> shown;
  };
  // The rows build on each other and cannot be reordered: the "(on)" set by the third row is still
  // expected in the fourth and fifth. The changes reach every level, since set_checked and append
  // act inside the submenu while remove acts on the menu.
  const std::vector<Change> changes = {
      {"set_text", {{"rid", show[0]}, {"kind", "MenuItem"}, {"text", "Show window"}}, {"Show window", "More", "  Mute"}},
      {"set_enabled", {{"rid", show[0]}, {"kind", "MenuItem"}, {"enabled", false}}, {"Show window (off)", "More", "  Mute"}},
      {"set_checked", {{"rid", mute[0]}, {"checked", true}}, {"Show window (off)", "More", "  Mute (on)"}},
      {"append", {{"rid", sub[0]}, {"kind", "Submenu"}, {"items", {{{"text", "Quit"}, {"item", "Quit"}}}}},
       {"Show window (off)", "More", "  Mute (on)", "  Quit"}},
      {"remove", {{"rid", menu[0]}, {"kind", "Menu"}, {"item", {show[0], "MenuItem"}}}, {"More", "  Mute (on)", "  Quit"}},
  };
  for (const auto& c : changes) {
    EXPECT_TRUE(menu_cmd(c.cmd, c.args).is_null()) << c.cmd;
    EXPECT_EQ(shown(), c.shown) << c.cmd;
  }
  // A click on the check item shows its new state once the main thread turns.
  ASSERT_TRUE(t->host.trays.find("t")->activate != nullptr);
  // The third row left the item checked, so the click turns it off and "(on)" disappears. The
  // posted work has to be run before the new state is read.
  t->host.trays.find("t")->activate(mute[0].get<std::uint64_t>());
  t->host.scripted.run_posted();
  EXPECT_EQ(shown(), (std::vector<std::string>{"More", "  Mute", "  Quit"}));

  // Without a menu, or once closed, the icon's menu no longer follows the items.
  EXPECT_TRUE(ok_json(invoke(app, "plugin:tray|set_menu", {{"rid", tray[0]}, {"menu", nullptr}})).is_null());
  // The submenu still exists as a resource, so changing its text succeeds. A tray still following
  // the old menu would put it back at this point.
  EXPECT_TRUE(menu_cmd("set_text", {{"rid", sub[0]}, {"kind", "Submenu"}, {"text", "Other"}}).is_null());
  EXPECT_FALSE(t->host.trays.find("t")->menu.has_value());
}

}  // namespace
}  // namespace qm::shell
