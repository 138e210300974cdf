// The menu commands over the scripted host's virtual menus, through the shell's invoke path: items of every
// kind made from their options, the check state, the list commands with their [rid, id, kind] triples,
// invalid resource ids, the default menu, a popup whose entry, activated as a click would, sends the
// item's id down its channel, the predefined entries acting on the window they were chosen in, and the menu
// bars, which follow every change to their menus.
#include "shell/plugins/menu_plugin.h"

#include <gtest/gtest.h>

#include "shell/plugins/menu_items.h"
#include "support/desktop_ui_test_app.h"
#include "support/plugin_test_support.h"

namespace qm::shell {
namespace {

using testing::invoke;
using testing::ok_json;
using testing::rejection_text;

struct MenuFixture {
  testing::TempDir dir;
  // Built from `dir`, so it has to stay declared after it; it is also destroyed first.
  std::unique_ptr<testing::DesktopUiTestApp> t = testing::make_desktop_ui_app(dir.path());
  App& app() { return *t->app; }
  // The two helpers split the outcomes: ok() is for commands that must succeed and gives the
  // parsed answer, refused() gives the text of a rejection.
  nlohmann::json ok(const std::string& cmd, nlohmann::json args) {
    return ok_json(invoke(app(), "plugin:menu|" + cmd, std::move(args)));
  }
  std::string refused(const std::string& cmd, nlohmann::json args) {
    return rejection_text(invoke(app(), "plugin:menu|" + cmd, std::move(args)));
  }
  // [rid, id] of a new item.
  nlohmann::json make(const std::string& kind, nlohmann::json options, const char* handler = "__CHANNEL__:1") {
    // The number after the colon is the callback id that an activation reports to, so
    // "__CHANNEL__:41" leads to callback 41. In the answer, [0] is the resource id that later
    // commands take. Null options make an empty menu.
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
  // A list entry takes two forms: a pair of resource id and kind refers to an item that exists,
  // while an object of options makes a new one in place.
  const auto menu = f.make("Menu", {{"items", {{plain[0], "MenuItem"}, {{"item", "Separator"}}}}});
  EXPECT_TRUE(f.ok("append", {{"rid", menu[0]}, {"kind", "Menu"}, {"items", {{check[0], "Check"}}}}).is_null());
  // No kind is given for this entry; an object with its own "items" becomes a Submenu, as the
  // triples below confirm.
  EXPECT_TRUE(f.ok("prepend", {{"rid", menu[0]}, {"kind", "Menu"},
                               {"items", {{{"id", "sub"}, {"text", "More"}, {"items", nlohmann::json::array()}}}}})
                  .is_null());
  const auto items = f.ok("items", {{"rid", menu[0]}, {"kind", "Menu"}});
  // Sub was put in front and the check item at the end, around the two original entries: sub,
  // open, separator, bold.
  ASSERT_EQ(items.size(), 4u);
  EXPECT_EQ(items[0][1], "sub");
  EXPECT_EQ(items[0][2], "Submenu");
  EXPECT_EQ(items[1], (nlohmann::json{plain[0], "open", "MenuItem"}));
  EXPECT_EQ(items[2][2], "Predefined");
  EXPECT_EQ(items[3], (nlohmann::json{check[0], "bold", "Check"}));

  EXPECT_EQ(f.ok("get", {{"rid", menu[0]}, {"kind", "Menu"}, {"id", "bold"}}), items[3]);
  EXPECT_TRUE(f.ok("get", {{"rid", menu[0]}, {"kind", "Menu"}, {"id", "none"}}).is_null());
  // Removing by position answers the triple of what was removed, leaving sub, open, bold. A
  // position past the end answers null and is no error.
  EXPECT_EQ(f.ok("remove_at", {{"rid", menu[0]}, {"kind", "Menu"}, {"position", 2}}), items[2]);
  EXPECT_TRUE(f.ok("remove_at", {{"rid", menu[0]}, {"kind", "Menu"}, {"position", 9}}).is_null());
  EXPECT_TRUE(f.ok("remove", {{"rid", menu[0]}, {"kind", "Menu"}, {"item", {plain[0], "MenuItem"}}}).is_null());
  // Taking an item out of a list does not close its resource id, so the same item can go back in.
  // The list runs sub, bold after the removal, then open, sub, bold.
  EXPECT_TRUE(f.ok("insert", {{"rid", menu[0]}, {"kind", "Menu"}, {"items", {{plain[0], "MenuItem"}}}, {"position", 0}})
                  .is_null());
  const auto after = f.ok("items", {{"rid", menu[0]}, {"kind", "Menu"}});
  EXPECT_EQ(after, (nlohmann::json{items[1], items[0], items[3]}));

  EXPECT_EQ(f.ok("text", {{"rid", plain[0]}, {"kind", "MenuItem"}}), "Open");
  EXPECT_TRUE(f.ok("set_text", {{"rid", plain[0]}, {"kind", "MenuItem"}, {"text", "Open…"}}).is_null());
  EXPECT_EQ(f.ok("text", {{"rid", plain[0]}, {"kind", "MenuItem"}}), "Open…");
  EXPECT_TRUE(f.ok("set_enabled", {{"rid", plain[0]}, {"kind", "MenuItem"}, {"enabled", false}}).is_null());
  EXPECT_EQ(f.ok("is_enabled", {{"rid", plain[0]}, {"kind", "MenuItem"}}), false);
  // The separator has left the menu, yet its id still answers, with an empty text.
  EXPECT_EQ(f.ok("text", {{"rid", items[2][0]}, {"kind", "Predefined"}}), "");
}

TEST(MenuPlugin, RepliesAsTheirTexts) {
  MenuFixture f;
  // Gives the reply's JSON text unparsed, because a parsed comparison would hide differences in
  // spacing and escaping.
  const auto text = [&](const std::string& cmd, nlohmann::json args) {
    return std::get<OkJson>(invoke(f.app(), "plugin:menu|" + cmd, std::move(args))).json;
  };
  // The quotes in the id and the tab in the text must both be escaped in the replies.
  const std::string made = text("new", {{"kind", "MenuItem"}, {"options", {{"id", "say \"hi\""}, {"text", "Tab\there"}}},
                                        {"handler", "__CHANNEL__:1"}});
  const auto item = nlohmann::json::parse(made);
  const std::string rid = std::to_string(item[0].get<std::uint64_t>());
  EXPECT_EQ(made, "[" + rid + R"(,"say \"hi\""])");
  const auto menu = f.make("Menu", {{"items", {{item[0], "MenuItem"}, {{"item", "Separator"}}}}});
  const nlohmann::json list = {{"rid", menu[0]}, {"kind", "Menu"}};
  const auto items = f.ok("items", list);
  // The separator was given no id, so the expected text takes the one the menu reported.
  const std::string separator = "[" + std::to_string(items[1][0].get<std::uint64_t>()) + R"(,")" +
                                items[1][1].get<std::string>() + R"(","Predefined"])";
  const std::string first = "[" + rid + R"(,"say \"hi\"","MenuItem"])";
  EXPECT_EQ(text("items", list), "[" + first + "," + separator + "]");
  // An empty menu answers an empty list, not null.
  EXPECT_EQ(text("items", {{"rid", f.make("Menu", nullptr)[0]}, {"kind", "Menu"}}), "[]");
  EXPECT_EQ(text("get", {{"rid", menu[0]}, {"kind", "Menu"}, {"id", "say \"hi\""}}), first);
  EXPECT_EQ(text("text", {{"rid", item[0]}, {"kind", "MenuItem"}}), R"("Tab\there")");
  EXPECT_EQ(text("is_enabled", {{"rid", item[0]}, {"kind", "MenuItem"}}), "true");
  EXPECT_EQ(text("remove_at", {{"rid", menu[0]}, {"kind", "Menu"}, {"position", 1}}), separator);
  EXPECT_EQ(text("set_as_app_menu", {{"rid", menu[0]}}), "null");
  // Setting a menu answers the one set before it, as a pair without a kind. The first call had
  // none and gave null; the second gives this same menu back.
  EXPECT_EQ(text("set_as_app_menu", {{"rid", menu[0]}}), "[" + std::to_string(menu[0].get<std::uint64_t>()) + R"(,")" +
                                                            menu[1].get<std::string>() + R"("])");
}

