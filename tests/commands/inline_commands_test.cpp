// The inline shell commands, called through the dispatch function: argument decoding and its texts, each
// command's answer, the log directory, and the book head read.
#include "commands/inline_commands.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <fstream>

#include "shell/exit_coordination.h"
#include "shell/system_fonts.h"
#include "support/shell_test_support.h"

namespace qm::commands {
namespace {

namespace fs = std::filesystem;
using shell::testing::call;
using shell::testing::make_test_app;
using shell::testing::ReplyCatcher;
using testing_support::TempDir;

using shell::testing::dispatch;

// The reply as the page would see it: "ok <json>", "text <text>", "error <code> <message>", "bytes <n>".
std::string shown(const shell::Reply& r) {
  if (const auto* ok = std::get_if<shell::OkJson>(&r)) return "ok " + ok->json;
  if (const auto* t = std::get_if<shell::RejectText>(&r)) return "text " + t->text;
  if (const auto* e = std::get_if<CommandError>(&r)) return "error " + e->code + " " + e->message;
  // Reached when none of the three kinds above matched. std::get throws if the reply is not
  // OkBytes either, so an unexpected kind fails the test instead of being shown wrongly.
  return "bytes " + std::to_string(std::get<shell::OkBytes>(r).bytes.size());
}

// Binary mode keeps the byte count exact, and the stream closes on return, so a command can read
// the file straight away.
void write_file(const fs::path& p, const std::string& bytes) {
  std::ofstream out(p, std::ios::binary);
  out << bytes;
}


// Gives each test its own temporary folder and its own app, so state set in one test cannot reach
// another.
class InlineCommands : public ::testing::Test {
 protected:
  // Sends one command through dispatch and flattens the reply with shown(), which lets a test
  // compare kind, code and message as one string.
  std::string run(std::string cmd, nlohmann::json args = nlohmann::json::object(), std::string window = "main") {
    return shown(dispatch(*t->app, call(std::move(cmd), std::move(args), std::move(window))));
  }
  TempDir dir;
  // Must stay declared after dir: members are initialized in declaration order and this
  // initializer uses dir.path(). Destruction runs in reverse, so the app goes before its folder.
  std::unique_ptr<shell::testing::TestApp> t = [this] {
    shell::AppBuilder b;
    // Registered here because app_exit_confirm is tested against this state, and a test reaches
    // into it through app->state.
    b.manage<shell::ExitCoordination>();
    return make_test_app(std::move(b), dir.path());
  }();
};

TEST_F(InlineCommands, AnswersAndArgumentTexts) {
  struct Case {
    const char* rule;
    std::string cmd;
    // A row written as {} holds JSON null, while nlohmann::json::object() holds an empty object.
    // Pairs such as {{"hidden", true}} become an object because each inner list is a string
    // followed by a value.
    nlohmann::json args;
    std::string answer;
  };
  const std::string pre = "text invalid args ";
  // The number rows sit at the edges of the types. 2147483648 is one above the largest i32, and -1
  // passes as i32 but not as u64. 5.0 is refused although it is whole, because JSON keeps it as a
  // floating point value. With both arguments of read_book_head missing, the text names path, the
  // first one decoded.
  const Case cases[] = {
      {"boolean accepted", "set_status_bar_hidden", {{"hidden", true}}, "ok null"},
      {"boolean false accepted", "set_status_bar_hidden", {{"hidden", false}}, "ok null"},
      {"string is not a boolean", "set_status_bar_hidden", {{"hidden", "yes"}},
       pre + "`hidden` for command `set_status_bar_hidden`: invalid type: string \"yes\", expected a boolean"},
      {"missing key", "set_status_bar_hidden", nlohmann::json::object(),
       pre + "`hidden` for command `set_status_bar_hidden`: command set_status_bar_hidden missing required key hidden"},
      {"payload not an object", "set_volume_key_capture", nlohmann::json::array({true}),
       pre + "`captured` for command `set_volume_key_capture`: command set_volume_key_capture missing required key "
             "captured"},
      {"null is not a boolean", "set_traffic_lights_visible", {{"visible", nullptr}},
       pre + "`visible` for command `set_traffic_lights_visible`: invalid type: null, expected a boolean"},
      {"extra members ignored", "set_traffic_lights_visible", {{"visible", true}, {"other", 1}}, "ok null"},
      {"i32 negative", "book_pick_start", {{"generation", -1}}, "ok null"},
      {"i32 too large", "book_pick_start", {{"generation", 2147483648u}},
       pre + "`generation` for command `book_pick_start`: invalid value: integer `2147483648`, expected i32"},
      {"i32 fraction", "book_pick_start", {{"generation", 1.5}},
       pre + "`generation` for command `book_pick_start`: invalid type: floating point `1.5`, expected i32"},
      {"i32 whole float", "book_pick_start", {{"generation", 5.0}},
       pre + "`generation` for command `book_pick_start`: invalid type: floating point `5.0`, expected i32"},
      {"no-op", "move_task_to_back", {}, "ok null"},
      {"no-op shared", "sync_safe_area", {}, "ok null"},
      {"absent text", "app_store_storefront", {}, "ok null"},
      {"absent text shared", "book_pick_poll", {}, "ok null"},
      {"newest migration", "checkpoint_schema_version", {}, "ok 53"},
      {"main window", "window_input_revision", {}, "ok null"},
      {"no exit coordinated", "app_exit_confirm", {}, "error ui/invalid-target No exit is being coordinated"},
      {"u64 negative", "read_book_head", {{"path", "/x"}, {"length", -1}},
       pre + "`length` for command `read_book_head`: invalid value: integer `-1`, expected u64"},
      {"u64 fraction", "read_book_head", {{"path", "/x"}, {"length", 2.5}},
       pre + "`length` for command `read_book_head`: invalid type: floating point `2.5`, expected u64"},
      {"text kind", "read_book_head", {{"path", 5}, {"length", 1}},
       pre + "`path` for command `read_book_head`: invalid type: integer `5`, expected a string"},
      {"first argument first", "read_book_head", nlohmann::json::object(),
       pre + "`path` for command `read_book_head`: command read_book_head missing required key path"},
  };
  // All rows run on the same app in order. The "No exit is being coordinated" row therefore relies
  // on no earlier row starting an exit.
  for (const auto& c : cases) EXPECT_EQ(run(c.cmd, c.args), c.answer) << c.rule;
}

TEST_F(InlineCommands, WindowInputRevisionIsForTheMainWindowOnly) {
  // A different window label gives a coded error, whereas a caller that is not a webview window,
  // below, gets plain text.
  EXPECT_EQ(run("window_input_revision", {}, "settings"), "error ui/unavailable Main window only");
  shell::InvokeRequest r = call("window_input_revision");
  // Only this flag differs from an ordinary call.
  r.webview_window = false;
  EXPECT_EQ(shown(dispatch(*t->app, std::move(r))), "text current webview is not a WebviewWindow");
}

TEST_F(InlineCommands, AppExitConfirmConfirmsACoordinatedExit) {
  // Without this flag the same command answers ui/invalid-target, as the table above expects.
  t->app->state<shell::ExitCoordination>().coordinating = true;
  EXPECT_EQ(run("app_exit_confirm"), "ok null");
  EXPECT_TRUE(t->app->state<shell::ExitCoordination>().confirmed.load());
}

TEST_F(InlineCommands, RawPayloadHasNoNamedArguments) {
  shell::InvokeRequest r = call("set_status_bar_hidden");
  // Replaces the JSON body with raw bytes. The answer differs from the missing key text that a
  // JSON array gets, so the two payload faults stay distinguishable.
  r.body = shell::Bytes{1, 2, 3};
  EXPECT_EQ(shown(dispatch(*t->app, std::move(r))),
            "text invalid args `hidden` for command `set_status_bar_hidden`: command set_status_bar_hidden expected a "
            "value for key hidden but the IPC call used a bytes payload");
}

TEST_F(InlineCommands, DiagnosticsLogDirIsTheStateRootsLogFolder) {
  const std::string expected = (dir.path() / "state" / "com.quiremark.app" / "logs").string();
  // dump() adds the quotes and escapes, because the reply carries the path as JSON text and not as
  // a bare string.
  EXPECT_EQ(run("diagnostics_log_dir"), "ok " + nlohmann::json(expected).dump());
  EXPECT_EQ(run("diagnostics_read_logs"), "ok []");  // the folder does not exist yet
}

TEST(InlineCommandsNoPaths, LogDirectoryUnavailable) {
  // Declared before the app that is built with it, so it is destroyed after the app.
  shell::ScriptedHost host;
  shell::AppBuilder b;
  // No XDG variable and a home that is not an absolute path: nothing can be resolved.
  b.env([](std::string_view name) {
    // The optional type is spelled out because the lambda takes its return type from this
    // expression. Every name except HOME reads as unset.
    return name == "HOME" ? std::optional<std::string>("relative/home") : std::nullopt;
  });
  auto app = b.build(shell::ShellConfig{"com.quiremark.app", shell::testing::kTestOrigin, {}, {}}, host);
  for (const char* cmd : {"diagnostics_log_dir", "diagnostics_read_logs"}) {
    EXPECT_EQ(shown(dispatch(*app, call(cmd))), "text log directory unavailable: unknown path") << cmd;
  }
}

TEST_F(InlineCommands, ReadBookHead) {
  const fs::path big = dir.path() / "big.epub";
  // 3145728 bytes, well over the 1 MiB cap. The capped row asks for 5000000, more than the file
  // holds, so an answer of 1048576 can only come from the cap.
  write_file(big, std::string(3 * 1048576, 'z'));
  // The space in the name is what the file URL row needs: its %20 has to be decoded, or no such
  // file would be found.
  const fs::path small = dir.path() / "small book.epub";
  write_file(small, "0123456789");

  struct Case {
    const char* rule;
    nlohmann::json args;
    std::string answer;
  };
  const std::string missing = (dir.path() / "absent.epub").string();
  const Case cases[] = {
      {"capped at 1 MiB", {{"path", big.string()}, {"length", 5000000}}, "bytes 1048576"},
      {"short file gives all", {{"path", small.string()}, {"length", 100}}, "bytes 10"},
      {"zero length", {{"path", small.string()}, {"length", 0}}, "bytes 0"},
      {"file URL", {{"path", "file://" + fs::path(dir.path() / "small%20book.epub").string()}, {"length", 4}},
       "bytes 4"},
      {"web address", {{"path", "https://example.com/a.epub"}, {"length", 4}},
       "text Failed to open https://example.com/a.epub: cannot use a URL to load files on desktop and iOS"},
      {"file URL of another host", {{"path", "file://server/share/a.epub"}, {"length", 4}},
       "text Failed to open file://server/share/a.epub: invalid file URL"},
      {"missing file", {{"path", missing}, {"length", 4}},
       "text Failed to open " + missing + ": No such file or directory (os error 2)"},
      {"directory", {{"path", dir.path().string()}, {"length", 4}},
       "text Failed to read " + dir.path().string() + ": Is a directory (os error 21)"},
  };
  for (const auto& c : cases) EXPECT_EQ(run("read_book_head", c.args), c.answer) << c.rule;

  // shown() reports only how many bytes came back, so this call checks the content: the first
  // three of the ten, taken from the start of the file.
  const shell::Reply r = dispatch(*t->app, call("read_book_head", {{"path", small.string()}, {"length", 3}}));
  EXPECT_EQ(std::get<shell::OkBytes>(r).bytes, (shell::Bytes{'0', '1', '2'}));
}

TEST_F(InlineCommands, ListSystemFontsAnswersAListOfTexts) {
  const shell::Reply r = dispatch(*t->app, call("list_system_fonts"));
  const auto list = nlohmann::json::parse(std::get<shell::OkJson>(r).json);
  // Ends the test unless the reply is an array, so the loop and the size check below work on list
  // elements.
  ASSERT_TRUE(list.is_array());
  for (const auto& name : list) EXPECT_TRUE(name.is_string());
  // Fonts vary between machines, so the count is compared with what system_font_families() returns
  // instead of a fixed number. An empty list passes when both are empty.
  EXPECT_EQ(list.size(), shell::system_font_families().size());
}

}  // namespace
}  // namespace qm::commands
