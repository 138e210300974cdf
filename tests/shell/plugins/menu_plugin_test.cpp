// The menu commands over the scripted host's virtual menus, through the shell's invoke path: items of every
// kind made from their options, the check state, the list commands with their [rid, id, kind] triples,
// invalid resource ids, the default menu, and a popup whose entry, activated as a click would, sends the
// item's id down its channel.
#include "shell/plugins/menu_plugin.h"

#include <gtest/gtest.h>

#include "support/desktop_ui_test_app.h"
#include "support/plugin_test_support.h"

namespace qm::shell {
namespace {

using testing::invoke;
using testing::ok_json;
using testing::rejection_text;

struct MenuFixture {
  testing::TempDir dir;
  std::unique_ptr<testing::DesktopUiTestApp> t = testing::make_desktop_ui_app(dir.path());
  App& app() { return *t->app; }
  nlohmann::json ok(const std::string& cmd, nlohmann::json args) {
    return ok_json(invoke(app(), "plugin:menu|" + cmd, std::move(args)));
  }
  std::string refused(const std::string& cmd, nlohmann::json args) {
    return rejection_text(invoke(app(), "plugin:menu|" + cmd, std::move(args)));
  }
  // [rid, id] of a new item.
  nlohmann::json make(const std::string& kind, nlohmann::json options, const char* handler = "__CHANNEL__:1") {
    return ok("new", {{"kind", kind}, {"options", std::move(options)}, {"handler", handler}});
  }
};

TEST(MenuPlugin, ACheckItemKeepsItsStateAndItemsAnswerTheirTriplesInOrder) {
  MenuFixture f;
  const auto check = f.make("Check", {{"id", "bold"}, {"text", "Bold"}, {"checked", false}});
  EXPECT_EQ(check[1], "bold");
  EXPECT_EQ(f.ok("is_checked", {{"rid", check[0]}}), false);
  EXPECT_TRUE(f.ok("set_checked", {{"rid", check[0]}, {"checked", true}}).is_null());
  EXPECT_EQ(f.ok("is_checked", {{"rid", check[0]}}), true);

  const auto plain = f.make("MenuItem", {{"id", "open"}, {"text", "Open"}, {"accelerator", "CmdOrCtrl+O"}});
  const auto menu = f.make("Menu", {{"items", {{plain[0], "MenuItem"}, {{"item", "Separator"}}}}});
  EXPECT_TRUE(f.ok("append", {{"rid", menu[0]}, {"kind", "Menu"}, {"items", {{check[0], "Check"}}}}).is_null());
  EXPECT_TRUE(f.ok("prepend", {{"rid", menu[0]}, {"kind", "Menu"},
                               {"items", {{{"id", "sub"}, {"text", "More"}, {"items", nlohmann::json::array()}}}}})
                  .is_null());
  const auto items = f.ok("items", {{"rid", menu[0]}, {"kind", "Menu"}});
  ASSERT_EQ(items.size(), 4u);
  EXPECT_EQ(items[0][1], "sub");
  EXPECT_EQ(items[0][2], "Submenu");
  EXPECT_EQ(items[1], (nlohmann::json{plain[0], "open", "MenuItem"}));
  EXPECT_EQ(items[2][2], "Predefined");
  EXPECT_EQ(items[3], (nlohmann::json{check[0], "bold", "Check"}));

  EXPECT_EQ(f.ok("get", {{"rid", menu[0]}, {"kind", "Menu"}, {"id", "bold"}}), items[3]);
  EXPECT_TRUE(f.ok("get", {{"rid", menu[0]}, {"kind", "Menu"}, {"id", "none"}}).is_null());
  EXPECT_EQ(f.ok("remove_at", {{"rid", menu[0]}, {"kind", "Menu"}, {"position", 2}}), items[2]);
  EXPECT_TRUE(f.ok("remove_at", {{"rid", menu[0]}, {"kind", "Menu"}, {"position", 9}}).is_null());
  EXPECT_TRUE(f.ok("remove", {{"rid", menu[0]}, {"kind", "Menu"}, {"item", {plain[0], "MenuItem"}}}).is_null());
  EXPECT_TRUE(f.ok("insert", {{"rid", menu[0]}, {"kind", "Menu"}, {"items", {{plain[0], "MenuItem"}}}, {"position", 0}})
                  .is_null());
  const auto after = f.ok("items", {{"rid", menu[0]}, {"kind", "Menu"}});
  EXPECT_EQ(after, (nlohmann::json{items[1], items[0], items[3]}));

  EXPECT_EQ(f.ok("text", {{"rid", plain[0]}, {"kind", "MenuItem"}}), "Open");
  EXPECT_TRUE(f.ok("set_text", {{"rid", plain[0]}, {"kind", "MenuItem"}, {"text", "Open…"}}).is_null());
  EXPECT_EQ(f.ok("text", {{"rid", plain[0]}, {"kind", "MenuItem"}}), "Open…");
  EXPECT_TRUE(f.ok("set_enabled", {{"rid", plain[0]}, {"kind", "MenuItem"}, {"enabled", false}}).is_null());
  EXPECT_EQ(f.ok("is_enabled", {{"rid", plain[0]}, {"kind", "MenuItem"}}), false);
  EXPECT_EQ(f.ok("text", {{"rid", items[2][0]}, {"kind", "Predefined"}}), "");
}

TEST(MenuPlugin, ClosedOrMistypedResourceIdsAreInvalid) {
  MenuFixture f;
  const auto item = f.make("MenuItem", {{"text", "A"}});
  const auto rid = item[0].get<std::uint64_t>();
  const std::string invalid = "resource id " + std::to_string(rid) + " is invalid";
  EXPECT_EQ(f.refused("text", {{"rid", rid}, {"kind", "Check"}}), invalid) << "the kind must match";
  EXPECT_EQ(f.refused("is_checked", {{"rid", rid}}), invalid) << "only check items are checked";
  EXPECT_EQ(f.refused("items", {{"rid", rid}, {"kind", "MenuItem"}}), invalid) << "a plain item has no list";
  EXPECT_TRUE(ok_json(invoke(f.app(), "plugin:resources|close", {{"rid", rid}})).is_null());
  EXPECT_EQ(f.refused("text", {{"rid", rid}, {"kind", "MenuItem"}}), invalid) << "a closed item";
  EXPECT_EQ(f.refused("text", {{"rid", 9999}, {"kind", "MenuItem"}}), "resource id 9999 is invalid");
}

TEST(MenuPlugin, ThePopupShowsASnapshotAndAnActivatedItemTellsItsChannel) {
  MenuFixture f;
  f.t->host.scripted.geometry().set_window("main", ScriptedWindow{{0, 0}, {800, 600}, 2.0});
  const auto check = f.make("Check", {{"id", "wrap"}, {"text", "Wrap"}}, "__CHANNEL__:41");
  const auto icon = f.make("Icon", {{"id", "home"}, {"text", "Home"}, {"nativeIcon", "Home"}}, "__CHANNEL__:42");
  const auto menu = f.make("Menu", {{"items", {{check[0], "Check"}, {icon[0], "Icon"}}}});
  EXPECT_TRUE(f.ok("popup", {{"rid", menu[0]}, {"kind", "Menu"}, {"window", nullptr},
                             {"at", {{"Logical", {{"x", 10}, {"y", 20}}}}}})
                  .is_null());
  const auto& shown = f.t->host.menus.last_popup();
  ASSERT_TRUE(shown.has_value());
  EXPECT_EQ(shown->window, "main");
  ASSERT_TRUE(shown->at.has_value());
  EXPECT_EQ(shown->at->x, 20) << "logical positions are scaled";
  EXPECT_EQ(shown->at->y, 40);
  ASSERT_EQ(shown->items.size(), 2u);
  EXPECT_EQ(shown->items[0].kind, MenuNode::Kind::Check);
  EXPECT_EQ(shown->items[1].icon_name, "go-home");

  ASSERT_TRUE(f.t->host.menus.activate(check[0].get<std::uint64_t>()));
  EXPECT_EQ(f.ok("is_checked", {{"rid", check[0]}}), true) << "a click on a check item checks it";
  ASSERT_TRUE(f.t->host.menus.activate(icon[0].get<std::uint64_t>()));
  const auto callbacks = f.t->host.scripted.page_callbacks();
  ASSERT_EQ(callbacks.size(), 2u);
  EXPECT_EQ(callbacks[0].callback_id, 41u);
  EXPECT_EQ(nlohmann::json::parse(callbacks[0].argument), (nlohmann::json{{"index", 0}, {"message", "wrap"}}));
  EXPECT_EQ(callbacks[1].callback_id, 42u);
  EXPECT_EQ(nlohmann::json::parse(callbacks[1].argument), (nlohmann::json{{"index", 0}, {"message", "home"}}));
}

TEST(MenuPlugin, TheDefaultMenuAndTheMenusSetAsTheApplicationsAndTheWindows) {
  MenuFixture f;
  const auto menu = f.ok("create_default", nlohmann::json::object());
  const auto items = f.ok("items", {{"rid", menu[0]}, {"kind", "Menu"}});
  ASSERT_EQ(items.size(), 4u);
  EXPECT_EQ(f.ok("text", {{"rid", items[0][0]}, {"kind", "Submenu"}}), "File");
  EXPECT_TRUE(f.ok("set_as_app_menu", {{"rid", menu[0]}}).is_null());
  const auto other = f.make("Menu", nullptr);
  EXPECT_EQ(f.ok("set_as_app_menu", {{"rid", other[0]}}), menu) << "the menu set before";
  EXPECT_TRUE(f.ok("set_as_window_menu", {{"rid", menu[0]}, {"window", "main"}}).is_null());
  EXPECT_EQ(f.ok("set_as_window_menu", {{"rid", other[0]}, {"window", nullptr}}), menu);
  EXPECT_TRUE(f.ok("set_as_help_menu_for_nsapp", {{"rid", items[3][0]}}).is_null());
}

TEST(MenuPlugin, MalformedOptionsAreArgumentErrors) {
  MenuFixture f;
  const auto refused = [&](std::string kind, nlohmann::json options) {
    return f.refused("new", {{"kind", kind}, {"options", options}, {"handler", "__CHANNEL__:1"}});
  };
  EXPECT_NE(refused("Shelf", nullptr).find("unknown menu item kind"), std::string::npos);
  EXPECT_NE(refused("Icon", {{"nativeIcon", "Teapot"}}).find("unknown native icon"), std::string::npos);
  EXPECT_NE(refused("Predefined", {{"item", "Teleport"}}).find("unknown predefined menu item"), std::string::npos);
  EXPECT_NE(refused("MenuItem", {{"text", 5}}).find("expected a text"), std::string::npos);
}

}  // namespace
}  // namespace qm::shell