TEST(MenuPlugin, ClosedOrMistypedResourceIdsAreInvalid) {
  MenuFixture f;
  const auto item = f.make("MenuItem", {{"text", "A"}});
  const auto rid = item[0].get<std::uint64_t>();
  // One message covers a live id of the wrong kind, a closed id and an id that was never handed
  // out, so a caller cannot tell these apart by the text.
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
  // The scale of 2.0 is what turns the logical position (10, 20) into (20, 40) further down.
  f.t->host.scripted.geometry().set_window("main", ScriptedWindow{{0, 0}, {800, 600}, 2.0});
  // The two items get different channel numbers, so each callback can be traced to the entry that
  // caused it. No "checked" option is given, so the item starts unchecked.
  const auto check = f.make("Check", {{"id", "wrap"}, {"text", "Wrap"}}, "__CHANNEL__:41");
  const auto icon = f.make("Icon", {{"id", "home"}, {"text", "Home"}, {"nativeIcon", "Home"}}, "__CHANNEL__:42");
  const auto menu = f.make("Menu", {{"items", {{check[0], "Check"}, {icon[0], "Icon"}}}});
  // The window is null, and the popup opens in "main".
  EXPECT_TRUE(f.ok("popup", {{"rid", menu[0]}, {"kind", "Menu"}, {"window", nullptr},
                             {"at", {{"Logical", {{"x", 10}, {"y", 20}}}}}})
                  .is_null());
  const auto& shown = f.t->host.menus.last_popup();
  // Fatal, because the lines below look inside the optional.
  ASSERT_TRUE(shown.has_value());
  EXPECT_EQ(shown->window, "main");
  ASSERT_TRUE(shown->at.has_value());
  EXPECT_EQ(shown->at->x, 20) << "logical positions are scaled";
  EXPECT_EQ(shown->at->y, 40);
  ASSERT_EQ(shown->items.size(), 2u);
  EXPECT_EQ(shown->items[0].kind, MenuNode::Kind::Check);
  // The page's icon name "Home" has been translated to the desktop's themed icon name.
  EXPECT_EQ(shown->items[1].icon_name, "go-home");

  ASSERT_TRUE(f.t->host.menus.activate(check[0].get<std::uint64_t>()));
  EXPECT_EQ(f.ok("is_checked", {{"rid", check[0]}}), true) << "a click on a check item checks it";
  ASSERT_TRUE(f.t->host.menus.activate(icon[0].get<std::uint64_t>()));
  const auto callbacks = f.t->host.scripted.page_callbacks();
  ASSERT_EQ(callbacks.size(), 2u);
  EXPECT_EQ(callbacks[0].callback_id, 41u);
  // Both messages carry index 0, since each channel numbers its own messages from zero.
  EXPECT_EQ(nlohmann::json::parse(callbacks[0].argument), (nlohmann::json{{"index", 0}, {"message", "wrap"}}));
  EXPECT_EQ(callbacks[1].callback_id, 42u);
  EXPECT_EQ(nlohmann::json::parse(callbacks[1].argument), (nlohmann::json{{"index", 0}, {"message", "home"}}));
}

