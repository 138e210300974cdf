// `quiremark --headless` as a child process: the start-up road with an empty XDG folder (database, log
// file), the JSON-lines protocol of calls, rejections and scheme requests, and the exit at the end of
// input.
#include <gtest/gtest.h>

#include <fstream>
#include <nlohmann/json.hpp>
#include <regex>
#include <set>
#include <string_view>
#include <vector>

#include "core/files.h"
#include "support/child_process.h"
#include "support/shell_test_support.h"

namespace qm::shell {
namespace {

using testing::ChildProcess;
using testing::TempDir;

// Sends one request and reads lines until the reply with that id; events seen on the way are collected.
nlohmann::json roundtrip(ChildProcess& child, const nlohmann::json& request, std::vector<nlohmann::json>& events) {
  child.write_line(request.dump());
  for (;;) {
    auto line = child.read_line();
    if (!line) {
      ADD_FAILURE() << "the output ended before the reply to " << request.dump();
      return nullptr;
    }
    auto value = nlohmann::json::parse(*line);  // every output line is one JSON object
    if (value.contains("event")) {
      events.push_back(value);
      continue;
    }
    EXPECT_EQ(value.at("id"), request.at("id")) << *line;
    return value;
  }
}

TEST(Headless, StartUpRoadAndProtocol) {
  TempDir dir;
  ChildProcess child(QM_EXECUTABLE_PATH, {"--headless"}, testing::isolated_environment(dir.path()));
  std::vector<nlohmann::json> events;

  EXPECT_EQ(roundtrip(child, {{"id", 1}, {"cmd", "checkpoint_schema_version"}, {"args", nlohmann::json::object()}},
                      events),
            (nlohmann::json{{"id", 1}, {"ok", 53}}));

  const auto log_dir = dir.path() / "state" / "com.quiremark.app" / "logs";
  EXPECT_EQ(roundtrip(child, {{"id", "two"}, {"cmd", "diagnostics_log_dir"}}, events),
            (nlohmann::json{{"id", "two"}, {"ok", log_dir.string()}}));

  EXPECT_EQ(roundtrip(child, {{"id", 3}, {"cmd", "no_such_command"}}, events),
            (nlohmann::json{{"id", 3}, {"error", "Command no_such_command not found"}}));

  EXPECT_EQ(roundtrip(child, {{"id", 4}, {"cmd", "checkpoint_schema_version"}, {"origin", "qmplugin://localhost"}},
                      events),
            (nlohmann::json{{"id", 4}, {"error", "Command checkpoint_schema_version not allowed by ACL"}}));

  EXPECT_EQ(roundtrip(child, {{"id", 5}, {"cmd", "set_status_bar_hidden"}, {"args", nlohmann::json::object()}},
                      events),
            (nlohmann::json{{"id", 5},
                            {"error", "invalid args `hidden` for command `set_status_bar_hidden`: command "
                                      "set_status_bar_hidden missing required key hidden"}}));

  // The cover scheme reaches its handler, which answers from the blocking pool.
  const auto cover = roundtrip(child, {{"id", 6}, {"uri", "qmblob://localhost/cover/b1"}}, events);
  ASSERT_TRUE(cover.contains("response")) << cover.dump();
  EXPECT_EQ(cover["response"]["status"], 501);
  EXPECT_EQ(cover["response"]["bodyBase64"], "cW1ibG9iIGlzIG5vdCBhdmFpbGFibGUgaW4gdGhpcyBidWlsZA==");  // "qmblob is not available in this build"

  // Storage-backed commands run on the executor against the database that setup opened.
  const auto device = roundtrip(child, {{"id", 7}, {"cmd", "local_device_get"}}, events);
  ASSERT_TRUE(device.contains("ok")) << device.dump();
  EXPECT_EQ(device["ok"]["deviceId"].get<std::string>().size(), 36u) << device.dump();
  EXPECT_TRUE(device["ok"]["lastHlcWallMs"].is_null()) << device.dump();
  EXPECT_EQ(roundtrip(child, {{"id", 8}, {"cmd", "preferences_load_all"}}, events),
            (nlohmann::json{{"id", 8}, {"ok", nlohmann::json::array()}}));

  EXPECT_TRUE(events.empty());
  child.close_stdin();
  EXPECT_EQ(child.read_line(), std::nullopt);  // nothing else on the standard output
  EXPECT_EQ(child.wait(), 0) << child.stderr_text();

  EXPECT_TRUE(std::filesystem::exists(dir.path() / "data" / "com.quiremark.app" / "quire-mark.db"));
  const std::string log = read_file(log_dir / "quiremark.log");
  ASSERT_FALSE(log.empty());
  const std::regex line(R"(\[\d{4}-\d{2}-\d{2}\]\[\d{2}:\d{2}:\d{2}\]\[(ERROR|WARN|INFO|DEBUG|TRACE)\]\[[^\]]+\] .*)");
  std::istringstream lines(log);
  for (std::string l; std::getline(lines, l);) EXPECT_TRUE(std::regex_match(l, line)) << l;
  EXPECT_NE(log.find("[INFO][quire_mark_desktop_lib] Quiremark "), std::string::npos) << log;
}

TEST(Headless, TheHeadlessHostLoadsNoWindowToolkit) {
  struct Case {
    std::string_view run;
    std::vector<std::string> args;
    bool display;  // DISPLAY names an X display
  };
  const std::vector<Case> cases = {
      {"--headless, though a display is named", {"--headless"}, true},
      {"no display named", {}, false},
  };
  for (const Case& c : cases) {
    TempDir dir;
    auto env = testing::isolated_environment(dir.path());
    if (c.display) env["DISPLAY"] = ":99";
    ChildProcess child(QM_EXECUTABLE_PATH, c.args, env);
    std::vector<nlohmann::json> events;
    EXPECT_EQ(roundtrip(child, {{"id", 1}, {"cmd", "checkpoint_schema_version"}}, events),
              (nlohmann::json{{"id", 1}, {"ok", 53}}))
        << c.run;
    const std::string maps = read_file("/proc/" + std::to_string(child.pid()) + "/maps");
    EXPECT_NE(maps.find("libsqlite3"), std::string::npos) << c.run;  // the maps are the running program's
    for (const char* library : {"libwebkit2gtk", "libjavascriptcoregtk", "libgtk-3", "libgdk-3"})
      EXPECT_EQ(maps.find(library), std::string::npos) << c.run << ": " << library;
    child.close_stdin();
    EXPECT_EQ(child.wait(), 0) << c.run;
  }
}

TEST(Headless, RequestsWrittenBeforeTheEndOfInputAreAllAnswered) {
  TempDir dir;
  ChildProcess child(QM_EXECUTABLE_PATH, {"--headless"}, testing::isolated_environment(dir.path()));
  child.write_line(R"({"id":1,"cmd":"local_device_get"})");
  child.write_line(R"({"id":2,"cmd":"preferences_load_all"})");
  child.write_line(R"({"id":3,"cmd":"checkpoint_schema_version"})");
  child.close_stdin();
  std::set<int> answered;
  while (auto line = child.read_line()) {
    auto value = nlohmann::json::parse(*line);
    EXPECT_TRUE(value.contains("ok")) << *line;
    answered.insert(value.at("id").get<int>());
  }
  EXPECT_EQ(answered, (std::set<int>{1, 2, 3}));
  EXPECT_EQ(child.wait(), 0) << child.stderr_text();
}

TEST(Headless, AStartUpFailureEndsWithCode101AndIsLogged) {
  TempDir dir;
  // A file where the data directory must go: the database cannot open, setup stops start-up.
  std::filesystem::create_directories(dir.path() / "data");
  write_file_atomic(dir.path() / "data" / "com.quiremark.app", std::string_view("x"));
  ChildProcess child(QM_EXECUTABLE_PATH, {"--headless"}, testing::isolated_environment(dir.path()));
  child.close_stdin();
  EXPECT_EQ(child.read_line(), std::nullopt);
  EXPECT_EQ(child.wait(), 101);
  EXPECT_NE(child.stderr_text().find("Failed to setup app: error encountered during setup hook: ["), std::string::npos)
      << child.stderr_text();
  const std::string log = read_file(dir.path() / "state" / "com.quiremark.app" / "logs" / "quiremark.log");
  EXPECT_NE(log.find("[ERROR][quire_mark_desktop_lib] database initialization failed: ["), std::string::npos) << log;
  EXPECT_NE(log.find("[ERROR][panic] panic at "), std::string::npos) << log;
}

}  // namespace
}  // namespace qm::shell
