// The headless host's protocol in process: request lines become calls and scheme requests with their
// defaults, replies and events become output lines, and malformed lines write nothing.
#include "shell/headless_host.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <functional>
#include <future>
#include <sstream>
#include <thread>

#include "core/base64.h"
#include "core/log.h"
#include "app/desktop_app.h"
#include "desktop/desktop_update.h"
#include "shell/exit_coordination.h"
#include "shell/log_setup.h"
#include "shell/ok_encoded.h"
#include "support/shell_test_support.h"
#include "support/trickle_source.h"

namespace qm::shell {
namespace {

using app::assemble_desktop_builder;
using app::DesktopStart;

// The lines the host wrote to `out`, without their line ends.
std::vector<std::string> output_lines(const std::ostringstream& out) {
  std::vector<std::string> v;
  std::istringstream text(out.str());
  for (std::string l; std::getline(text, l);) v.push_back(l);
  return v;
}

struct HeadlessFixture {
  testing::TempDir dir;
  testing_support::TrickleSource in;
  std::ostringstream out;
  HeadlessHost host{in, out};
  std::vector<InvokeRequest> calls;
  Reply given = ok_null();  // the reply to the command "given"
  std::shared_ptr<App> app;

  HeadlessFixture() {
    AppBuilder b;
    b.env(testing::xdg_env(dir.path())).threads(1, 1);
    b.invoke_handler([this](App&, InvokeRequest& r) {
      if (r.cmd == "unknown") return false;
      Reply reply = ok_null();
      if (r.cmd == "bytes") reply = OkBytes{{0x00, 0xff, 0x41}};
      if (r.cmd == "fails") reply = new_app_error("ui/unavailable", "Main window only");
      // Replies with a byte that is not UTF-8 (0xE9: "é" in ISO-8859-1), as a system text in another
      // charset or a path could give them, beside one that is UTF-8 throughout.
      if (r.cmd == "latin1 result") reply = OkJson{"{\"name\":\"caf\xe9\"}"};
      if (r.cmd == "latin1 error") reply = CommandError::fs_not_found("Aucun fichier ou dossier de ce type caf\xe9");
      if (r.cmd == "latin1 text") reply = RejectText{"caf\xe9"};
      if (r.cmd == "utf8 result") reply = OkJson{"\"caf\xc3\xa9\""};
      if (r.cmd == "given") reply = given;
      r.responder.respond(std::move(reply));
      calls.push_back(std::move(r));
      return true;
    });
    b.register_uri_scheme_protocol("qmblob", [](App&, const SchemeContext&, SchemeRequest req, SchemeResponder respond) {
      respond(SchemeResponse{200, {{"Content-Type", "image/png"}, {"X-Method", req.method}}, req.body});
    });
    app = b.build(ShellConfig{"com.quiremark.app", testing::kTestOrigin, {}, {}}, host);
  }
  std::vector<std::string> lines() const { return output_lines(out); }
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

// Every line the host writes is UTF-8 JSON, whatever it is handed: a result that is not rejects its call
// with the "internal" error that says so; a rejection that is not keeps its code and goes, as an event or a
// callback argument does, with U+FFFD in place of what is not; each is logged.
TEST(HeadlessHost, EveryLineIsUtf8WhateverTheReplyOrEventHolds) {
  struct Case {
    std::string what;
    std::function<void(HeadlessFixture&)> act;
    std::string line;
    std::string logged;  // the start of the warning or error logged with it; empty: nothing
  };
  const std::string refused = R"({"code":"internal","message":"The reply to )";
  const Case cases[] = {
      {"a result", [](HeadlessFixture& f) { f.host.handle_line(*f.app, R"({"id":1,"cmd":"latin1 result"})"); },
       R"({"id":1,"error":)" + refused + R"(latin1 result is not valid UTF-8"}})",
       "the reply to latin1 result is not valid UTF-8 (byte 12 of its result)"},
      {"an error's message: its code stays",
       [](HeadlessFixture& f) { f.host.handle_line(*f.app, R"({"id":2,"cmd":"latin1 error"})"); },
       "{\"id\":2,\"error\":{\"code\":\"fs/not-found\",\"message\":\"Aucun fichier ou dossier de ce type "
       "caf\xef\xbf\xbd\"}}",
       "the rejection of latin1 error is not valid UTF-8 (byte 39 of its message)"},
      {"a rejection text", [](HeadlessFixture& f) { f.host.handle_line(*f.app, R"({"id":3,"cmd":"latin1 text"})"); },
       "{\"id\":3,\"error\":\"caf\xef\xbf\xbd\"}",
       "the rejection of latin1 text is not valid UTF-8 (byte 3 of its message)"},
      {"an error code, which the engine never makes",
       [](HeadlessFixture& f) {
         f.given = CommandError("fs/\xe9", "gone");
         f.host.handle_line(*f.app, R"({"id":5,"cmd":"given"})");
       },
       R"({"id":5,"error":)" + refused + R"(given is not valid UTF-8"}})",
       "the reply to given is not valid UTF-8 (byte 3 of its error code)"},
      {"a result in UTF-8 goes as it is",
       [](HeadlessFixture& f) { f.host.handle_line(*f.app, R"({"id":4,"cmd":"utf8 result"})"); },
       "{\"id\":4,\"ok\":\"caf\xc3\xa9\"}", ""},
      {"an event's payload",
       [](HeadlessFixture& f) { f.app->emit("external-open-request", OkJson{"[\"/books/caf\xe9.epub\"]"}); },
       "{\"event\":\"external-open-request\",\"target\":null,\"payload\":[\"/books/caf\xef\xbf\xbd.epub\"]}",
       "the payload of the event external-open-request is not valid UTF-8 (byte 12)"},
      {"a callback's argument",
       [](HeadlessFixture& f) { f.host.run_page_callback("main", 9, OkJson{"{\"message\":\"\xff\xfe-dir\"}"}); },
       "{\"callback\":9,\"webview\":\"main\",\"argument\":{\"message\":\"\xef\xbf\xbd\xef\xbf\xbd-dir\"}}",
       "a page callback's argument is not valid UTF-8 (byte 12)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    HeadlessFixture f;
    WindowSpec main_window;
    main_window.label = "main";
    f.host.create_window(*f.app, main_window);
    log::Capture capture;
    c.act(f);
    EXPECT_EQ(f.lines(), std::vector<std::string>{c.line});
    std::vector<std::string> logged;
    for (const log::Record& r : capture.records()) logged.push_back(r.message);
    if (c.logged.empty()) {
      EXPECT_TRUE(logged.empty()) << logged.front();
    } else {
      ASSERT_EQ(logged.size(), 1u);
      EXPECT_TRUE(logged[0].starts_with(c.logged)) << logged[0];
    }
  }
}

