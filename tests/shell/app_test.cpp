// The application handle and builder: managed state by type, the access check and the unknown-name
// answer of the invoke path, custom schemes reaching their handlers, events and native listeners.
#include "shell/app.h"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <optional>
#include <thread>

#include "core/log.h"
#include "core/teardown_elsewhere.h"
#include "shell/panic_hook.h"
#include "support/shell_test_support.h"

namespace qm::shell {
namespace {

using testing::call;
using testing::make_test_app;
using testing::ReplyCatcher;
using testing::TempDir;

// State is looked up by type, so this type serves as its own key. Its qualified name is part of an
// error text expected below; renaming it or moving it to another namespace changes that text.
struct Counter {
  int value = 0;
};

TEST(ManagedState, OneValuePerType) {
  // Declared before the application so that it is destroyed after it; the application's directory
  // must outlive the application. The other tests here keep the same order.
  TempDir dir;
  AppBuilder b;
  b.manage<Counter>(Counter{7});
  auto t = make_test_app(std::move(b), dir.path());
  EXPECT_EQ(t->app->state<Counter>().value, 7);
  // The optional lookup answers a type nobody registered with a null pointer instead of stopping
  // the program.
  EXPECT_EQ(t->app->try_state<std::string>(), nullptr);
  try {
    t->app->manage<Counter>();
    FAIL() << "expected a stop";
  } catch (const FatalError& e) {
    EXPECT_STREQ(e.what(), "state for type 'qm::shell::(anonymous namespace)::Counter' is already being managed");
    // The exception must be examined inside the catch block, because std::current_exception is
    // empty once the block is left.
    EXPECT_EQ(panic_info_of(std::current_exception()).message, e.what());
  }
  EXPECT_EQ(state_not_managed_text("state", "external_open_take"),
            "state not managed for field `state` on command `external_open_take`. You must call `.manage()` "
            "before using this command");
}

TEST(ManagedState, SecondBuilderRegistrationStopsStartUp) {
  AppBuilder b;
  b.manage<Counter>();
  // The builder refuses the duplicate itself, before an application exists.
  EXPECT_THROW(b.manage<Counter>(), FatalError);
}

// Sends one request through the invoke path and hands back its reply. A responder already set in
// the request is replaced, and the catcher stays alive until the reply has been taken from it.
Reply reply_of(App& app, InvokeRequest r) {
  ReplyCatcher catcher;
  r.responder = catcher.responder();
  app.invoke(std::move(r));
  return catcher.get();
}

// Any other kind of reply becomes a marker text, so a comparison with the expected rejection fails
// readably instead of throwing.
std::string rejection(const Reply& r) {
  const auto* t = std::get_if<RejectText>(&r);
  return t ? t->text : "<not a text rejection>";
}

TEST(Invoke, ForeignOriginsAreRefusedAndUnknownNamesNotFound) {
  TempDir dir;
  AppBuilder b;
  // Filled by the handler through a reference, so it is declared before the application that keeps
  // the handler.
  std::vector<std::string> reached;
  b.invoke_handler([&](App&, InvokeRequest& r) {
    // Returning false leaves the request unanswered here; the application then replies that the
    // name was not found.
    if (r.cmd != "get_kv") return false;
    reached.push_back(r.cmd);
    r.responder.respond(ok_null());
    return true;
  });
  auto t = make_test_app(std::move(b), dir.path());

  EXPECT_TRUE(std::holds_alternative<OkJson>(reply_of(*t->app, call("get_kv"))));
  // The first two cases use a name the handler knows, so only the origin can refuse them. The
  // others come from the accepted origin and show that names match exactly: another letter case or
  // a trailing space is another name, and the empty name gets the same answer with nothing between
  // the two spaces.
  struct Case {
    const char* cmd;
    const char* origin;
    const char* text;
  } cases[] = {
      {"get_kv", "qmplugin://localhost", "Command get_kv not allowed by ACL"},
      {"get_kv", "https://example.com", "Command get_kv not allowed by ACL"},
      {"Get_kv", testing::kTestOrigin, "Command Get_kv not found"},
      {"get_kv ", testing::kTestOrigin, "Command get_kv  not found"},
      {"", testing::kTestOrigin, "Command  not found"},
      {"plugin:updater|check", testing::kTestOrigin, "Command plugin:updater|check not found"},
  };
  for (const auto& c : cases) {
    InvokeRequest r = call(c.cmd);
    r.origin = c.origin;
    EXPECT_EQ(rejection(reply_of(*t->app, std::move(r))), c.text);
  }
  // Only the call before the table got through. A count of 3 would mean that the origin is checked
  // after the handler has already run.
  EXPECT_EQ(reached.size(), 1u);
}

TEST(Schemes, ARequestReachesTheHandlerOfItsScheme) {
  TempDir dir;
  AppBuilder b;
  for (std::string scheme : {"qmplugin", "qmblob"}) {
    // The scheme is captured by value because the loop variable is gone before any request
    // arrives. The handler puts its own scheme in the answer, which tells the two registrations
    // apart.
    b.register_uri_scheme_protocol(scheme, [scheme](App&, const SchemeContext& ctx, SchemeRequest req,
                                                    SchemeResponder respond) {
      const std::string text = scheme + " " + ctx.webview + " " + req.method + " " + req.uri;
      respond(SchemeResponse{200, {{"Content-Type", "text/plain"}}, Bytes(text.begin(), text.end())});
    });
  }
  auto t = make_test_app(std::move(b), dir.path());
  // The answer is read as soon as handle_scheme_request returns. That works because the handlers
  // above respond before they return; one that answered later would leave the default response
  // here.
  auto fetch = [&](std::string uri) {
    SchemeResponse out;
    t->app->handle_scheme_request(SchemeContext{"main"}, SchemeRequest{"GET", uri, {}, {}},
                                  [&](SchemeResponse r) { out = std::move(r); });
    return out;
  };
  // The scheme is matched without regard to letter case, yet the handler receives the address
  // unchanged, still in capitals.
  const auto blob = fetch("QMBLOB://localhost/cover/b1");
  EXPECT_EQ(blob.status, 200);
  EXPECT_EQ(std::string(blob.body.begin(), blob.body.end()), "qmblob main GET QMBLOB://localhost/cover/b1");
  const auto plugin = fetch("qmplugin://localhost/p/index.html");
  EXPECT_EQ(std::string(plugin.body.begin(), plugin.body.end()), "qmplugin main GET qmplugin://localhost/p/index.html");
  EXPECT_EQ(fetch("other://x").status, 404);
  // A scheme has to begin with a letter, so a leading digit gives none, just as a text without a
  // colon does.
  EXPECT_EQ(uri_scheme_of("1http://x"), "");
  EXPECT_EQ(uri_scheme_of("no-colon"), "");
}

TEST(Events, EmitReachesNativeListenersAndThePageSide) {
  TempDir dir;
  auto t = make_test_app(AppBuilder(), dir.path());
  std::vector<std::string> heard;
  t->app->listen("deep-link://new-url", [&](const OkJson& p) { heard.push_back(p.json); });
  t->app->emit("deep-link://new-url", OkJson{"[\"quiremark://open\"]"});
  t->app->emit_to("main", "external-open-request", ok_null());
  // The second event has another name, so this listener must not hear it, although both events are
  // recorded on the page side. An empty target there means the event went to the whole
  // application.
  EXPECT_EQ(heard, std::vector<std::string>{"[\"quiremark://open\"]"});
  const auto events = t->host.events();
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[0].event, "deep-link://new-url");
  EXPECT_EQ(events[0].target, "");
  EXPECT_EQ(events[1].target, "main");
}

TEST(Setup, AFailingSetupStopsStartUpWithTheFrameworkText) {
  TempDir dir;
  AppBuilder b;
  b.setup([](App&) { throw new_app_error("db/error", "disk image is malformed"); });
  auto t = make_test_app(std::move(b), dir.path());
  try {
    // The hook has to run here and not while the application is built: building stands outside the
    // try block, so an earlier throw would fail the test.
    t->app->run();
    FAIL() << "expected a stop";
  } catch (const FatalError& e) {
    EXPECT_STREQ(e.what(),
                 "Failed to setup app: error encountered during setup hook: [db/error] disk image is malformed");
  }
}

TEST(Panic, TheLoggerWritesLocationAndMessageThenCallsThePreviousHook) {
  std::vector<std::string> previous;
  // Set before the logger is installed, because the logger passes each report on to the hook it
  // finds in place. In the other order this hook would replace the logger and nothing would be
  // logged.
  set_panic_hook([&](const PanicInfo& info) { previous.push_back(info.message); });
  install_panic_logger();
  log::Capture capture;
  // An int carries neither a message nor a location, so both placeholders appear in the logged
  // line.
  report_panic(panic_info_of(std::make_exception_ptr(42)));
  try {
    fatal("boom");
  } catch (...) {
    report_panic(panic_info_of(std::current_exception()));
  }
  const auto records = capture.records();
  ASSERT_EQ(records.size(), 2u);
  EXPECT_EQ(records[0].target, "panic");
  EXPECT_EQ(records[0].level, log::Level::Error);
  EXPECT_EQ(records[0].message, "panic at <unknown>: non-string panic payload");
  EXPECT_TRUE(records[1].message.starts_with("panic at ")) << records[1].message;
  // The location of a fatal stop is where it was raised, so this file's name is part of the
  // expectation.
  EXPECT_NE(records[1].message.find("app_test.cpp:"), std::string::npos);
  EXPECT_TRUE(records[1].message.ends_with(": boom"));
  EXPECT_EQ(previous, (std::vector<std::string>{"non-string panic payload", "boom"}));
  // The hook refers to a local of this test and is kept process-wide, so it has to be removed
  // before that local goes away.
  set_panic_hook({});
}

// Where the application ends: where its last handle goes, unless that code must not run its end (a
// thread the application joins, a log sink under the log's lock); then on a thread of its own, after the
// code that let go of it has gone on. A state that waits, as it ends, for the releasing code to go on
// shows which: ended in place, it would wait for itself.
TEST(AppEnd, EndsWhereItsLastHandleGoesUnlessThatCodeMustNotEndIt) {
  // Shared between the test and the state that is destroyed with the application, so the results
  // can still be read afterwards. The future is made from the promise in a member initializer, so
  // the promise must stay declared first.
  struct Signals {
    std::promise<void> released;
    std::shared_future<void> released_future = released.get_future().share();
    std::thread::id ended_on;
    bool released_first = false;
  };
  struct WaitsForTheRelease {
    // Built in place from the shared signals and not copyable: a temporary copy would run the
    // destructor early and record a false end.
    explicit WaitsForTheRelease(std::shared_ptr<Signals> s) : signals(std::move(s)) {}
    WaitsForTheRelease(const WaitsForTheRelease&) = delete;
    WaitsForTheRelease& operator=(const WaitsForTheRelease&) = delete;
    std::shared_ptr<Signals> signals;
    ~WaitsForTheRelease() {
      signals->ended_on = std::this_thread::get_id();
      // The limit turns a wrong order into a failed expectation instead of a hang: if the end ran
      // inside the releasing code, this would wait the full five seconds and record false.
      signals->released_first = signals->released_future.wait_for(std::chrono::seconds(5)) == std::future_status::ready;
    }
  };
  for (const bool elsewhere : {false, true}) {
    SCOPED_TRACE(elsewhere ? "let go inside a TeardownElsewhere scope" : "let go on a plain thread");
    TempDir dir;
    auto signals = std::make_shared<Signals>();
    AppBuilder b;
    b.manage<WaitsForTheRelease>(signals);
    auto t = make_test_app(std::move(b), dir.path());
    std::thread::id released_on;
    // Moving the handle out leaves the holder without one, so the reset in this thread drops the
    // handle the test had.
    std::thread releaser([&, app = std::move(t->app)]() mutable {
      released_on = std::this_thread::get_id();
      if (!elsewhere) signals->released.set_value();  // it ends right here: nothing to wait for
      {
        // The handle must be let go while the scope is alive, and the scope must be closed before
        // the release is signalled; the inner block gives that order.
        std::optional<TeardownElsewhere> scope;
        if (elsewhere) scope.emplace();
        app.reset();
      }
      if (elsewhere) signals->released.set_value();
    });
    releaser.join();
    // The two results are plain fields written by whichever thread ends the application. They may
    // be read only after this wait.
    t.reset();  // waits for the end
    EXPECT_TRUE(signals->released_first);
    if (elsewhere) {
      EXPECT_NE(signals->ended_on, released_on);
    } else {
      EXPECT_EQ(signals->ended_on, released_on);
    }
  }
}

// The test support's holder returns only once its application has ended, wherever the last handle went:
// here a blocking-pool task that still holds it after its work.
TEST(AppEnd, TheTestHolderWaitsForAnEndOnAPoolThread) {
  TempDir dir;
  auto t = make_test_app(AppBuilder{}, dir.path());
  auto ended = std::make_shared<std::atomic<bool>>(false);
  struct MarksTheEnd {
    explicit MarksTheEnd(std::shared_ptr<std::atomic<bool>> e) : ended(std::move(e)) {}
    MarksTheEnd(const MarksTheEnd&) = delete;
    MarksTheEnd& operator=(const MarksTheEnd&) = delete;
    std::shared_ptr<std::atomic<bool>> ended;
    ~MarksTheEnd() { ended->store(true); }
  };
  t->app->manage<MarksTheEnd>(ended);
  std::promise<void> started;
  // The task owns a handle of its own and sleeps on after signalling, so resetting the holder
  // during those 300 milliseconds cannot be the last release.
  t->app->spawn_blocking([handle = t->app->handle(), &started] {
    started.set_value();
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
  });
  // Without this wait the holder could be reset before the task had begun, and the case of a task
  // still holding the application might not arise.
  started.get_future().wait();
  EXPECT_FALSE(ended->load());
  t.reset();
  EXPECT_TRUE(ended->load());
}

}  // namespace
}  // namespace qm::shell
