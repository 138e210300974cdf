// Routing of "plugin:<name>|<command>" keys: the command authority decides first, then the command that
// a plugin registered answers, and keys nobody registered are not found. Also the resource table and
// "plugin:resources|close", and channels with their wire form.
#include "shell/plugin_command.h"

#include <gtest/gtest.h>

#include "context/shell_names.h"
#include "support/plugin_test_support.h"
#include "app/dispatch_table.h"
#include "shell/plugins/channel.h"
#include "shell/resource_table.h"

namespace qm::shell {
namespace {

using Json = nlohmann::json;
using testing::invoke;
using testing::ok_json;
using testing::rejection_text;
using testing::TempDir;

// Two plugins are registered whose commands only note that they ran, and keys are then sent from
// two windows. The texts tell the outcomes apart: an answer, a refusal by the authority, or a key
// that was not found. The list of commands that ran shows that a refusal came before the body and
// not after it.
TEST(PluginRouting, TheAuthorityDecidesBeforeAnyPluginCommandRuns) {
  TempDir dir;
  std::vector<std::string> ran;
  // The body notes the key from the request, so an entry reads "plugin:process|restart" and not
  // just "restart". It writes to `ran` by reference, which is declared before the app and so
  // outlives it.
  auto record = [&](std::string name) {
    return inline_plugin_command(name, [&ran](App&, const InvokeRequest& r) -> Reply {
      ran.push_back(r.cmd);
      // OkJson carries JSON text, so the quotes belong to the answer: it parses to the string ran.
      return OkJson{"\"ran\""};
    });
  };
  AppBuilder b;
  b.plugin(FrameworkPlugin{"process", {}, {record("restart"), record("exit")}});
  b.plugin(FrameworkPlugin{"fs", {}, {record("read")}});
  auto t = testing::make_authorised_app(std::move(b), dir.path());
  // This label begins with "main", so a permission matched by prefix rather than by the whole
  // label would wrongly let it through.
  t->host.add_window("mainly");
  App& app = *t->app;

  struct Case {
    const char* cmd;
    const char* window;
    const char* text;  // empty: answered by the plugin
  } cases[] = {
      {"plugin:process|restart", "main", ""},
      {"plugin:process|exit", "main", "Command plugin:process|exit not allowed by ACL"},
      {"plugin:fs|read", "main", "Command plugin:fs|read not allowed by ACL"},
      {"plugin:process|restart", "mainly", "Command plugin:process|restart not allowed by ACL"},
      {"plugin:mcp-bridge|execute_js", "main", "Command plugin:mcp-bridge|execute_js not found"},
      {"plugin:updater|install", "main", "Command plugin:updater|install not found"},
  };
  // Registering a command does not permit it: fs|read has a body and is still refused for the main
  // window. The same restart command is answered for "main" and refused for "mainly", so the
  // decision depends on the window as well as on the key.
  for (const auto& c : cases) {
    const Reply reply = invoke(app, c.cmd, Json::object(), c.window);
    if (std::string_view(c.text).empty()) {
      EXPECT_EQ(ok_json(reply), "ran") << c.cmd;
    } else {
      EXPECT_EQ(rejection_text(reply), c.text) << c.cmd << " from " << c.window;
    }
  }
  // Exactly one entry: neither the refused keys nor the refused window had any effect.
  EXPECT_EQ(ran, std::vector<std::string>{"plugin:process|restart"});
  // The shell's channel-fetch command passes the authority; nothing of this build answers it.
  const std::string fetch(context::shell_names::kChannelFetchCommand);
  EXPECT_EQ(rejection_text(invoke(app, fetch)), "Command " + fetch + " not found");
}

TEST(PluginRouting, BodiesAnswerTheirFailuresAndTasksAnswerFromTheRuntime) {
  TempDir dir;
  AppBuilder b;
  // The bodies cover three ways to finish. A TextRejection reaches the caller as its bare text,
  // another exception becomes a CommandError with the code "internal" and the command's key in its
  // message, and a task command returns its reply normally.
  b.plugin(FrameworkPlugin{
      "dialog",
      {},
      {inline_plugin_command("message", [](App&, const InvokeRequest&) -> Reply { throw TextRejection("no"); }),
       inline_plugin_command("open", [](App&, const InvokeRequest&) -> Reply { throw std::runtime_error("boom"); }),
       task_plugin_command("save", [](App&, const InvokeRequest& r) -> Reply {
         // Parsing the dumped body gives a fresh value that is not const, so looking up "x" with
         // [] is defined even when the key is absent. For {"x":5} the reply text is 5.
         return OkJson{Json(Json::parse(std::get<Json>(r.body).dump())["x"]).dump()};
       })}});
  auto t = testing::make_authorised_app(std::move(b), dir.path());
  EXPECT_EQ(rejection_text(invoke(*t->app, "plugin:dialog|message")), "no");
  const Reply fault = invoke(*t->app, "plugin:dialog|open");
  // This has to stop the test on failure, because std::get below throws when the reply holds
  // another kind.
  ASSERT_TRUE(std::holds_alternative<CommandError>(fault));
  EXPECT_EQ(std::get<CommandError>(fault).code, "internal");
  EXPECT_EQ(std::get<CommandError>(fault).message, "plugin:dialog|open failed: boom");
  EXPECT_EQ(ok_json(invoke(*t->app, "plugin:dialog|save", {{"x", 5}})), 5);
}

// The count is kept outside the object, so the test can still read it after the table has let go
// of the probe.
struct Probe final : Resource {
  explicit Probe(int* closes) : closes(closes) {}
  void close() override { ++*closes; }
  int* closes;
};
// A second kind, so that an id can be valid and yet name the wrong type. It leaves close() to the
// base class.
struct Other final : Resource {};

TEST(Resources, IdsNameEntriesUntilTheyAreClosed) {
  TempDir dir;
  auto t = testing::make_authorised_app(AppBuilder(), dir.path());
  App& app = *t->app;
  int closes = 0;
  const ResourceId a = app.resources().add(std::make_shared<Probe>(&closes));
  const ResourceId b = app.resources().add(std::make_shared<Other>());
  EXPECT_EQ(a, 1u);
  EXPECT_EQ(b, 2u);
  EXPECT_NE(app.resources().get<Probe>(a), nullptr);
  // The text is checked and not only the throw. FAIL is reached only if get returned; the
  // rejection for a wrong kind reads the same as for an id that was not handed out, such as 77
  // below.
  try {
    app.resources().get<Probe>(b);
    FAIL() << "a resource of another kind";
  } catch (const TextRejection& e) {
    EXPECT_EQ(e.text, "resource id 2 is invalid");
  }
  // Closing through the command calls close() once and removes the entry, so a second close of the
  // same id is refused like an unknown one.
  EXPECT_EQ(ok_json(invoke(app, "plugin:resources|close", {{"rid", a}})), nullptr);
  EXPECT_EQ(closes, 1);
  EXPECT_FALSE(app.resources().contains(a));
  EXPECT_EQ(rejection_text(invoke(app, "plugin:resources|close", {{"rid", a}})), "resource id 1 is invalid");
  EXPECT_EQ(rejection_text(invoke(app, "plugin:resources|close", {{"rid", 77}})), "resource id 77 is invalid");
  // Ids are not reused.
  EXPECT_EQ(app.resources().add(std::make_shared<Other>()), 3u);
  // The result says whether an entry was there, so a repeated removal answers false and does not
  // throw.
  EXPECT_TRUE(app.resources().remove(b));
  EXPECT_FALSE(app.resources().remove(b));
}

// The prefix is matched with its case, and everything after it has to be a decimal number: "12x"
// is refused, not read as 12. The value 4294967296 is one more than 32 bits can hold, so an id
// parsed into a narrower type would fail here.
TEST(Channels, TheWireFormIsThePrefixAndACallbackId) {
  struct Case {
    const char* text;
    std::optional<std::uint64_t> id;
  } cases[] = {
      {"__CHANNEL__:0", 0},
      {"__CHANNEL__:4294967296", 4294967296ull},
      {"__CHANNEL__:", std::nullopt},
      {"__CHANNEL__:-1", std::nullopt},
      {"__CHANNEL__:12x", std::nullopt},
      {"__channel__:1", std::nullopt},
      {"12", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_channel_id(c.text), c.id) << c.text;
}

TEST(Channels, MessagesCarryIndexesAndTheEndComesLast) {
  TempDir dir;
  auto t = testing::make_authorised_app(AppBuilder(), dir.path());
  // No plugin registers this command in the test; the request is only decoded and not dispatched.
  InvokeRequest r = testing::call("plugin:updater|download", {{"onEvent", "__CHANNEL__:9"}, {"rid", 1}});
  Channel channel = decode_channel(*t->app, r, "onEvent");
  EXPECT_EQ(channel.callback_id(), 9u);
  EXPECT_TRUE(channel.send(OkJson{R"({"event":"Started"})"}));
  // A copy shares its counter and its ended state with the channel it came from: the copy's
  // message gets index 1, and ending the channel also ends the copy.
  Channel copy = channel;
  EXPECT_TRUE(copy.send(OkJson{"2"}));
  EXPECT_TRUE(channel.end());
  EXPECT_FALSE(copy.send(OkJson{"3"}));
  EXPECT_FALSE(copy.end());
  // The end takes the next index just as a message does, here 2 after 0 and 1. The send and the
  // second end that were turned down use no index and reach no page, so there are three calls and
  // not five.
  const auto calls = t->host.page_callbacks();
  ASSERT_EQ(calls.size(), 3u);
  EXPECT_EQ(calls[0].webview, "main");
  EXPECT_EQ(calls[0].callback_id, 9u);
  EXPECT_EQ(calls[0].argument, R"({"index":0,"message":{"event":"Started"}})");
  EXPECT_EQ(calls[1].argument, R"({"index":1,"message":2})");
  EXPECT_EQ(calls[2].argument, R"({"index":2,"end":true})");

  // The value lacks the prefix, and the error has to name the argument, the command and the value
  // that was sent.
  InvokeRequest bad = testing::call("plugin:updater|download", {{"onEvent", "channel 9"}});
  try {
    decode_channel(*t->app, bad, "onEvent");
    FAIL() << "not a channel";
  } catch (const qm::json::InvalidArgs& e) {
    EXPECT_EQ(e.text(),
              "invalid args `onEvent` for command `plugin:updater|download`: invalid channel value `channel 9`, "
              "expected the text \"__CHANNEL__:\" and a callback id");
  }
}

TEST(Channels, SendsAfterTheAppIsGoneAreDropped) {
  TempDir dir;
  auto t = testing::make_authorised_app(AppBuilder(), dir.path());
  // A channel must not keep the app alive. Once the test drops its own reference, sending answers
  // false and the host, which is still there, sees nothing.
  Channel channel(t->app, "main", 3);
  t->app.reset();
  EXPECT_FALSE(channel.send(OkJson{"1"}));
  EXPECT_TRUE(t->host.page_callbacks().empty());
}

}  // namespace
}  // namespace qm::shell
