// The image, menu, tray, dialog, clipboard and updater plugins through `quiremark --headless` as a child
// process: every command key the main window's authority allows in them is answered by a command (the
// headless host has no clipboard and cannot reach a release server, so those answer their refusals), a 2×2
// image gives back its 16 bytes, and an activated-nowhere popup leaves the run going. A path that names no
// regular file is refused before anything reads it.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <sys/stat.h>

#include <map>
#include <set>

#include "context/command_authority.h"
#include "core/files.h"
#include "support/headless_peer.h"
#include "support/temp_dir.h"
#include "support/test_images.h"

namespace qm::shell {
namespace {

using shell::testing::error_text;

// One resource of each kind is made in the child first, and the ids it returns go into a table of
// arguments keyed by command. The loop then walks the authority's list, not the table, so a newly
// allowed command without a row fails here. All calls go to the same child in the authority's
// order, so what one call does to the menu or the tray is still there for the next.
TEST(HeadlessDesktopUi, EveryAllowedCommandOfThesePluginsIsAnswered) {
  testing::TempDir dir;
  testing::HeadlessPeer peer(dir.path());
  // Four pixels of four channels make 16 values. All differ, so a swapped channel or row would
  // show when they are read back.
  const nlohmann::json pixels = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};
  // The same encoded picture is used twice: as bytes in the arguments of from_bytes, and as a file
  // on disk for from_path.
  const auto png = covers::testing::encode_png(covers::testing::solid_image(2, 2, {9, 8, 7, 255}));
  const auto png_file = dir.path() / "icon.png";
  write_file_atomic(png_file, png);

  // The resources the table's calls name.
  const auto image = peer.call("plugin:image|new", {{"rgba", pixels}, {"width", 2}, {"height", 2}})["ok"];
  // Later rows pass this id on, so without a number here they would fail for a reason that is not
  // their own.
  ASSERT_TRUE(image.is_number()) << image;
  EXPECT_EQ(peer.call("plugin:image|rgba", {{"rid", image}})["ok"], pixels);
  // A menu or tray reply is an array, and its first element is the resource id the later calls
  // name. The id "x" given in the options is a separate thing: it is what the table's
  // `plugin:menu|get` row looks up.
  const auto item = peer.call("plugin:menu|new", {{"kind", "Icon"}, {"options", {{"id", "x"}, {"text", "X"}}},
                                                  {"handler", "__CHANNEL__:3"}})["ok"][0];
  const auto check = peer.call("plugin:menu|new", {{"kind", "Check"}, {"options", {{"text", "C"}}}, {"handler", "__CHANNEL__:4"}})["ok"][0];
  const auto submenu = peer.call("plugin:menu|new", {{"kind", "Submenu"}, {"options", {{"text", "S"}}}, {"handler", "__CHANNEL__:5"}})["ok"][0];
  const auto menu = peer.call("plugin:menu|new", {{"kind", "Menu"}, {"options", nullptr}, {"handler", "__CHANNEL__:6"}})["ok"][0];
  const auto tray = peer.call("plugin:tray|new", {{"options", {{"id", "t1"}}}, {"handler", "__CHANNEL__:7"}})["ok"][0];
  ASSERT_TRUE(item.is_number() && check.is_number() && submenu.is_number() && menu.is_number() && tray.is_number());