// Records as the commands encode them: texts and numbers, and one with a raw member, as a channel message
// carries a text it was handed.
struct Named {
  std::string name;
  std::int64_t count = 0;
};
constexpr auto describe_record(json::RecordTag<Named>) {
  using namespace json;
  return record<Named>("Named", Unknown::ignore, member("name", &Named::name), member("count", &Named::count));
}
struct Carried {
  std::string name;
  json::RawJson message;
};
constexpr auto describe_record(json::RecordTag<Carried>) {
  using namespace json;
  return record<Carried>("Carried", Unknown::ignore, member("name", &Carried::name),
                         member("message", &Carried::message));
}

// A reply encoded by ok_encoded goes unread only when its writer wrote nothing but ASCII; any other is
// read, and one that is not UTF-8 (a raw member's bytes are never looked at as they are written) is refused.
TEST(HeadlessHost, OnlyAReplyEncodedInAsciiAloneGoesUnread) {
  const std::string refused =
      R"({"id":1,"error":{"code":"internal","message":"The reply to given is not valid UTF-8"}})";
  struct Case {
    const char* what;
    OkJson reply;
    bool ascii;
    std::string line;
  };
  const Case cases[] = {
      {"a text that is not UTF-8", ok_encoded(std::string("caf\xe9")), false, refused},
      {"a record whose raw member is not", ok_encoded(Carried{"a", json::RawJson{"\"caf\xe9\""}}), false, refused},
      {"a record in ASCII", ok_encoded(Named{"a", 2}), true, R"({"id":1,"ok":{"name":"a","count":2}})"},
      {"a record in UTF-8 beyond ASCII", ok_encoded(Named{"caf\xc3\xa9", 2}), false,
       "{\"id\":1,\"ok\":{\"name\":\"caf\xc3\xa9\",\"count\":2}}"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(c.reply.ascii, c.ascii);
    HeadlessFixture f;
    f.given = c.reply;
    f.host.handle_line(*f.app, R"({"id":1,"cmd":"given"})");
    EXPECT_EQ(f.lines(), std::vector<std::string>{c.line});
  }
}

TEST(HeadlessHost, ALineThatCannotBeHandledIsAnsweredWhenItsIdCanBeRead) {
  struct Case {
    std::string line;
    std::string reply;  // empty: no id could be read, so only the log (and standard error) hears of it
  };
  const std::string deep = R"({"id":7,"cmd":"x","args":)" + std::string(10'000, '[');
  const Case cases[] = {
      {R"({"id":1})", R"({"id":1,"error":"invalid request line: a request needs \"cmd\" or \"uri\""})"},
      {R"({"id":1,"cmd":5})", R"({"id":1,"error":"invalid request line: \"cmd\" must be a string"})"},
      {R"({"id":1,"uri":"qmblob://localhost/x","method":[]})",
       R"({"id":1,"error":"invalid request line: \"method\" must be a string"})"},
      {R"({"id":1,"cmd":"x","bodyBase64":"***"})",
       R"({"id":1,"error":"invalid request line: \"bodyBase64\" is not valid Base64"})"},
      {R"({"id":1,"cmd":"x","bodyBase64":7})", R"({"id":1,"error":"invalid request line: \"bodyBase64\" must be a string"})"},
      {R"({"id":1,"cmd":"x","headers":{"a":1}})", R"({"id":1,"error":"invalid request line: header values must be strings"})"},
      {R"({"id":1,"cmd":"x","headers":[]})", R"({"id":1,"error":"invalid request line: \"headers\" must be an object"})"},
      {R"({"id":[1,"a"],"cmd":"x"} trailing)",
       R"({"id":[1,"a"],"error":"invalid request line: trailing characters at line 1 column 26"})"},
      {deep, R"({"id":7,"error":"invalid request line: recursion limit exceeded at line 1 column 152"})"},
      {R"({"id":2,"cmd":"x","args":"\ud800"})",
       R"({"id":2,"error":"invalid request line: unexpected end of hex escape at line 1 column 33"})"},
      {R"({"id":3,"cmd":"x","args":1e400})", R"({"id":3,"error":"invalid request line: number out of range at line 1 column 30"})"},
      {"{\"id\":4,\"cmd\":\"x\",\"args\":\"\xff\"}",
       R"({"id":4,"error":"invalid request line: invalid unicode code point at line 1 column 28"})"},
      {R"({"cmd":"x","id":5,"args":{)",
       R"({"id":5,"error":"invalid request line: EOF while parsing an object at line 1 column 26"})"},
      {"not json", ""},
      {std::string("\x00\x01\xfe binary", 10), ""},
      {"[1]", ""},
      {std::string(10'000, '['), ""},
      {R"({"cmd":5})", ""},
      {R"({"args":{},"id")", ""},
  };
  for (const auto& c : cases) {
    HeadlessFixture f;
    log::Capture capture;
    f.host.handle_line(*f.app, c.line);
    if (c.reply.empty()) {
      EXPECT_EQ(f.out.str(), "") << c.line.substr(0, 40);
      ASSERT_EQ(capture.records().size(), 1u) << c.line.substr(0, 40);
      EXPECT_EQ(capture.records()[0].target, "quire_mark_desktop_lib::headless");
      EXPECT_TRUE(capture.records()[0].message.starts_with("invalid request line: ")) << capture.records()[0].message;
    } else {
      EXPECT_EQ(f.lines(), std::vector<std::string>{c.reply}) << c.line.substr(0, 40);
      EXPECT_TRUE(capture.records().empty()) << c.line.substr(0, 40);
    }
    EXPECT_TRUE(f.calls.empty());
  }
}

TEST(HeadlessHost, AMemberRepeatedInTheLineKeepsItsLastValue) {
  HeadlessFixture f;
  f.host.handle_line(*f.app, R"({"id":1,"cmd":"x","bodyBase64":"AAEC","id":2,"cmd":"ping","bodyBase64":"\u0041P9B"})");
  f.host.handle_line(*f.app, R"({"id":3,"cmd":"ping","bodyBase64":"AAEC","bodyBase64":null,"args":[5]})");
  EXPECT_EQ(f.lines(), (std::vector<std::string>{
                           R"({"id":2,"ok":null})",
                           R"({"id":3,"error":"invalid request line: \"bodyBase64\" must be a string"})",
                       }));
  ASSERT_EQ(f.calls.size(), 1u);
  EXPECT_EQ(std::get<Bytes>(f.calls[0].body), (Bytes{0x00, 0xff, 0x41}));  // escaped Base64 text decodes too
}

