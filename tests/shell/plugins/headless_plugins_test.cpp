// The shell's own plugins through `quiremark --headless` as a child process, on its virtual window: every
// command key the main window's authority allows in the app, window, webview, path, process, log, opener
// and deep-link plugins is answered by a command; maximising, the "move" listener, the base directories,
// the log bridge, the first launch's deep link and the restart. External links and folders go to a
// scripted `xdg-open` placed first on PATH, which writes down what it was given.
#include <gtest/gtest.h>

#include <sqlite3.h>

#include <nlohmann/json.hpp>

#include <chrono>
#include <fstream>
#include <thread>
#include <map>
#include <set>
#include <sstream>

#include "context/command_authority.h"
#include "core/files.h"
#include "core/sqlite.h"
#include "support/child_process.h"
#include "support/headless_peer.h"
#include "support/shell_test_support.h"

namespace qm::shell {
namespace {

using testing::ChildProcess;
using testing::TempDir;

// The environment of one run, with the scripted opener that appends each argument to "<root>/opened".
std::map<std::string, std::string> scripted_environment(const std::filesystem::path& root) {
  auto env = testing::isolated_environment(root);
  const auto bin = root / "bin";
  std::filesystem::create_directories(bin);
  testing::write_program(bin / "xdg-open",
                         "#!/bin/sh\nprintf '%s\\n' \"$1\" >> '" + (root / "opened").string() + "'\n");
  env["PATH"] = bin.string() + ":/usr/bin:/bin";
  return env;
}

std::string opened(const std::filesystem::path& root) {
  std::ifstream in(root / "opened");
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// Talks to the child: requests with ascending ids, replies matched by id; events and page callbacks
// seen on the way are kept.
struct Peer {
  ChildProcess& child;
  int next_id = 1;
  std::vector<nlohmann::json> events = {};
  std::vector<nlohmann::json> callbacks = {};

  nlohmann::json call(const std::string& cmd, const nlohmann::json& args = nlohmann::json::object()) {
    const int id = next_id++;
    child.write_line(nlohmann::json{{"id", id}, {"cmd", cmd}, {"args", args}}.dump());
    for (;;) {
      auto line = child.read_line();
      if (!line) {
        ADD_FAILURE() << "the output ended before the reply to " << cmd;
        return nullptr;
      }
      auto value = nlohmann::json::parse(*line);
      if (value.contains("event")) {
        events.push_back(value);
      } else if (value.contains("callback")) {
        callbacks.push_back(value);
      } else if (value.value("id", -1) == id) {
        return value;
      }
    }
  }
  // Reads lines until a page callback of `handler` arrived (or the output ends).
  std::optional<nlohmann::json> callback_of(std::uint64_t handler) {
    for (;;) {
      for (const auto& c : callbacks) {
        if (c["callback"] == handler) return c;
      }
      auto line = child.read_line();
      if (!line) return std::nullopt;
      auto value = nlohmann::json::parse(*line);
      (value.contains("callback") ? callbacks : events).push_back(value);
    }
  }
  bool saw_event(std::string_view name) const {
    for (const auto& e : events) {
      if (e["event"] == name) return true;
    }
    return false;
  }
};

using shell::testing::error_text;

TEST(HeadlessPlugins, EveryAllowedCommandOfThesePluginsIsAnswered) {
  TempDir dir;
  const auto file = dir.path() / "book.epub";
  write_file_atomic(file, std::string_view("x"));
  ChildProcess child(QM_EXECUTABLE_PATH, {"--headless"}, scripted_environment(dir.path()));
  Peer peer{child};

  const std::set<std::string> plugins = {"app", "window", "webview", "path", "process", "log", "opener", "deep-link"};
  const std::map<std::string, nlohmann::json> args = {
      {"plugin:window|monitor_from_point", {{"x", 10}, {"y", 10}}},
      {"plugin:window|set_fullscreen", {{"label", "main"}, {"value", false}}},
      {"plugin:window|start_resize_dragging", {{"label", "main"}, {"value", "SouthEast"}}},
      {"plugin:path|resolve_directory", {{"directory", 15}}},
      {"plugin:path|basename", {{"path", "/books/a.epub"}}},
      {"plugin:path|dirname", {{"path", "/books/a.epub"}}},
      {"plugin:path|extname", {{"path", "/books/a.epub"}}},
      {"plugin:path|is_absolute", {{"path", "/books/a.epub"}}},
      {"plugin:path|normalize", {{"path", "/books/./x/../a.epub"}}},
      {"plugin:path|join", {{"paths", {"books", "a.epub"}}}},
      {"plugin:path|resolve", {{"paths", {"/books", "a.epub"}}}},
      {"plugin:app|register_listener", {{"event", "back-button"}, {"handler", "__CHANNEL__:7"}}},
      {"plugin:app|remove_listener", {{"event", "back-button"}, {"channelId", 7}}},
      {"plugin:log|log", {{"level", 3}, {"message", "from the table"}}},
      {"plugin:opener|open_url", {{"url", "https://example.invalid/table"}}},
      {"plugin:opener|reveal_item_in_dir", {{"paths", {file.string()}}}},
  };
  // These end or restart the run; they are answered below, last.
  const std::set<std::string> last = {"plugin:window|close", "plugin:window|destroy", "plugin:process|restart"};

  std::size_t asked = 0;
  for (const auto& key : context::main_window_authority().allowed) {
    const std::string k(key.key);
    const std::string plugin = k.substr(7, k.find('|') - 7);
    if (!plugins.contains(plugin) || last.contains(k)) continue;
    ++asked;
    auto it = args.find(k);
    const nlohmann::json reply = peer.call(k, it == args.end() ? nlohmann::json{{"label", "main"}} : it->second);
    EXPECT_TRUE(reply.contains("ok")) << k << ": " << reply.dump();
    EXPECT_EQ(error_text(reply).find("not found"), std::string::npos) << k;
    EXPECT_EQ(error_text(reply).find("not allowed by ACL"), std::string::npos) << k;
  }
  EXPECT_EQ(asked + last.size(), 63u);  // app 8, window 38, webview 4, path 8, process 1, log 1, opener 2, deep link 1
  // The opener does not wait for its handler: the scripted one is given the time it needs.
  const std::string expected = "https://example.invalid/table\n" + dir.path().string() + "\n";
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (opened(dir.path()).size() < expected.size() && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  // Both handlers run unawaited, so they may append in either order.
  auto lines = [](const std::string& text) {
    std::multiset<std::string> out;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) out.insert(line);
    return out;
  };
  EXPECT_EQ(lines(opened(dir.path())), lines(expected));

  // A close request is the user's: the exit waits for the page. Destroying the last window ends the run.
  EXPECT_TRUE(peer.call("plugin:window|close", {{"label", "main"}}).contains("ok"));
  EXPECT_TRUE(peer.call("plugin:window|is_visible", {{"label", "main"}}).contains("ok"));
  EXPECT_TRUE(peer.saw_event("app-exit-requested"));
  EXPECT_TRUE(peer.call("plugin:window|destroy", {{"label", "main"}}).contains("ok"));
  EXPECT_EQ(child.wait(), 0) << child.stderr_text();
}

TEST(HeadlessPlugins, WindowStateListenersDirectoriesAndTheLogBridge) {
  TempDir dir;
  const auto env = scripted_environment(dir.path());
  {
    // A first run makes the database; its saved placement is then moved away from the work area's corner.
    ChildProcess child(QM_EXECUTABLE_PATH, {"--headless"}, env);
    child.close_stdin();
    EXPECT_EQ(child.wait(), 0) << child.stderr_text();
    auto conn = sql::Connection::open((dir.path() / "data" / "com.quiremark.app" / "quire-mark.db").string(),
                                      SQLITE_OPEN_READWRITE);
    auto st = conn.prepare("UPDATE app_kv SET value_json = ?1 WHERE key = 'device:main-window-placement'");
    st.bind(1, std::string_view(R"({"normal":{"x":100,"y":50,"width":1000,"height":700},"maximized":false,"fullscreen":false})"));
    ASSERT_EQ(st.run(), 1);
  }
  ChildProcess child(QM_EXECUTABLE_PATH, {"--headless"}, env);
  Peer peer{child};
  EXPECT_EQ(peer.call("plugin:window|outer_position", {{"label", "main"}})["ok"], (nlohmann::json{{"x", 100}, {"y", 50}}));
  EXPECT_EQ(peer.call("plugin:window|inner_size", {{"label", "main"}})["ok"],
            (nlohmann::json{{"width", 1000}, {"height", 700}}));

  // A "move" listener of the window hears the maximised window's new place, in physical pixels.
  const nlohmann::json listen = {{"event", "trellis://move"}, {"target", {{"kind", "Window"}, {"label", "main"}}}, {"handler", 41}};
  const auto event_id = peer.call("plugin:event|listen", listen)["ok"];
  ASSERT_TRUE(event_id.is_number()) << event_id;
  peer.call("plugin:event|listen", {{"event", "trellis://resize"}, {"target", {{"kind", "Window"}, {"label", "main"}}},
                                    {"handler", 42}});
  EXPECT_TRUE(peer.call("plugin:window|maximize", {{"label", "main"}})["ok"].is_null());
  EXPECT_EQ(peer.call("plugin:window|is_maximized", {{"label", "main"}})["ok"], true);
  const auto moved = peer.callback_of(41);
  ASSERT_TRUE(moved);
  EXPECT_EQ((*moved)["webview"], "main");
  EXPECT_EQ((*moved)["argument"],
            (nlohmann::json{{"event", "trellis://move"}, {"id", event_id}, {"payload", {{"x", 0}, {"y", 0}}}}));
  const auto resized = peer.callback_of(42);
  ASSERT_TRUE(resized);
  EXPECT_EQ((*resized)["argument"]["payload"], (nlohmann::json{{"width", 1920}, {"height", 1040}}));
  EXPECT_TRUE(peer.call("plugin:window|unmaximize", {{"label", "main"}})["ok"].is_null());
  EXPECT_EQ(peer.call("plugin:window|is_maximized", {{"label", "main"}})["ok"], false);
  EXPECT_EQ(peer.call("plugin:window|outer_position", {{"label", "main"}})["ok"], (nlohmann::json{{"x", 100}, {"y", 50}}));

  // The base directories of the page: 15 is the data directory the database lives in.
  EXPECT_EQ(peer.call("plugin:path|resolve_directory", {{"directory", 15}})["ok"],
            (dir.path() / "data" / "com.quiremark.app").string());
  EXPECT_EQ(peer.call("plugin:path|resolve_directory", {{"directory", 17}})["ok"],
            (dir.path() / "state" / "com.quiremark.app" / "logs").string());
  EXPECT_EQ(peer.call("plugin:path|resolve_directory", {{"directory", 21}})["ok"], dir.path().string());
  EXPECT_EQ(peer.call("plugin:path|resolve_directory", {{"directory", 24}})["error"],
            "invalid args `directory` for command `plugin:path|resolve_directory`: unknown base directory 24");

  // The log bridge: the page's record goes to the log and comes back to the page's "log://log" listener.
  peer.call("plugin:event|listen", {{"event", "log://log"}, {"target", {{"kind", "Any"}}}, {"handler", 43}});
  EXPECT_TRUE(peer.call("plugin:log|log", {{"level", 4}, {"message", "round trip"}, {"location", "main@app.js:3:5"}})
                  .contains("ok"));
  const auto record = peer.callback_of(43);
  ASSERT_TRUE(record);
  EXPECT_EQ((*record)["argument"]["payload"], (nlohmann::json{{"message", "round trip"}, {"level", 4}}));

  // An opener URL outside the scopes of the main window is refused with the authority's text.
  EXPECT_EQ(peer.call("plugin:opener|open_url", {{"url", "http://example.invalid/"}})["error"],
            "Not allowed to open url http://example.invalid/");
  EXPECT_EQ(peer.call("plugin:window|set_size", {{"label", "main"}, {"value", {{"Logical", {{"width", 1}, {"height", 1}}}}}})["error"],
            "Command plugin:window|set_size not allowed by ACL");
  child.close_stdin();
  EXPECT_EQ(child.wait(), 0) << child.stderr_text();
  const std::string log = read_file(testing::program_log_file(dir.path()));
  EXPECT_NE(log.find("[WARN][webview:main@app.js:3:5] round trip"), std::string::npos) << log;
  EXPECT_EQ(opened(dir.path()), "");
}

TEST(HeadlessPlugins, TheFirstLaunchsDeepLinkAndARestart) {
  TempDir dir;
  ChildProcess child(QM_EXECUTABLE_PATH, {"--headless", "quiremark://open/book-1"}, scripted_environment(dir.path()));
  Peer peer{child};
  // "--headless" is the host's, not a launch argument of the page: the link is the one argument left.
  EXPECT_EQ(peer.call("plugin:deep-link|get_current")["ok"], (nlohmann::json{"quiremark://open/book-1"}));
  EXPECT_TRUE(peer.call("plugin:process|restart")["ok"].is_null());
  // The restart waits for the page like every exit without a code; confirmed, the program starts again.
  EXPECT_TRUE(peer.call("app_exit_confirm").contains("ok"));
  EXPECT_TRUE(peer.saw_event("app-exit-requested"));
  // The program in its new run has started once it says so in the log; what is sent from then on is its.
  const auto log_file = testing::program_log_file(dir.path());
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  auto starts = [&] {
    const std::string log = read_file(log_file);
    std::size_t n = 0;
    for (auto at = log.find("] Quiremark "); at != std::string::npos; at = log.find("] Quiremark ", at + 1)) ++n;
    return n;
  };
  while (starts() < 2 && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  ASSERT_EQ(starts(), 2u) << read_file(log_file);
  // The new run is the program's own file again, under its own name (for ps and pgrep), and its first
  // argument is the one it was started with.
  const std::string proc = "/proc/" + std::to_string(child.pid());
  EXPECT_EQ(read_file(proc + "/comm"), std::filesystem::path(QM_EXECUTABLE_PATH).filename().string().substr(0, 15) + "\n");
  EXPECT_EQ(std::filesystem::read_symlink(proc + "/exe"), std::filesystem::canonical(QM_EXECUTABLE_PATH));
  EXPECT_EQ(read_file(proc + "/cmdline").substr(0, std::string(QM_EXECUTABLE_PATH).size() + 1),
            std::string(QM_EXECUTABLE_PATH) + '\0');
  EXPECT_EQ(peer.call("plugin:app|name")["ok"], "Quiremark");
  EXPECT_EQ(peer.call("plugin:deep-link|get_current")["ok"], (nlohmann::json{"quiremark://open/book-1"}));
  child.close_stdin();
  EXPECT_EQ(child.wait(), 0) << child.stderr_text();
  const std::string log = read_file(testing::program_log_file(dir.path()));
  EXPECT_NE(log.find("restarting"), std::string::npos) << log;
}

}  // namespace
}  // namespace qm::shell