  const nlohmann::json icon_item = {{"rid", item}, {"kind", "Icon"}};
  const nlohmann::json the_menu = {{"rid", menu}, {"kind", "Menu"}};
  // The base is taken by value, so the shared objects above stay unchanged between rows. With
  // the_menu and a position of 0, the result holds rid, kind and position; a key present in both
  // would take the second value.
  const auto with = [](nlohmann::json base, nlohmann::json more) {
    base.update(more);
    return base;
  };
  const std::map<std::string, nlohmann::json> args = {
      {"plugin:image|new", {{"rgba", pixels}, {"width", 2}, {"height", 2}}},
      {"plugin:image|from_bytes", {{"bytes", nlohmann::json(png)}}},
      {"plugin:image|from_path", {{"path", png_file.string()}}},
      {"plugin:image|rgba", {{"rid", image}}},
      {"plugin:image|size", {{"rid", image}}},
      {"plugin:menu|new", {{"kind", "MenuItem"}, {"options", {{"text", "N"}}}, {"handler", "__CHANNEL__:8"}}},
      {"plugin:menu|create_default", nlohmann::json::object()},
      {"plugin:menu|text", icon_item},
      {"plugin:menu|set_text", with(icon_item, {{"text", "Y"}})},
      {"plugin:menu|is_enabled", icon_item},
      {"plugin:menu|set_enabled", with(icon_item, {{"enabled", true}})},
      {"plugin:menu|set_accelerator", with(icon_item, {{"accelerator", "Ctrl+Y"}})},
      {"plugin:menu|set_icon", with(icon_item, {{"icon", image}})},
      {"plugin:menu|is_checked", {{"rid", check}}},
      {"plugin:menu|set_checked", {{"rid", check}, {"checked", true}}},
      {"plugin:menu|append", with(the_menu, {{"items", {{item, "Icon"}}}})},
      {"plugin:menu|prepend", with(the_menu, {{"items", {{check, "Check"}}}})},
      {"plugin:menu|insert", with(the_menu, {{"items", {{{"item", "Separator"}}}}, {"position", 1}})},
      {"plugin:menu|items", the_menu},
      {"plugin:menu|get", with(the_menu, {{"id", "x"}})},
      {"plugin:menu|remove", with(the_menu, {{"item", {item, "Icon"}}})},
      {"plugin:menu|remove_at", with(the_menu, {{"position", 0}})},
      {"plugin:menu|popup", with(the_menu, {{"window", nullptr}, {"at", nullptr}})},
      {"plugin:menu|set_as_app_menu", {{"rid", menu}}},
      {"plugin:menu|set_as_window_menu", {{"rid", menu}, {"window", "main"}}},
      {"plugin:menu|set_as_windows_menu_for_nsapp", {{"rid", submenu}}},
      {"plugin:menu|set_as_help_menu_for_nsapp", {{"rid", submenu}}},
      {"plugin:tray|new", {{"options", {{"id", "t2"}, {"icon", image}}}, {"handler", "__CHANNEL__:9"}}},
      {"plugin:tray|get_by_id", {{"id", "t1"}}},
      {"plugin:tray|remove_by_id", {{"id", "t2"}}},
      {"plugin:tray|set_icon", {{"rid", tray}, {"icon", image}}},
      {"plugin:tray|set_menu", {{"rid", tray}, {"menu", {menu, "Menu"}}}},
      {"plugin:tray|set_tooltip", {{"rid", tray}, {"tooltip", "Quiremark"}}},
      {"plugin:tray|set_title", {{"rid", tray}, {"title", "Q"}}},
      {"plugin:tray|set_visible", {{"rid", tray}, {"visible", true}}},
      {"plugin:tray|set_temp_dir_path", {{"rid", tray}, {"path", dir.path().string()}}},
      {"plugin:tray|set_icon_as_template", {{"rid", tray}, {"asTemplate", false}}},
      {"plugin:tray|set_icon_with_as_template", {{"rid", tray}, {"icon", nullptr}, {"asTemplate", false}}},
      {"plugin:tray|set_show_menu_on_left_click", {{"rid", tray}, {"onLeft", true}}},
      {"plugin:dialog|open", {{"options", {{"multiple", true}}}}},
      {"plugin:dialog|save", {{"options", nlohmann::json::object()}}},
      {"plugin:dialog|message", {{"message", "Hello"}, {"buttons", "OkCancel"}}},
      {"plugin:clipboard-manager|write_image", {{"image", image}}},
      {"plugin:updater|check", nlohmann::json::object()},
      {"plugin:updater|download", {{"onEvent", "__CHANNEL__:10"}, {"rid", 999999}}},
      {"plugin:updater|install", {{"updateRid", 999999}, {"bytesRid", 999999}}},
      {"plugin:updater|download_and_install", {{"onEvent", "__CHANNEL__:11"}, {"rid", 999999}}},
  };
  // What the headless host cannot do, answered with its reason.
  const std::set<std::string> refused = {"plugin:clipboard-manager|write_image", "plugin:updater|check",
                                         "plugin:updater|download", "plugin:updater|install",
                                         "plugin:updater|download_and_install"};
  const std::set<std::string> plugins = {"image", "menu", "tray", "dialog", "clipboard-manager", "updater"};

