// The headless host's protocol in process: request lines become calls and scheme requests with their
// defaults, replies and events become output lines, and malformed lines write nothing.
#include "shell/headless_host.h"

#include <gtest/gtest.h>

#include <sstream>

#include "core/log.h"
#include "app/desktop_app.h"
#include "desktop/desktop_update.h"
#include "shell/exit_coordination.h"
#include "shell/log_setup.h"
#include "support/shell_test_support.h"

namespace qm::shell {
namespace {

struct HeadlessFixture {
  testing::TempDir dir;
  std::istringstream in;
  std::ostringstream out;
  HeadlessHost host{in, out};
  std::vector<InvokeRequest> calls;
  std::shared_ptr<App> app;

  HeadlessFixture() {
    AppBuilder b;
    b.env(testing::xdg_env(dir.path())).threads(1, 1);
    b.invoke_handler([this](App&, InvokeRequest& r) {
      if (r.cmd == "unknown") return false;
      Reply reply = ok_null();
      if (r.cmd == "bytes") reply = OkBytes{{0x00, 0xff, 0x41}};
      if (r.cmd == "fails") reply = new_app_error("ui/unavailable", "Main window only");
      r.responder.respond(std::move(reply));
      calls.push_back(std::move(r));
      return true;
    });
    b.register_uri_scheme_protocol("qmblob", [](App&, const SchemeContext&, SchemeRequest req, SchemeResponder respond) {
      respond(SchemeResponse{200, {{"Content-Type", "image/png"}, {"X-Method", req.method}}, req.body});
    });
    app = b.build(ShellConfig{"com.quiremark.app", testing::kTestOrigin, {}, {}}, host);
  }
  std::vector<std::string> lines() const {
    std::vector<std::string> v;
    std::istringstream s(out.str());
    for (std::string l; std::getline(s, l);) v.push_back(l);
    return v;
  }
};

TEST(HeadlessHost, CallsWithTheirDefaultsAndReplies) {
  HeadlessFixture f;
  f.host.handle_line(*f.app, R"({"id":1,"cmd":"ping","args":{"a":[1,2.5]}})");
  f.host.handle_line(*f.app, R"({"id":{"n":2},"cmd":"bytes","window":"settings","origin":"https://x.example"})");
  f.host.handle_line(*f.app, R"({"id":3,"cmd":"fails","headers":{"x-blob-key":"cover:b1"},"bodyBase64":"AAEC"})");
  f.host.handle_line(*f.app, R"({"id":null,"cmd":"unknown"})");
  EXPECT_EQ(f.lines(), (std::vector<std::string>{
                           R"({"id":1,"ok":null})",
                           R"({"id":{"n":2},"error":"Command bytes not allowed by ACL"})",
                           R"({"id":3,"error":{"code":"ui/unavailable","message":"Main window only"}})",
                           R"({"id":null,"error":"Command unknown not found"})",
                       }));
  ASSERT_EQ(f.calls.size(), 2u);
  EXPECT_EQ(f.calls[0].window, "main");
  EXPECT_EQ(f.calls[0].origin, testing::kTestOrigin);
  EXPECT_EQ(std::get<nlohmann::json>(f.calls[0].body).dump(), R"({"a":[1,2.5]})");
  EXPECT_EQ(std::get<Bytes>(f.calls[1].body), (Bytes{0, 1, 2}));
  EXPECT_EQ(f.calls[1].headers, (Headers{{"x-blob-key", "cover:b1"}}));
}

TEST(HeadlessHost, RawBytesSchemeResponsesAndEvents) {
  HeadlessFixture f;
  f.host.handle_line(*f.app, R"({"id":"b","cmd":"bytes"})");
  f.host.handle_line(*f.app, R"({"id":7,"uri":"qmblob://localhost/cover/b1","method":"POST","bodyBase64":"aGk="})");
  WindowSpec main_window;
  main_window.label = "main";
  f.host.create_window(*f.app, main_window);
  f.app->emit("app-exit-requested", ok_null());
  f.app->emit_to("main", "external-open-request", OkJson{R"({"k":"\u00e9"})"});
  f.host.run_page_callback("main", 42, OkJson{R"({"index":0,"end":true})"});
  EXPECT_EQ(f.lines(), (std::vector<std::string>{
                           R"({"id":"b","okBase64":"AP9B"})",
                           R"({"id":7,"response":{"status":200,"headers":[["Content-Type","image/png"],["X-Method","POST"]],"bodyBase64":"aGk="}})",
                           R"({"event":"app-exit-requested","target":null,"payload":null})",
                           R"({"event":"external-open-request","target":"main","payload":{"k":"\u00e9"}})",
                           R"({"callback":42,"webview":"main","argument":{"index":0,"end":true}})",
                       }));
  EXPECT_TRUE(f.host.has_window("main"));
}

TEST(HeadlessHost, MalformedLinesWriteNothing) {
  HeadlessFixture f;
  log::Capture capture;
  for (const char* line : {"not json", "[1]", R"({"id":1})", R"({"id":1,"cmd":5})", R"({"id":1,"cmd":"x","bodyBase64":"***"})",
                           R"({"id":1,"cmd":"x","headers":{"a":1}})", R"({"id":1,"cmd":"x"} trailing)"}) {
    f.host.handle_line(*f.app, line);
  }
  EXPECT_EQ(f.out.str(), "");
  EXPECT_EQ(capture.records().size(), 7u);
  for (const auto& r : capture.records()) EXPECT_EQ(r.target, "quire_mark_desktop_lib::headless");
}

TEST(HeadlessHost, EndOfInputExitsWithCodeZero) {
  HeadlessFixture f;
  f.in.str("{\"id\":1,\"cmd\":\"ping\"}\n");
  EXPECT_EQ(f.app->run(), 0);
  EXPECT_EQ(f.lines(), std::vector<std::string>{R"({"id":1,"ok":null})"});
}

TEST(DesktopBuilder, PluginsAndStateInTheirOrder) {
  testing::TempDir dir;
  ScriptedHost host;
  DesktopStart start;
  start.host = &host;
  start.env = testing::xdg_env(dir.path());
  std::vector<std::string> order;
  start.manage_android_update_state = [&](AppBuilder&) { order.push_back("AndroidUpdateState"); };
  start.seams.manage_local_api = [&](AppBuilder&) { order.push_back("LocalApi"); };
  start.seams.manage_external_open_queue = [&](AppBuilder&, std::vector<std::string> paths) {
    order.push_back("ExternalOpenQueue " + std::to_string(paths.size()));
  };
  start.seams.manage_external_previews = [&](AppBuilder&) { order.push_back("ExternalPreviews"); };
  AppBuilder builder;
  assemble_desktop_builder(builder, start, {"/books/a.epub"});
  auto app = builder.build(ShellConfig{"com.quiremark.app", testing::kTestOrigin, {}, {}}, host);

  EXPECT_EQ(app->plugin_names(),
            (std::vector<std::string>{"single-instance", "log", "decorum", "updater", "process", "dialog",
                                      "deep-link", "fs", "opener", "clipboard-manager", "http"}));
  EXPECT_EQ(order, (std::vector<std::string>{"AndroidUpdateState", "LocalApi", "ExternalOpenQueue 1", "ExternalPreviews"}));
  EXPECT_NE(app->try_state<desktop::DesktopUpdateState>(), nullptr);
  EXPECT_NE(app->try_state<ExitCoordination>(), nullptr);
  // The logging plugin installed the log file in the log directory.
  log::warn("quire_mark_desktop_lib", "builder test line");
  EXPECT_TRUE(std::filesystem::exists(dir.path() / "state" / "com.quiremark.app" / "logs" / "quiremark.log"));
  uninstall_logging();
}

}  // namespace
}  // namespace qm::shell
