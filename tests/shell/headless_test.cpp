// `quiremark --headless` as a child process: the start-up road with an empty XDG folder (database, log
// file), the JSON-lines protocol of calls, rejections and scheme requests, and the exit at the end of
// input.
#include <gtest/gtest.h>
#include <sys/resource.h>

#include <fstream>
#include <map>
#include <nlohmann/json.hpp>
#include <regex>
#include <set>
#include <string_view>
#include <thread>
#include <vector>

#include "core/base64.h"
#include "core/files.h"
#include "core/hex.h"
#include "core/sha256.h"
#include "core/utf8.h"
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

  // The cover scheme reaches its handler, which answers from the blocking pool: no such book.
  const auto cover = roundtrip(child, {{"id", 6}, {"uri", "qmblob://localhost/cover/b1"}}, events);
  ASSERT_TRUE(cover.contains("response")) << cover.dump();
  EXPECT_EQ(cover["response"]["status"], 404);
  EXPECT_EQ(cover["response"]["headers"], nlohmann::json::parse(R"([["access-control-allow-origin","*"]])"));
  EXPECT_EQ(cover["response"]["bodyBase64"], "");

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
  const std::string log = read_file(testing::program_log_file(dir.path()));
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

// ---- a bad request line never stalls the host --------------------------------------------------------