TEST(HeadlessHost, EndOfInputExitsWithCodeZero) {
  HeadlessFixture f;
  f.in.str("{\"id\":1,\"cmd\":\"ping\"}\n");
  EXPECT_EQ(f.app->run(), 0);
  EXPECT_EQ(f.lines(), std::vector<std::string>{R"({"id":1,"ok":null})"});
}

TEST(HeadlessHost, LinesOfEverySizeArriveWholeAndInOrder) {
  // Short lines that share reads, a line far longer than a read (it is handed over as the buffer), an
  // empty line, bad lines between good ones, and a last line without its line end.
  HeadlessFixture f;
  Bytes large(300'000);
  for (std::size_t i = 0; i < large.size(); ++i) large[i] = static_cast<std::uint8_t>(i * 7 + i / 256);
  std::string text;
  text += "{\"id\":1,\"cmd\":\"ping\"}\n";
  text += "{\"id\":2,\"cmd\":\"ping\",\"bodyBase64\":\"" + base64_encode(large) + "\"}\n";
  text += "\n";
  text += "{\"id\":3}\n";
  text += "garbage\n";
  text += "{\"id\":4,\"cmd\":\"ping\",\"bodyBase64\":\"AQI=\"}";
  f.in = testing_support::TrickleSource({}, 100'000);
  f.in.str(text);
  EXPECT_EQ(f.app->run(), 0);
  EXPECT_EQ(f.lines(), (std::vector<std::string>{
                           R"({"id":1,"ok":null})",
                           R"({"id":2,"ok":null})",
                           R"({"id":3,"error":"invalid request line: a request needs \"cmd\" or \"uri\""})",
                           R"({"id":4,"ok":null})",
                       }));
  ASSERT_EQ(f.calls.size(), 3u);
  EXPECT_TRUE(std::get<Bytes>(f.calls[1].body) == large);
  EXPECT_EQ(std::get<Bytes>(f.calls[2].body), (Bytes{1, 2}));
}