TEST(MenuPlugin, PredefinedEntriesActOnTheWindowOrItsPageAndTheOtherDesktopsDoNothing) {
  MenuFixture f;
  struct Case {
    const char* item;
    std::optional<EditCommand> edit;  // none: the page is not edited
  };
  // The first six entries must each add one edit command to the window; the last three must change
  // nothing.
  const std::vector<Case> cases = {
      {"Copy", EditCommand::Copy},   {"Cut", EditCommand::Cut},         {"Paste", EditCommand::Paste},
      {"SelectAll", EditCommand::SelectAll}, {"Undo", EditCommand::Undo}, {"Redo", EditCommand::Redo},
      {"HideOthers", std::nullopt},  {"ShowAll", std::nullopt},         {"Services", std::nullopt},
  };
  for (const auto& c : cases) {
    const auto entry = f.make("Predefined", {{"item", c.item}});
    const auto menu = f.make("Menu", {{"items", {{entry[0], "Predefined"}}}});
    ASSERT_TRUE(f.ok("popup", {{"rid", menu[0]}, {"kind", "Menu"}, {"window", "main"}}).is_null());
    // The edits of a window pile up over the loop, so this takes a copy and the check expects just
    // the one new command after it. After Copy, the Cut round expects {Copy, Cut}.
    const auto before = f.t->host.scripted.geometry().state("main")->edits;
    ASSERT_TRUE(f.t->host.menus.activate(entry[0].get<std::uint64_t>())) << c.item;
    const auto state = f.t->host.scripted.geometry().state("main");
    auto expected = before;
    if (c.edit) expected.push_back(*c.edit);
    EXPECT_EQ(state->edits, expected) << c.item;
    EXPECT_TRUE(state->visible && !state->minimized && !state->maximized) << c.item << " left the window as it was";
  }
  // make() passed a channel for each of them, so an entry that reported to it would show up here.
  EXPECT_TRUE(f.t->host.scripted.page_callbacks().empty()) << "predefined entries have no channel";

  // Without windows the edit entries have nowhere to act: the choice is logged, not fatal.
  struct NoWindowsHost final : Host, DesktopUi {
    int run(App&) override { return 0; }
    // Runs the task at once in the calling thread, so work posted by a command is finished when
    // that command returns.
    void post(std::function<void()> task) override { task(); }
    void stop(int) override {}
    void create_window(App&, const WindowSpec&) override {}
    // Claims that "main" exists, so the popup has a window to open in although this host draws
    // none.
    bool has_window(std::string_view label) const override { return label == "main"; }
    void window_op(std::string_view, WindowOp) override {}
    std::optional<Theme> system_theme(std::string_view) override { return std::nullopt; }
    void set_background(std::string_view, std::uint32_t) override {}
    void deliver_event(const EventMessage&) override {}
    void run_page_callback(std::string_view, std::uint64_t, const OkJson&) override {}
    LogEcho log_echo() const override { return LogEcho::Stderr; }
    NativeMenus& native_menus() override { return menus; }
    TrayIcons& tray_icons() override { return trays; }
    Dialogs& dialogs() override { return dialogs_; }
    VirtualMenus menus;
    VirtualTrayIcons trays;
    QueuedDialogs dialogs_;
  };
  // Pins that an edit without window controls throws. Activating the Copy entry at the end must
  // still return true instead of letting an error out.
  EXPECT_THROW(no_window_controls().edit("main", EditCommand::Copy), CommandError);
  // The host is passed to build() by reference and must outlive the application, so it is declared
  // first.
  NoWindowsHost bare;
  AppBuilder builder;
  builder.env(testing::xdg_env(f.dir.path())).threads(1, 1);
  auto app = builder.build(testing::authorised_shell_config(), bare);
  // Sent without a handler, which a predefined item does not need.
  const auto copy = ok_json(invoke(*app, "plugin:menu|new", {{"kind", "Predefined"}, {"options", {{"item", "Copy"}}}}));
  const auto menu = ok_json(invoke(*app, "plugin:menu|new", {{"kind", "Menu"}, {"options", {{"items", {{copy[0], "Predefined"}}}}}}));
  ASSERT_TRUE(ok_json(invoke(*app, "plugin:menu|popup", {{"rid", menu[0]}, {"kind", "Menu"}})).is_null());
  EXPECT_TRUE(bare.menus.activate(copy[0].get<std::uint64_t>()));
}