  // Counts the keys really called, so that a loop that skipped everything could not pass.
  std::size_t asked = 0;
  for (const auto& key : context::main_window_authority().allowed) {
    const std::string k(key.key);
    // "plugin:" is seven characters long. In "plugin:menu|new" the bar is at index 11, so four
    // characters are taken from index 7, giving "menu". This relies on every allowed key having at
    // least seven characters, since substr throws when the start lies past the end.
    const std::string plugin = k.substr(7, k.find('|') - 7);
    if (!plugins.contains(plugin)) continue;
    ++asked;
    auto it = args.find(k);
    // The assertion must come before the call, which dereferences the iterator.
    ASSERT_NE(it, args.end()) << k << " has no arguments in the table";
    const nlohmann::json reply = peer.call(k, it->second);
    // These two checks hold for the refused commands as well: their error has to be the command's
    // own reason, not that of a command nobody handles or the authority forbids. It also means no
    // reply in this loop may contain the words "not found", whatever they refer to.
    EXPECT_EQ(error_text(reply).find("not found"), std::string::npos) << k << ": " << reply.dump();
    EXPECT_EQ(error_text(reply).find("not allowed by ACL"), std::string::npos) << k;
    // A command in the refused set is only excused from succeeding; nothing here demands that it
    // fail. The clipboard's exact refusal is checked after the loop.
    if (!refused.contains(k)) {
      EXPECT_TRUE(reply.contains("ok")) << k << ": " << reply.dump();
    }
  }
  // A row whose key is no longer allowed is never looked up and would go unnoticed in the loop;
  // this total catches it. It has to change together with the authority's list for these six
  // plugins.
  EXPECT_EQ(asked, 47u);  // image 5, menu 22, tray 12, dialog 3, clipboard 1, updater 4
  EXPECT_EQ(error_text(peer.call("plugin:clipboard-manager|write_image", {{"image", image}})), "this host has no clipboard");
  EXPECT_TRUE(peer.call("plugin:dialog|message", {{"message", "Quit?"}, {"buttons", "YesNo"}})["ok"].is_null())
      << "the executable's dialog queue is empty: every dialog is cancelled";
}

// A FIFO named where a file is read on the main thread (a book's head, an icon) or on a pool thread (an
// image) would hold the call until a writer came, for ever: each is refused as not a regular file, at
// once, and the run goes on. A folder named as an image is refused the same way.
TEST(HeadlessDesktopUi, AFifoOrAFolderNamedAsAFileIsRefusedAtOnce) {
  testing::TempDir dir;
  testing::HeadlessPeer peer(dir.path());
  const auto fifo = dir.path() / "icon.fifo";
  // No process opens the other end of this FIFO, so an ordinary blocking open for reading would
  // wait on it.
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  // The tray and the item are made without an icon and must exist before the loop, so that the
  // set_icon calls below can only fail because of the path.
  const auto tray = peer.call("plugin:tray|new", {{"options", {{"id", "t1"}}}, {"handler", "__CHANNEL__:1"}})["ok"][0];
  const auto item = peer.call("plugin:menu|new", {{"kind", "Icon"}, {"options", {{"text", "X"}}}, {"handler", "__CHANNEL__:2"}})["ok"][0];
  ASSERT_TRUE(tray.is_number() && item.is_number());
  // Both paths exist, so the expected refusals are about the kind of file and not about a missing
  // one.
  for (const auto& named : {fifo, dir.path()}) {
    const std::string path = named.string();
    SCOPED_TRACE(path);
    // The list is built anew for each path and kept as an array, so the calls run in the order
    // written. The two `new` calls are expected to fail, so neither yields an id to keep.
    const std::pair<std::string, nlohmann::json> calls[] = {
        {"read_book_head", {{"path", path}, {"length", 16}}},
        {"plugin:tray|new", {{"options", {{"id", "t2"}, {"icon", path}}}, {"handler", "__CHANNEL__:3"}}},
        {"plugin:tray|set_icon", {{"rid", tray}, {"icon", path}}},
        {"plugin:menu|new", {{"kind", "Icon"}, {"options", {{"text", "Y"}, {"icon", path}}}, {"handler", "__CHANNEL__:4"}}},
        {"plugin:menu|set_icon", {{"rid", item}, {"kind", "Icon"}, {"icon", path}}},
        {"plugin:image|from_path", {{"path", path}}},
    };
    // No time is measured here: a call that blocked on the FIFO would show as a reply that does
    // not come.
    for (const auto& [cmd, args] : calls) {
      const std::string text = error_text(peer.call(cmd, args));
      // The icon and image commands answer with the bare reason, while read_book_head puts the
      // step and the path in front. That step differs by kind: the FIFO is refused at opening, but
      // Linux lets a folder be opened for reading and fails only the read, with error 21, EISDIR.
      if (cmd != "read_book_head") {
        EXPECT_EQ(text, "not a regular file") << cmd;
      } else if (named == fifo) {
        EXPECT_EQ(text, "Failed to open " + path + ": not a regular file");
      } else {
        // A folder's read fails at once, as it always has.
        EXPECT_EQ(text, "Failed to read " + path + ": Is a directory (os error 21)");
      }
    }
  }
  // After twelve refusals, six calls for each of two paths, an ordinary command must still get its
  // normal answer from the same child.
  EXPECT_EQ(peer.call("checkpoint_schema_version")["ok"], 53);
}

}  // namespace
}  // namespace qm::shell