// A line of more than 64 MiB does not leave the reader with a buffer its size: the reads after it are
// offered no more room than the first read was, while the line and the ones after it arrive whole.
TEST(HeadlessHost, AfterALongLineTheReaderIsBackToItsFirstCapacity) {
  HeadlessFixture f;
  Bytes large((std::size_t{50} << 20) + 1);
  for (std::size_t i = 0; i < large.size(); ++i) large[i] = static_cast<std::uint8_t>(i * 13 + i / 4096);
  std::string text = "{\"id\":1,\"cmd\":\"ping\",\"bodyBase64\":\"" + base64_encode(large) + "\"}\n";
  ASSERT_GT(text.size(), std::size_t{64} << 20);
  const std::size_t long_line_end = text.size();
  for (int id = 2; id <= 4; ++id) text += "{\"id\":" + std::to_string(id) + ",\"cmd\":\"ping\"}\n";
  f.in = testing_support::TrickleSource({}, std::size_t{16} << 20);
  f.in.str(std::move(text));
  EXPECT_EQ(f.app->run(), 0);
  EXPECT_EQ(f.lines(), (std::vector<std::string>{R"({"id":1,"ok":null})", R"({"id":2,"ok":null})",
                                                 R"({"id":3,"ok":null})", R"({"id":4,"ok":null})"}));
  ASSERT_EQ(f.calls.size(), 4u);
  EXPECT_TRUE(std::get<Bytes>(f.calls[0].body) == large);
  const auto& reads = f.in.reads();
  ASSERT_FALSE(reads.empty());
  for (const auto& read : reads) {
    if (read.at >= long_line_end) {
      EXPECT_LE(read.room, reads.front().room) << "a read at " << read.at;
    }
  }
}

