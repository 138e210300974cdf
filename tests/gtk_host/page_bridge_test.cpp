// The WebKit page bridge: the messages the page posts, the scripts the host evaluates, and the bridge
// script itself run by node against a stand-in for the webview's message channel.
#include <gtest/gtest.h>

#ifdef QM_HAVE_GTK_HOST

#include <unistd.h>

#include <algorithm>
#include <array>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "core/hex.h"
#include "core/log.h"
#include "gtk_host/page_bridge.h"
#include "shell/ok_encoded.h"
#include "support/shell_test_support.h"

namespace qm::gtk_host {
namespace {

TEST(PageBridge, ReadsTheCallsThePagePosts) {
  std::string problem;
  auto call = parse_page_call(R"({"id":7,"cmd":"local_device_get","args":{"a":1},"headers":[["X-A","b"]]})", problem);
  ASSERT_TRUE(call);
  EXPECT_EQ(problem, "");
  EXPECT_EQ(call->id, 7u);
  EXPECT_EQ(call->cmd, "local_device_get");
  EXPECT_EQ(std::get<nlohmann::json>(call->body), nlohmann::json({{"a", 1}}));
  EXPECT_EQ(call->headers, (shell::Headers{{"X-A", "b"}}));

  call = parse_page_call(R"({"id":8,"cmd":"blob_write","bodyBase64":"AAEC","headers":[]})", problem);
  ASSERT_TRUE(call);
  EXPECT_EQ(std::get<shell::Bytes>(call->body), (shell::Bytes{0, 1, 2}));

  call = parse_page_call(R"({"id":9,"cmd":"x"})", problem);
  ASSERT_TRUE(call);
  EXPECT_EQ(std::get<nlohmann::json>(call->body), nlohmann::json::object());
}

TEST(PageBridge, RefusesMalformedMessages) {
  struct Case {
    const char* message;
    bool answerable;
    const char* problem;
  };
  const Case cases[] = {
      {R"({"cmd":"x"})", false, "the message has no call number"},
      {R"({"id":-1,"cmd":"x"})", false, "the message has no call number"},
      {R"([1,2])", false, "the message is not a JSON object"},
      {R"({"id":1})", true, "\"cmd\" must be a string"},
      {R"({"id":1,"cmd":"x","bodyBase64":"***"})", true, "\"bodyBase64\" is not valid Base64"},
      {R"({"id":1,"cmd":"x","headers":{"a":"b"}})", true, "\"headers\" must be a list of [name, value] pairs"},
      {R"({"id":1,"cmd":"x","headers":[["a",1]]})", true, "\"headers\" must be a list of [name, value] pairs"},
  };
  for (const auto& c : cases) {
    std::string problem;
    auto call = parse_page_call(c.message, problem);
    EXPECT_EQ(call.has_value(), c.answerable) << c.message;
    EXPECT_EQ(problem, c.problem) << c.message;
  }
  std::string problem;
  EXPECT_FALSE(parse_page_call("not json", problem));
  EXPECT_TRUE(problem.starts_with("the message is not JSON: ")) << problem;
}

TEST(PageBridge, SettlesCallsAndRunsCallbacksThroughTheBridgeObject) {
  const std::string ref = "window.__TRELLIS_INTERNALS__";
  EXPECT_EQ(settle_script(3, "x", shell::OkJson{R"({"a":1})"}),
            "(function (b) { if (b && b.settle) b.settle(3, 0, {\"a\":1}); })(" + ref + ");");
  EXPECT_EQ(settle_script(4, "x", shell::OkBytes{{1, 2, 3}}),
            "(function (b) { if (b && b.settle) b.settle(4, 1, \"AQID\"); })(" + ref + ");");
  EXPECT_EQ(settle_script(5, "x", CommandError{"ui/invalid-target", "No exit"}),
            "(function (b) { if (b && b.settle) b.settle(5, 2, {\"code\":\"ui/invalid-target\",\"message\":\"No "
            "exit\"}); })(" + ref + ");");
  EXPECT_EQ(settle_script(6, "x", shell::RejectText{"Command x not found"}),
            "(function (b) { if (b && b.settle) b.settle(6, 2, \"Command x not found\"); })(" + ref + ");");
  EXPECT_EQ(page_callback_script(42, shell::OkJson{"null"}),
            "(function (b) { if (b && b.runCallback) b.runCallback(42, null); })(" + ref + ");");
}

// WebKit drops a script that is not valid UTF-8, and the call it would settle waits for ever. A result
// with such a byte (0xF6, "ö" in ISO-8859-9, as a system text in the Turkish locale or a path gives it)
// rejects its call with the "internal" error that says so, logged at error level; a rejection keeps its
// code and goes with U+FFFD in place of the bad bytes, logged at warning level, so that the page still
// acts on the code; a callback's argument goes mended too.
TEST(PageBridge, ATextThatIsNotUtf8NeverLeavesItsCallUnsettled) {
  const std::string ref = "window.__TRELLIS_INTERNALS__";
  const auto settled = [&](int outcome, const std::string& value) {
    return "(function (b) { if (b && b.settle) b.settle(7, " + std::to_string(outcome) + ", " + value + "); })(" +
           ref + ");";
  };
  const std::string refused =
      settled(2, R"({"code":"internal","message":"The reply to library_stage_import is not valid UTF-8"})");
  struct Case {
    const char* what;
    std::string cmd;
    shell::Reply reply;
    std::string script;
    std::optional<log::Level> logged;
  };
  const Case cases[] = {
      {"a result", "library_stage_import", shell::OkJson{"{\"path\":\"/home/b\xf6lge/x.epub\"}"}, refused,
       log::Level::Error},
      {"a result encoded from a text that is not UTF-8", "library_stage_import",
       shell::ok_encoded(std::string("/home/b\xf6lge")), refused, log::Level::Error},
      {"a result in UTF-8 goes as it is", "library_stage_import", shell::OkJson{"\"B\xc3\xb6yle\""},
       settled(0, "\"B\xc3\xb6yle\""), std::nullopt},
      {"an error's message: its code stays", "library_stage_import",
       CommandError::fs_not_found("Failed to open selected book: B\xf6yle bir dosya ya da dizin yok (os error 2)"),
       settled(2, "{\"code\":\"fs/not-found\",\"message\":\"Failed to open selected book: B\xef\xbf\xbdyle bir dosya "
                  "ya da dizin yok (os error 2)\"}"),
       log::Level::Warn},
      {"a rejection text", "library_stage_import", shell::RejectText{"B\xf6yle"},
       settled(2, "\"B\xef\xbf\xbdyle\""), log::Level::Warn},
      {"an error code, which the engine never makes", "library_stage_import", CommandError("fs/\xf6", "gone"),
       refused, log::Level::Error},
      {"a command name that is not UTF-8 either", "caf\xe9", shell::OkJson{"\"caf\xe9\""},
       settled(2, "{\"code\":\"internal\",\"message\":\"The reply to caf\xef\xbf\xbd is not valid UTF-8\"}"),
       log::Level::Error},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    log::Capture capture;
    EXPECT_EQ(settle_script(7, c.cmd, c.reply), c.script);
    std::vector<log::Level> levels;
    for (const log::Record& r : capture.records()) levels.push_back(r.level);
    EXPECT_EQ(levels, c.logged ? std::vector<log::Level>{*c.logged} : std::vector<log::Level>{});
  }

  log::Capture capture;
  EXPECT_EQ(page_callback_script(42, shell::OkJson{"{\"message\":\"/data/bad\xff\xfe-dir\"}"}),
            "(function (b) { if (b && b.runCallback) b.runCallback(42, {\"message\":\"/data/bad\xef\xbf\xbd\xef\xbf\xbd-dir\"}); "
            "})(" + ref + ");");
  ASSERT_EQ(capture.records().size(), 1u);
  EXPECT_EQ(capture.records()[0].level, log::Level::Warn);
}

std::optional<std::string> node_program() {
  for (const char* p : {"/usr/bin/node", "/usr/local/bin/node", "/usr/bin/nodejs"}) {
    if (::access(p, X_OK) == 0) return std::string(p);
  }
  return std::nullopt;
}

// What `node` prints running `script` (with its errors); a failure is added when it does not exit with 0.
std::string node_output(const std::string& node, const std::filesystem::path& script) {
  const std::string command = node + " " + script.string() + " 2>&1";
  FILE* pipe = ::popen(command.c_str(), "r");
  if (pipe == nullptr) {
    ADD_FAILURE() << "node could not be started";
    return {};
  }
  std::string output;
  std::array<char, 4096> buf{};
  while (std::fgets(buf.data(), buf.size(), pipe) != nullptr) output += buf.data();
  EXPECT_EQ(::pclose(pipe), 0) << output;
  return output;
}

// The page's window in node: its events, and a location of the origin the tests' channels are made for.
constexpr std::string_view kPageWindow =
    "globalThis.window = globalThis;\n"
    "const events = new EventTarget();\n"
    "window.addEventListener = events.addEventListener.bind(events);\n"
    "window.dispatchEvent = events.dispatchEvent.bind(events);\n"
    "window.location = { protocol: 'qmtest:', host: 'localhost' };\n";

// The bridge script and its channel in node, with the window's events and a stand-in for the channel's
// window.webkit.messageHandlers.ipc; the host's scripts settle the calls. A call made before the channel
// listens waits for it and goes first; a channel in a page of another origin than its own never listens. The
// harness prints one line per check.
TEST(PageBridge, TheBridgeScriptInvokesSettlesAndCallsBack) {
  const auto node = node_program();
  if (!node) GTEST_SKIP() << "node is not installed: the bridge script is checked in the window host test only";
  shell::testing::TempDir dir;
  const auto script = dir.path() / "bridge_check.js";
  std::ofstream out(script);
  out << kPageWindow << "const posted = [];\n"
      << page_bridge_script("main", "main \"view\"") << "\n"
      << "const b = window.__TRELLIS_INTERNALS__;\n"
         "const lines = [];\n"
         "const say = (s) => lines.push(s);\n"
         "(async () => {\n"
         "  say('labels ' + b.metadata.currentWindow.label + '|' + b.metadata.currentWebview.label);\n"
         "  window.__TRELLIS_INTERNALS__ = null;\n"
         "  say('kept ' + (window.__TRELLIS_INTERNALS__ === b));\n"
         "  const p1 = b.invoke('local_device_get');\n"
         "  say('posted before the channel ' + posted.length);\n"
         "  window.webkit = { messageHandlers: { ipc: { postMessage(m) { posted.push(JSON.parse(m)); } } } };\n"
      << page_channel_script("https://app.example") << "\n"
      << "  say('posted by the channel of another origin ' + posted.length);\n"
      << page_channel_script("qmtest://localhost") << "\n"
      << "  const p2 = b.invoke('blob_write', new Uint8Array([0, 1, 255]), { headers: { 'X-Chunk': '2' } });\n"
         "  const p3 = b.invoke('nope', { a: 1 }, { headers: [['A', 'b']] });\n"
         "  const p4 = b.invoke('blob_read');\n"
         "  say('posted ' + JSON.stringify(posted));\n"
      << "  " << settle_script(1, "local_device_get", shell::OkJson{R"({"deviceId":"d1"})"}) << "\n"
      << "  " << settle_script(2, "blob_write", shell::OkJson{"null"}) << "\n"
      << "  " << settle_script(3, "nope", shell::RejectText{"Command nope not found"}) << "\n"
      << "  " << settle_script(4, "blob_read", shell::OkBytes{{104, 105}}) << "\n"
      << "  say('p1 ' + JSON.stringify(await p1));\n"
         "  say('p2 ' + JSON.stringify(await p2));\n"
         "  say('p3 ' + await p3.catch((e) => 'rejected ' + e));\n"
         "  const bytes = await p4;\n"
         "  say('p4 ' + (bytes instanceof ArrayBuffer) + ' ' + Buffer.from(bytes).toString());\n"
         "  const seen = [];\n"
         "  const once = b.transformCallback((x) => seen.push('once ' + x), true);\n"
         "  const many = b.transformCallback((x) => seen.push('many ' + x));\n"
      << "  " << page_callback_script(0, shell::OkJson{"0"}) << "\n"
      << "  b.runCallback(once, 1);\n"
         "  b.runCallback(once, 2);\n"
         "  b.runCallback(many, 3);\n"
         "  b.runCallback(many, 4);\n"
         "  b.unregisterCallback(many);\n"
         "  b.runCallback(many, 5);\n"
         "  say('callbacks ' + seen.join(','));\n"
         "  let ran = false;\n"
         "  const handler = b.transformCallback(() => { ran = true; });\n"
         "  const listen = b.invoke('plugin:event|listen', { event: 'e', target: { kind: 'Any' }, handler });\n"
      << "  " << settle_script(5, "plugin:event|listen", shell::OkJson{"17"}) << "\n"
      << "  say('listen ' + await listen);\n"
         "  window.__TRELLIS_EVENT_PLUGIN_INTERNALS__.unregisterListener('e', 17);\n"
         "  b.runCallback(handler, 0);\n"
         "  say('dropped ' + (ran === false));\n"
         "  say('src ' + b.convertFileSrc('/a b/c.epub') + ' ' + b.convertFileSrc('x', 'qmblob'));\n"
         "  say('path ' + b.plugins.path.sep + b.plugins.path.delimiter);\n"
         "  say('inside shell ' + window.isTrellis);\n"
         "  console.log(lines.join('\\n'));\n"
         "})().catch((e) => { console.log('failed ' + e); process.exit(1); });\n";
  out.close();

  std::string output;
  ASSERT_NO_FATAL_FAILURE(output = node_output(*node, script));
  EXPECT_EQ(output,
            "labels main|main \"view\"\n"
            "kept true\n"
            "posted before the channel 0\n"
            "posted by the channel of another origin 0\n"
            "posted [{\"id\":1,\"cmd\":\"local_device_get\",\"headers\":[],\"args\":{}},"
            "{\"id\":2,\"cmd\":\"blob_write\",\"headers\":[[\"X-Chunk\",\"2\"]],\"bodyBase64\":\"AAH/\"},"
            "{\"id\":3,\"cmd\":\"nope\",\"headers\":[[\"A\",\"b\"]],\"args\":{\"a\":1}},"
            "{\"id\":4,\"cmd\":\"blob_read\",\"headers\":[],\"args\":{}}]\n"
            "p1 {\"deviceId\":\"d1\"}\n"
            "p2 null\n"
            "p3 rejected Command nope not found\n"
            "p4 true hi\n"
            "callbacks once 1,many 3,many 4\n"
            "listen 17\n"
            "dropped true\n"
            "src asset://localhost/%2Fa%20b%2Fc.epub qmblob://localhost/x\n"
            "path /:\n"
            "inside shell true\n");
}

// A raw reply settled in parts reaches the page whole: the parts before the settle are each a whole script
// of at most the part size in Base64 (whole groups of it), the bridge gathers them for their call, and
// parts for a call it does not know, or already settled, are dropped. Every other reply is the one
// script settle_script gives.
TEST(PageBridge, ARawReplyInPartsReachesThePageWhole) {
  const auto node = node_program();
  if (!node) GTEST_SKIP() << "node is not installed: the bridge script is checked in the window host test only";
  const struct {
    std::size_t bytes;
    std::size_t part_symbols;
    std::size_t parts;
  } cases[] = {
      {0, 4, 1},  {1, 4, 1},  {3, 4, 1},  {4, 4, 2},  {7, 8, 2},
      {12, 8, 2}, {13, 8, 3}, {13, 9, 3}, {13, 3, 5}, {100, 16, 9},
  };
  shell::testing::TempDir dir;
  const std::string part_frame =
      "(function (b) { if (b && b.settlePart) b.settlePart(0, \"\"); })(window.__TRELLIS_INTERNALS__);";
  std::ostringstream checks;
  std::string expected;
  std::uint64_t id = 0;  // the page's calls count from 1
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << c.bytes << " bytes in parts of " << c.part_symbols);
    shell::Bytes bytes(c.bytes);
    for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<std::uint8_t>(i * 37 + 5);
    const PageScriptParts parts = settle_script_parts(++id, "blob_read", shell::OkBytes{bytes}, c.part_symbols);
    ASSERT_EQ(parts.ends.size(), c.parts);
    EXPECT_EQ(parts.ends.back(), parts.text.size());
    checks << "{\n  const p = b.invoke('blob_read');\n";
    std::size_t begin = 0;
    for (const std::size_t end : parts.ends) {
      const std::string part = parts.text.substr(begin, end - begin);
      EXPECT_TRUE(part.ends_with(");")) << part;
      if (end != parts.ends.back()) {
        EXPECT_TRUE(part.starts_with("(function (b) { if (b && b.settlePart) b.settlePart(" + std::to_string(id)))
            << part;
        EXPECT_LE(part.size() + 1 - std::to_string(id).size(),
                  part_frame.size() + std::max<std::size_t>(c.part_symbols / 4, 1) * 4)
            << part;
      }
      checks << "  " << part << "\n";
      begin = end;
    }
    checks << "  say(Buffer.from(await p).toString('hex'));\n}\n";
    expected += hex_lower(bytes) + "\n";
  }
  // A part for a call not made yet is dropped: the call made then gets only its own bytes.
  const PageScriptParts early = settle_script_parts(++id, "blob_read", shell::OkBytes{{1, 2, 3, 4, 5}}, 4);
  checks << "{\n  " << early.text.substr(0, early.ends[0]) << "\n"
         << "  const p = b.invoke('blob_read');\n"
         << "  " << settle_script(id, "blob_read", shell::OkBytes{{10}}) << "\n"
         << "  say(Buffer.from(await p).toString('hex'));\n}\n";
  expected += "0a\n";
  EXPECT_EQ(settle_script_parts(3, "x", shell::OkJson{"[1,2]"}, 4).text, settle_script(3, "x", shell::OkJson{"[1,2]"}));

  const auto script = dir.path() / "parts_check.js";
  std::ofstream out(script);
  out << kPageWindow << "window.webkit = { messageHandlers: { ipc: { postMessage() {} } } };\n"
      << page_bridge_script("main", "main") << "\n"
      << page_channel_script("qmtest://localhost") << "\n"
      << "let b = window.__TRELLIS_INTERNALS__;\n"
         "const lines = [];\n"
         "const say = (s) => lines.push(s);\n"
         "(async () => {\n"
      << checks.str()
      << "  console.log(lines.join('\\n'));\n"
         "})().catch((e) => { console.log('failed ' + e); process.exit(1); });\n";
  out.close();
  std::string output;
  ASSERT_NO_FATAL_FAILURE(output = node_output(*node, script));
  EXPECT_EQ(output, expected);
}

}  // namespace
}  // namespace qm::gtk_host

#endif  // QM_HAVE_GTK_HOST