TEST(Headless, EveryBadLineIsAnsweredOrReportedAndTheNextRequestStillIs) {
  TempDir dir;
  ChildProcess child(QM_EXECUTABLE_PATH, {"--headless"}, testing::isolated_environment(dir.path()));
  struct Case {
    std::string what;
    std::string line;
    bool has_id;  // answered on the output; otherwise reported on the standard error
  };
  const Case cases[] = {
      {"invalid JSON", "{\"id\":1,", true},
      {"binary garbage", std::string("\x00\x01\x7f\xfe\xff garbage \x80", 16), false},
      {"a top-level array", "[1,2,3]", false},
      {"neither cmd nor uri", R"({"id":1})", true},
      {"a command that is a number", R"({"id":1,"cmd":5})", true},
      {"10,000 levels of nesting", R"({"id":1,"cmd":"x","args":)" + std::string(10'000, '['), true},
      {"10,000 levels of nesting without an id", std::string(10'000, '['), false},
      {"a lone surrogate", R"({"id":1,"cmd":"x","args":{"k":"\udc00"}})", true},
      {"invalid UTF-8", "{\"id\":1,\"cmd\":\"x\",\"args\":{\"k\":\"\xc3\x28\"}}", true},
      {"a number out of range", R"({"id":1,"cmd":"x","args":{"n":1e400}})", true},
      {"bad bodyBase64", R"({"id":1,"cmd":"put_blob","headers":{"x-blob-key":"k"},"bodyBase64":"A==="})", true},
      // Long enough to be decoded in pieces: a padding that ends the first piece of 16 Mi symbols, and a
      // stray symbol in the last one.
      {"a long bodyBase64 padded inside",
       R"({"id":1,"cmd":"put_blob","headers":{"x-blob-key":"k"},"bodyBase64":")" + std::string((16u << 20) - 4, 'A') +
           "AA==" + std::string(4096, 'A') + "\"}",
       true},
      {"a long bodyBase64 with a stray symbol",
       R"({"id":1,"cmd":"put_blob","headers":{"x-blob-key":"k"},"bodyBase64":")" + std::string(20u << 20, 'A') +
           "AA-A\"}",
       true},
      {"headers that are no object", R"({"id":1,"cmd":"put_blob","headers":"x-blob-key: k"})", true},
      {"no id and no cmd", R"({"args":{}})", false},
  };
  int n = 0;
  for (const auto& c : cases) {
    child.write_line(c.line);
    const nlohmann::json next = {{"id", "after " + std::to_string(n++)}, {"cmd", "checkpoint_schema_version"}};
    child.write_line(next.dump());
    if (c.has_id) {
      auto line = child.read_line();
      ASSERT_TRUE(line) << c.what;
      const auto reply = nlohmann::json::parse(*line);
      EXPECT_EQ(reply.at("id"), 1) << c.what;
      EXPECT_TRUE(reply.at("error").get<std::string>().starts_with("invalid request line: ")) << c.what << ": " << *line;
    }
    auto line = child.read_line();
    ASSERT_TRUE(line) << c.what;
    EXPECT_EQ(nlohmann::json::parse(*line), (nlohmann::json{{"id", next["id"]}, {"ok", 53}})) << c.what;
  }
  child.close_stdin();
  EXPECT_EQ(child.read_line(), std::nullopt);
  EXPECT_EQ(child.wait(), 0) << child.stderr_text();
  std::size_t reported = 0;
  for (std::size_t at = 0; (at = child.stderr_text().find("invalid request line: ", at)) != std::string::npos; ++at)
    ++reported;
  EXPECT_EQ(reported, 4u) << child.stderr_text();
}

// ---- folders whose paths are not UTF-8 ----------------------------------------------------------------

// The program over a data folder, a log folder, a cache and a working folder whose paths hold bytes that are
// not UTF-8 (a home named in ISO-8859-1): every line it writes is UTF-8 JSON. A path the page would use to
// reach a file is refused, by the error text of its command; the log folder's text keeps its U+FFFD form.
// The page listens to the log as well, so that any record logged on the way is written and checked too.
TEST(Headless, OverFoldersWhosePathsAreNotUtf8EveryLineIsUtf8Json) {
  TempDir dir;
  const std::filesystem::path bad = dir.path() / "bad\xff\xfe-dir";
  std::filesystem::create_directories(bad);
  // env(1) starts the program in the folder given.
  ChildProcess child("/usr/bin/env", {"-C", bad.string(), QM_EXECUTABLE_PATH, "--headless"},
                     testing::isolated_environment(bad));
  const std::vector<nlohmann::json> requests = {
      {{"id", "listen"}, {"cmd", "plugin:event|listen"},
       {"args", {{"event", "log://log"}, {"target", {{"kind", "Any"}}}, {"handler", 7}}}},
      {{"id", "data"}, {"cmd", "plugin:path|resolve_directory"}, {"args", {{"directory", 14}}}},
      {{"id", "below data"}, {"cmd", "plugin:path|resolve_directory"}, {"args", {{"directory", 15}, {"path", "x"}}}},
      {{"id", "cache"}, {"cmd", "plugin:path|resolve_directory"}, {"args", {{"directory", 16}}}},
      {{"id", "log"}, {"cmd", "plugin:path|resolve_directory"}, {"args", {{"directory", 17}}}},
      {{"id", "resolve"}, {"cmd", "plugin:path|resolve"}, {"args", {{"paths", {"a.epub"}}}}},
      {{"id", "log dir"}, {"cmd", "diagnostics_log_dir"}},
      {{"id", "logs"}, {"cmd", "diagnostics_read_logs"}},
      {{"id", "device"}, {"cmd", "local_device_get"}},
  };
  for (const auto& r : requests) child.write_line(r.dump());
  child.close_stdin();
  std::map<std::string, nlohmann::json> replies;
  std::size_t lines = 0;
  while (auto line = child.read_line()) {
    ++lines;
    ASSERT_TRUE(is_valid_utf8(*line)) << "line " << lines << " is not UTF-8: " << utf8_lossy(*line);
    const nlohmann::json value = nlohmann::json::parse(*line);
    if (value.contains("id")) replies[value["id"].get<std::string>()] = value;
  }
  EXPECT_EQ(child.wait(), 0) << child.stderr_text();
  ASSERT_EQ(replies.size(), requests.size());
  for (const char* id : {"data", "below data", "cache", "log"}) {
    EXPECT_EQ(replies[id]["error"], "Base directory path is not valid Unicode") << id;
  }
  EXPECT_EQ(replies["resolve"]["error"], "Working directory path is not valid Unicode");
  EXPECT_EQ(replies["log dir"]["ok"], utf8_lossy((bad / "state" / "com.quiremark.app" / "logs").string()));
  EXPECT_TRUE(replies["logs"].contains("ok")) << replies["logs"].dump();
  EXPECT_EQ(replies["device"]["ok"]["deviceId"].get<std::string>().size(), 36u) << replies["device"].dump();
}

// ---- storage commands take effect in the order they were sent ----------------------------------------

// Writes lines on a thread of its own while the test reads the replies, so that neither side waits on a
// full pipe; the replies come back by id.
std::map<std::string, nlohmann::json> send_all(ChildProcess& child, const std::vector<nlohmann::json>& requests) {
  std::thread writer([&] {
    for (const auto& r : requests) child.write_line(r.dump());
  });
  std::map<std::string, nlohmann::json> replies;
  while (replies.size() < requests.size()) {
    auto line = child.read_line();
    if (!line) break;
    auto value = nlohmann::json::parse(*line);
    if (value.contains("event")) continue;
    replies[value.at("id").get<std::string>()] = value;
  }
  writer.join();
  return replies;
}

std::vector<std::uint8_t> chunk_bytes(int session, int chunk) {
  std::vector<std::uint8_t> bytes(97 + 31 * chunk);
  for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<std::uint8_t>(session * 13 + chunk * 7 + i);
  return bytes;
}

TEST(Headless, StorageCommandsTakeEffectInTheOrderTheyWereSent) {
  TempDir dir;
  ChildProcess child(QM_EXECUTABLE_PATH, {"--headless"}, testing::isolated_environment(dir.path()));
  constexpr int kSessions = 150;
  constexpr int kChunks = 4;
  constexpr int kRuns = 50;
  std::vector<nlohmann::json> requests;
  auto call = [&](std::string id, std::string_view cmd, nlohmann::json args) {
    requests.push_back({{"id", std::move(id)}, {"cmd", cmd}, {"args", std::move(args)}});
  };
  // Chunked uploads sent without waiting: open, four raw chunks, commit.
  for (int s = 0; s < kSessions; ++s) {
    const std::string key = "bookfile:s" + std::to_string(s);
    call("open " + std::to_string(s), "blob_write_open", {{"key", key}});
    for (int c = 0; c < kChunks; ++c)
      requests.push_back({{"id", "chunk " + std::to_string(s) + " " + std::to_string(c)},
                          {"cmd", "blob_write_chunk_raw"},
                          {"headers", {{"x-blob-key", key}}},
                          {"bodyBase64", base64_encode(chunk_bytes(s, c))}});
    call("commit " + std::to_string(s), "blob_write_commit", {{"key", key}});
  }
  // Twenty writes of one key, then a read; a write, a delete, then a read.
  for (int r = 0; r < kRuns; ++r) {
    const std::string key = "k" + std::to_string(r);
    for (int v = 0; v < 20; ++v)
      call("set " + std::to_string(r) + " " + std::to_string(v), "set_kv", {{"key", key}, {"value", "v" + std::to_string(v)}});
    call("get " + std::to_string(r), "get_kv", {{"key", key}});
    const std::string gone = "gone" + std::to_string(r);
    call("set gone " + std::to_string(r), "set_kv", {{"key", gone}, {"value", "x"}});
    call("delete " + std::to_string(r), "delete_kv", {{"key", gone}});
    call("get gone " + std::to_string(r), "get_kv", {{"key", gone}});
  }

  const auto replies = send_all(child, requests);
  ASSERT_EQ(replies.size(), requests.size());
  for (int s = 0; s < kSessions; ++s) {
    std::vector<std::uint8_t> whole;
    for (int c = 0; c < kChunks; ++c) {
      const auto bytes = chunk_bytes(s, c);
      whole.insert(whole.end(), bytes.begin(), bytes.end());
      EXPECT_EQ(replies.at("chunk " + std::to_string(s) + " " + std::to_string(c)), (nlohmann::json{
                    {"id", "chunk " + std::to_string(s) + " " + std::to_string(c)}, {"ok", nullptr}}));
    }
    const auto& commit = replies.at("commit " + std::to_string(s));
    ASSERT_TRUE(commit.contains("ok")) << commit.dump();
    EXPECT_EQ(commit["ok"]["sha256"], hex_lower(sha256(whole))) << "session " << s;
    EXPECT_EQ(commit["ok"]["byteSize"], whole.size()) << "session " << s;
  }
  for (int r = 0; r < kRuns; ++r) {
    EXPECT_EQ(replies.at("get " + std::to_string(r))["ok"], "v19") << "run " << r;
    EXPECT_EQ(replies.at("get gone " + std::to_string(r))["ok"], nullptr) << "run " << r;
  }

  // The stored blobs are the chunks in the order they were sent.
  std::vector<nlohmann::json> reads;
  for (int s = 0; s < kSessions; s += 10)
    reads.push_back({{"id", "read " + std::to_string(s)}, {"cmd", "get_blob"}, {"args", {{"key", "bookfile:s" + std::to_string(s)}}}});
  const auto read_replies = send_all(child, reads);
  for (int s = 0; s < kSessions; s += 10) {
    std::vector<std::uint8_t> whole;
    for (int c = 0; c < kChunks; ++c) {
      const auto bytes = chunk_bytes(s, c);
      whole.insert(whole.end(), bytes.begin(), bytes.end());
    }
    EXPECT_EQ(read_replies.at("read " + std::to_string(s))["okBase64"], base64_encode(whole)) << "session " << s;
  }
  child.close_stdin();
  EXPECT_EQ(child.wait(), 0) << child.stderr_text();
}

// ---- a huge request line costs about its own size once more ------------------------------------------

// A figure of the child's /proc status in bytes ("VmRSS", "VmHWM").
std::size_t proc_status_bytes(pid_t pid, std::string_view field) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(status, line);) {
    if (line.starts_with(field) && line.size() > field.size() && line[field.size()] == ':')
      return std::stoull(line.substr(field.size() + 1)) * 1024;
  }
  ADD_FAILURE() << "no " << field << " for " << pid;
  return 0;
}

TEST(Headless, AHugeRequestLineIsReadOnceAndItsBodyDecodedInPlace) {
  TempDir dir;
  ChildProcess child(QM_EXECUTABLE_PATH, {"--headless"}, testing::isolated_environment(dir.path()));
  std::vector<nlohmann::json> events;
  ASSERT_EQ(roundtrip(child, {{"id", 0}, {"cmd", "checkpoint_schema_version"}}, events)["ok"], 53);
  const std::size_t resident_before = proc_status_bytes(child.pid(), "VmRSS");

  constexpr std::size_t kBody = 64u << 20;
  std::string body_base64;
  std::string sha;
  {
    std::vector<std::uint8_t> body(kBody);
    for (std::size_t i = 0; i < kBody; ++i) body[i] = static_cast<std::uint8_t>((i * 2654435761u) >> 13);
    body_base64 = base64_encode(body);
    sha = hex_lower(sha256(body));
  }
  const std::string line = R"({"id":1,"cmd":"put_blob","headers":{"x-blob-key":"bookfile:huge"},"bodyBase64":")" +
                           body_base64 + "\"}";
  body_base64.clear();
  child.write_line(line);
  auto reply = child.read_line();
  ASSERT_TRUE(reply);
  EXPECT_EQ(nlohmann::json::parse(*reply), (nlohmann::json{{"id", 1}, {"ok", {{"sha256", sha}, {"byteSize", kBody}}}}));
  // The line (4/3 of the body) and the body once: before, the line was also copied into its task, parsed
  // into a second copy and copied again on its way to the decoder.
  const std::size_t peak = proc_status_bytes(child.pid(), "VmHWM");
  EXPECT_LT(peak - resident_before, 3 * kBody) << "peak " << peak << ", before " << resident_before;
  // Nor are the line and the bytes resident whole at once: the body is decoded piece by piece and each
  // decoded piece of the line goes back, so the peak stays near the line's size (it was the line and the
  // body, 149 MiB here).
  EXPECT_LT(peak - resident_before, line.size() + (40u << 20)) << "peak " << peak << ", before " << resident_before;

  // A huge string where a number belongs: the error quotes its first 1,024 characters only.
  const std::string huge(16u << 20, '7');
  const nlohmann::json range = {{"id", 2}, {"cmd", "get_blob_range"}, {"args", {{"key", "bookfile:huge"}, {"offset", huge}, {"length", 1}}}};
  EXPECT_EQ(roundtrip(child, range, events),
            (nlohmann::json{{"id", 2},
                            {"error", "invalid args `offset` for command `get_blob_range`: invalid type: string \"" +
                                          huge.substr(0, 1024) + "\"\u2026, expected u64"}}));
  child.close_stdin();
  EXPECT_EQ(child.wait(), 0) << child.stderr_text();
}

// The program raises its soft limit of open descriptors to the hard one at start-up: started with the
// usual 1,024 under a higher hard limit, it runs with the hard limit.
TEST(Headless, TheDescriptorLimitIsRaisedToTheHardOne) {
  rlimit saved{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &saved), 0);
  if (saved.rlim_max <= 1024) GTEST_SKIP() << "the hard limit is " << saved.rlim_max;
  rlimit usual = saved;
  usual.rlim_cur = 1024;
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &usual), 0);
  TempDir dir;
  ChildProcess child(QM_EXECUTABLE_PATH, {"--headless"}, testing::isolated_environment(dir.path()));
  ::setrlimit(RLIMIT_NOFILE, &saved);
  std::vector<nlohmann::json> events;
  ASSERT_EQ(roundtrip(child, {{"id", 0}, {"cmd", "checkpoint_schema_version"}}, events)["ok"], 53);
  rlimit seen{};
  ASSERT_EQ(::prlimit(child.pid(), RLIMIT_NOFILE, nullptr, &seen), 0);
  EXPECT_EQ(seen.rlim_cur, saved.rlim_max);
  EXPECT_EQ(seen.rlim_max, saved.rlim_max);
  child.close_stdin();
  EXPECT_EQ(child.wait(), 0) << child.stderr_text();
}

TEST(Headless, AStartUpFailureEndsWithCode101AndIsLogged) {
  TempDir dir;
  // A folder where the database file must go: the database cannot open, setup stops start-up.
  std::filesystem::create_directories(dir.path() / "data" / "com.quiremark.app" / "quire-mark.db");
  ChildProcess child(QM_EXECUTABLE_PATH, {"--headless"}, testing::isolated_environment(dir.path()));
  child.close_stdin();
  EXPECT_EQ(child.read_line(), std::nullopt);
  EXPECT_EQ(child.wait(), 101);
  EXPECT_NE(child.stderr_text().find("Failed to setup app: error encountered during setup hook: ["), std::string::npos)
      << child.stderr_text();
  const std::string log = read_file(testing::program_log_file(dir.path()));
  EXPECT_NE(log.find("[ERROR][quire_mark_desktop_lib] database initialization failed: ["), std::string::npos) << log;
  EXPECT_NE(log.find("[ERROR][panic] panic at "), std::string::npos) << log;
}

}  // namespace
}  // namespace qm::shell