TEST(MenuPlugin, MenuBarsShowTheirMenusAndFollowEveryChange) {
  MenuFixture f;
  f.t->host.scripted.add_window("side");
  auto& menus = f.t->host.menus;
  // Reads the bar afresh on each call and turns it into short texts: a disabled entry gets "
  // (off)", then a checked one " (on)". A window without a bar gives an empty list, the same as a
  // bar without entries.
  const auto texts = [&](std::string_view window) {
    std::vector<std::string> out;
    const auto* bar = menus.menu_bar(window);
    if (bar == nullptr) return out;
    for (const auto& n : bar->items) out.push_back(n.text + (n.enabled ? "" : " (off)") + (n.checked ? " (on)" : ""));
    return out;
  };
  const auto open = f.make("MenuItem", {{"id", "open"}, {"text", "Open"}}, "__CHANNEL__:51");
  const auto wrap = f.make("Check", {{"id", "wrap"}, {"text", "Wrap"}}, "__CHANNEL__:52");
  // The application's menu holds Open. The side window's menu holds the Edit submenu, with Copy
  // inside, and Wrap, so a change to one item should alter the texts of one bar.
  const auto app_menu = f.make("Menu", {{"items", {{open[0], "MenuItem"}}}});
  const auto copy = f.make("Predefined", {{"item", "Copy"}});
  const auto edit = f.make("Submenu", {{"text", "Edit"}, {"items", {{copy[0], "Predefined"}}}});
  const auto side_menu = f.make("Menu", {{"items", {{edit[0], "Submenu"}, {wrap[0], "Check"}}}});

  EXPECT_EQ(texts("main"), std::vector<std::string>{}) << "no bar before one is set";
  ASSERT_TRUE(f.ok("set_as_app_menu", {{"rid", app_menu[0]}}).is_null());
  ASSERT_TRUE(f.ok("set_as_window_menu", {{"rid", side_menu[0]}, {"window", "side"}}).is_null());
  EXPECT_EQ(texts("main"), std::vector<std::string>{"Open"}) << "a window without its own shows the application's";
  EXPECT_EQ(texts("side"), (std::vector<std::string>{"Edit", "Wrap"}));

  // Changes of the items, and of the lists, show the bars again.
  struct Change {
    // `main` and `side` are the texts that the two bars must show after the command has run.
    const char* cmd;
    nlohmann::json args;
    std::vector<std::string> main, side;
  };
  // The rows build on each other: Open stays disabled after the second, and Wrap is checked by the
  // third and leaves the list in the fifth. Moving a row means working out the expected texts of
  // those after it.
  const std::vector<Change> changes = {
      {"set_text", {{"rid", open[0]}, {"kind", "MenuItem"}, {"text", "Open…"}}, {"Open…"}, {"Edit", "Wrap"}},
      {"set_enabled", {{"rid", open[0]}, {"kind", "MenuItem"}, {"enabled", false}}, {"Open… (off)"}, {"Edit", "Wrap"}},
      {"set_checked", {{"rid", wrap[0]}, {"checked", true}}, {"Open… (off)"}, {"Edit", "Wrap (on)"}},
      {"append", {{"rid", app_menu[0]}, {"kind", "Menu"}, {"items", {{{"text", "Quit"}, {"item", "Quit"}}}}},
       {"Open… (off)", "Quit"}, {"Edit", "Wrap (on)"}},
      {"remove_at", {{"rid", side_menu[0]}, {"kind", "Menu"}, {"position", 1}}, {"Open… (off)", "Quit"}, {"Edit"}},
      {"set_text", {{"rid", edit[0]}, {"kind", "Submenu"}, {"text", "Editing"}}, {"Open… (off)", "Quit"}, {"Editing"}},
  };
  for (const auto& c : changes) {
    // remove_at answers the triple it removed; the other commands here answer null.
    ASSERT_TRUE(f.ok(c.cmd, c.args).is_null() || std::string(c.cmd) == "remove_at") << c.cmd;
    EXPECT_EQ(texts("main"), c.main) << c.cmd;
    EXPECT_EQ(texts("side"), c.side) << c.cmd;
  }
  // The side menu already contains Edit, so adding it to Edit would close a circle. The refusal
  // therefore covers a menu reached through its submenu, not just a menu added directly to itself.
  EXPECT_EQ(f.refused("append", {{"rid", edit[0]}, {"kind", "Submenu"}, {"items", {{side_menu[0], "Menu"}}}}),
            "a menu cannot hold itself");

  // An entry of a bar acts on the window whose bar it is in.
  ASSERT_TRUE(menus.activate_in_bar("side", copy[0].get<std::uint64_t>()));
  // Copy lies inside the Edit submenu, so an entry below the top level is also found and acts on
  // the side window.
  EXPECT_EQ(f.t->host.scripted.geometry().state("side")->edits, std::vector<EditCommand>{EditCommand::Copy});
  EXPECT_TRUE(f.t->host.scripted.geometry().state("main")->edits.empty());

  // A click on a check item of a bar shows the new state once the main thread turns.
  ASSERT_TRUE(f.ok("append", {{"rid", side_menu[0]}, {"kind", "Menu"}, {"items", {{wrap[0], "Check"}}}}).is_null());
  // Wrap kept its checked state while it was out of the list, so this click turns it off.
  ASSERT_TRUE(menus.activate_in_bar("side", wrap[0].get<std::uint64_t>()));
  // The item's state changes at once, before the posted work runs; the bar is read after it.
  EXPECT_EQ(f.ok("is_checked", {{"rid", wrap[0]}}), false);
  f.t->host.scripted.run_posted();
  EXPECT_EQ(texts("side"), (std::vector<std::string>{"Editing", "Wrap"}));
}