void write_text(int fd, std::string_view text) {
  while (!text.empty()) {
    const ssize_t n = ::write(fd, text.data(), text.size());
    ASSERT_GT(n, 0);
    text.remove_prefix(static_cast<std::size_t>(n));
  }
}

// A run over a pipe with the exit coordination and a main window, on the manual clock: the request "hold"
// is kept unanswered, SIGTERM asks for the exit, and then something lets that exit go ahead. The run's
// code is not 0 when the exit leaves the request unanswered, unless a request itself asked for the exit;
// the log says how many were left either way.
TEST(HeadlessHost, AnExitLeavingARequestUnansweredEndsTheRunWithANonZeroCodeUnlessARequestAskedForIt) {
  struct Case {
    std::string what;
    std::function<void(int input, ManualClock& clock)> release;  // after the page was asked
    int code;
  };
  const std::vector<Case> cases = {
      {"the fallback's exit of code 0", [](int, ManualClock& clock) { clock.advance(std::chrono::seconds(10)); }, 1},
      {"the page's confirmation",
       [](int input, ManualClock&) { write_text(input, "{\"id\":2,\"cmd\":\"app_exit_confirm\"}\n"); }, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    testing::TempDir dir;
    int input[2];
    ASSERT_EQ(::pipe2(input, O_CLOEXEC), 0);
    json::DescriptorByteSource in(input[0]);
    std::ostringstream out;
    HeadlessHost host(in, out);
    std::promise<void> hold_received;
    std::optional<Responder> held;  // main thread
    auto owned_clock = std::make_unique<ManualClock>();
    ManualClock& clock = *owned_clock;
    AppBuilder b;
    b.clock(std::move(owned_clock)).env(testing::xdg_env(dir.path())).threads(1, 1);
    b.manage<ExitCoordination>();
    b.on_run_event([](App& app, RunEvent& e) {
      if (e.kind == RunEvent::Kind::ExitRequested && !coordinate_exit_request(app, e.exit_code)) e.prevent_exit = true;
    });
    b.invoke_handler([&](App& app, InvokeRequest& r) {
      if (r.cmd == "hold") {
        held = std::move(r.responder);
        hold_received.set_value();
      } else if (r.cmd == "app_exit_confirm") {
        confirm_app_exit(app);
        r.responder.respond(ok_null());
      } else {
        return false;
      }
      return true;
    });
    testing::AppEndWait end(b);
    auto app = b.build(ShellConfig{"com.quiremark.app", testing::kTestOrigin, {}, {}}, host);
    WindowSpec main_window;
    main_window.label = "main";
    host.create_window(*app, main_window);

    const pthread_t runner = ::pthread_self();  // the thread that runs the loop and reads its signals
    std::thread driver([&] {
      write_text(input[1], "{\"id\":1,\"cmd\":\"hold\"}\n");
      hold_received.get_future().wait();  // the loop runs, and with it the exit signals' descriptor
      ::pthread_kill(runner, SIGTERM);
      clock.wait_for_sleepers(1);  // the page was asked; the fallback waits
      c.release(input[1], clock);
    });
    log::Capture capture;
    EXPECT_EQ(app->run(), c.code);
    driver.join();
    std::size_t counted = 0;
    for (const auto& r : capture.records()) {
      counted += r.target == "quire_mark_desktop_lib::headless" &&
                 r.message == "exiting with 1 of the requests read unanswered";
    }
    EXPECT_EQ(counted, 1u);
    const std::vector<std::string> lines = output_lines(out);
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(lines.front(), R"({"event":"app-exit-requested","target":null,"payload":null})");

    // The reader ends at the end of its input and the fallback thread, where it still sleeps, wakes to
    // find the exit confirmed; the application ends before its host and input go.
    ::close(input[1]);
    held.reset();
    clock.advance(std::chrono::seconds(10));
    app.reset();
    end.wait(nullptr);
    ::close(input[0]);
  }
}

// A run over a pipe with the exit coordination and a main window, and the requests `handler` answers.
struct PipeRun {
  testing::TempDir dir;
  int input[2] = {-1, -1};
  std::optional<json::DescriptorByteSource> in;
  std::ostringstream out;
  std::optional<HeadlessHost> host;
  std::optional<testing::AppEndWait> end;
  ManualClock* clock = nullptr;  // owned by the app
  std::shared_ptr<App> app;

  explicit PipeRun(std::function<bool(App&, InvokeRequest&)> handler,
                   std::function<void(App&, RunEvent&)> on_run_event = nullptr) {
    if (::pipe2(input, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
    in.emplace(input[0]);
    host.emplace(*in, out);
    auto owned_clock = std::make_unique<ManualClock>();
    clock = owned_clock.get();
    AppBuilder b;
    b.clock(std::move(owned_clock)).env(testing::xdg_env(dir.path())).threads(1, 1);
    b.manage<ExitCoordination>();
    b.on_run_event([on_run_event](App& app, RunEvent& e) {
      if (on_run_event) on_run_event(app, e);
      if (e.kind == RunEvent::Kind::ExitRequested && !coordinate_exit_request(app, e.exit_code)) e.prevent_exit = true;
    });
    b.invoke_handler(std::move(handler));
    end.emplace(b);
    app = b.build(ShellConfig{"com.quiremark.app", testing::kTestOrigin, {}, {}}, *host);
    WindowSpec main_window;
    main_window.label = "main";
    host->create_window(*app, main_window);
  }
  // The reader ends at the end of its input, and the coordination's fallback thread, where it sleeps,
  // wakes and ends; the application ends before its host and input go.
  ~PipeRun() {
    if (input[1] >= 0) ::close(input[1]);
    if (app->try_state<ExitCoordination>()->coordinating.load()) {
      clock->wait_for_sleepers(1);
      clock->advance(std::chrono::seconds(10));
    }
    app.reset();
    end->wait(nullptr);
    ::close(input[0]);
  }
  std::vector<std::string> lines() const { return output_lines(out); }
};

// Work that keeps the main thread's queue full (a task that posts itself again) does not keep a signal
// waiting: the page is asked while the work goes on, long before the queue would drain.
TEST(HeadlessHost, ASignalIsTakenBetweenTasksWhileWorkKeepsTheQueueFull) {
  constexpr int kLimit = 100'000;  // the work gives up here: the signal never came through
  int runs = 0;
  bool exit_asked = false;  // main thread
  std::function<void(App&)> work = [&](App& app) {
    if (++runs == 1) ::raise(SIGTERM);  // on the main thread, which reads its signals
    if (exit_asked) {
      confirm_app_exit(app);
      return;
    }
    if (runs == kLimit) {
      app.exit(0);
      return;
    }
    app.run_on_main_thread([&, handle = app.handle()] { work(*handle); });
  };
  PipeRun r(
      [&](App& app, InvokeRequest& request) {
        if (request.cmd != "work") return false;
        request.responder.respond(ok_null());
        app.run_on_main_thread([&, handle = app.handle()] { work(*handle); });
        return true;
      },
      [&](App&, RunEvent& e) { exit_asked = exit_asked || (e.kind == RunEvent::Kind::ExitRequested && !e.exit_code); });
  write_text(r.input[1], "{\"id\":1,\"cmd\":\"work\"}\n");
  EXPECT_EQ(r.app->run(), 0);
  EXPECT_LT(runs, kLimit);
  EXPECT_EQ(r.lines(), (std::vector<std::string>{R"({"id":1,"ok":null})",
                                                 R"({"event":"app-exit-requested","target":null,"payload":null})"}));
}

// A stop no request asked for lands while the reader still hands on the lines of one read: the lines it
// held, and the ones it had not handed on yet, are counted as read and unanswered with those queued.
TEST(HeadlessHost, LinesTheReaderHeldWhenTheRunStoppedAreCountedAsUnanswered) {
  // One read's worth (the pipe holds them all before the run) of the shortest request lines, so that the
  // reader still hands them on when the stop lands; without an id, a line's answer would only be logged.
  constexpr int kLines = 20'000;
  std::optional<PipeRun> r;
  r.emplace([&](App&, InvokeRequest& request) {
    if (request.cmd != "stop") return false;
    request.responder.respond(ok_null());
    std::thread([&] { r->host->stop(0); }).join();  // not the request's own exit
    return true;
  });
  std::string text = "{\"id\":0,\"cmd\":\"stop\"}\n";
  for (int i = 0; i < kLines; ++i) text += "{}\n";
  ASSERT_LT(text.size(), std::size_t{64} << 10);
  write_text(r->input[1], text);
  log::Capture capture;
  EXPECT_EQ(r->app->run(), 1);
  std::vector<std::string> counts;
  for (const auto& record : capture.records()) {
    if (record.target == "quire_mark_desktop_lib::headless") counts.push_back(record.message);
  }
  EXPECT_EQ(counts,
            std::vector<std::string>{"exiting with " + std::to_string(kLines) + " of the requests read unanswered"});
  EXPECT_EQ(r->lines(), std::vector<std::string>{R"({"id":0,"ok":null})"});
}

TEST(DesktopBuilder, PluginsAndStateInTheirOrder) {
  testing::TempDir dir;
  ScriptedHost host;
  app::DesktopStart start;
  start.host = &host;
  start.env = testing::xdg_env(dir.path());
  std::vector<std::string> order;
  start.manage_android_update_state = [&](AppBuilder&) { order.push_back("AndroidUpdateState"); };
  start.seams.manage_local_api = [&](AppBuilder&) { order.push_back("LocalApi"); };
  start.seams.manage_external_open_queue = [&](AppBuilder&, std::vector<std::string> paths) {
    order.push_back("ExternalOpenQueue " + std::to_string(paths.size()));
  };
  start.seams.manage_external_previews = [&](AppBuilder&, std::shared_ptr<Opener>) {
    order.push_back("ExternalPreviews");
  };
  AppBuilder builder;
  app::assemble_desktop_builder(builder, start, {"/books/a.epub"});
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