TEST(MenuPlugin, TheDefaultMenuAndTheMenusSetAsTheApplicationsAndTheWindows) {
  MenuFixture f;
  const auto menu = f.ok("create_default", nlohmann::json::object());
  const auto items = f.ok("items", {{"rid", menu[0]}, {"kind", "Menu"}});
  // The first entry is looked up as a Submenu below, and the fourth serves as the help menu at the
  // end.
  ASSERT_EQ(items.size(), 4u);
  EXPECT_EQ(f.ok("text", {{"rid", items[0][0]}, {"kind", "Submenu"}}), "File");
  EXPECT_TRUE(f.ok("set_as_app_menu", {{"rid", menu[0]}}).is_null());
  const auto other = f.make("Menu", nullptr);
  // The answer equals the pair that create_default gave, so the caller gets back an id it can use
  // to restore the old menu.
  EXPECT_EQ(f.ok("set_as_app_menu", {{"rid", other[0]}}), menu) << "the menu set before";
  // Null although an application menu is set: a window's own menu is kept apart from the
  // application's.
  EXPECT_TRUE(f.ok("set_as_window_menu", {{"rid", menu[0]}, {"window", "main"}}).is_null());
  // The null window means "main" here, as the menu handed back is the one just set for it.
  EXPECT_EQ(f.ok("set_as_window_menu", {{"rid", other[0]}, {"window", nullptr}}), menu);
  EXPECT_TRUE(f.ok("set_as_help_menu_for_nsapp", {{"rid", items[3][0]}}).is_null());
}

TEST(MenuPlugin, MalformedOptionsAreArgumentErrors) {
  MenuFixture f;
  // Sends a well-formed handler each time, so the refusal can come from nothing but the kind or
  // the options.
  const auto refused = [&](std::string kind, nlohmann::json options) {
    return f.refused("new", {{"kind", kind}, {"options", options}, {"handler", "__CHANNEL__:1"}});
  };
  // Just a part of the message is searched for, so the text around it may change without breaking
  // the test.
  EXPECT_NE(refused("Shelf", nullptr).find("unknown menu item kind"), std::string::npos);
  EXPECT_NE(refused("Icon", {{"nativeIcon", "Teapot"}}).find("unknown native icon"), std::string::npos);
  EXPECT_NE(refused("Predefined", {{"item", "Teleport"}}).find("unknown predefined menu item"), std::string::npos);
  // A number is not turned into a text; it is refused.
  EXPECT_NE(refused("MenuItem", {{"text", 5}}).find("expected a text"), std::string::npos);
}

}  // namespace
}  // namespace qm::shell
