// The dispatch table: its rows, exact-name selection, the answer of rows without a handler, the task path,
// and the failure styles of blocking work.
#include "app/dispatch_table.h"

#include <gtest/gtest.h>

#include <memory>
#include <stdexcept>

#include "core/log.h"
#include "commands/mobile_update_commands.h"
#include "support/shell_test_support.h"
#include "db/execution.h"

namespace qm::app {
namespace {

using shell::testing::call;
using shell::testing::make_test_app;
using shell::testing::ReplyCatcher;
using testing_support::TempDir;

using shell::testing::dispatch;

// Checks the command table from three sides: its rows as plain data, the choice of a row by name
// through dispatch_ipc_command and the shell, and the answers that CommandCall's blocking gives
// when its body throws. The first tests read the rows directly, the middle ones send requests and
// catch the replies, and the last group makes its own rows so that each failure style is tried
// without a real command. Replies are variants, and a helper turns one that is not a text
// rejection into a marker, so that a wrong kind shows up as a failed comparison.
std::string text_of(const shell::Reply& r) {
  if (const auto* t = std::get_if<shell::RejectText>(&r)) return t->text;
  return "<not a text rejection>";
}

TEST(DispatchTable, RowsHaveTheDocumentedShape) {
  const auto table = command_table();
  // Adding or removing a row means changing this number, and the inline count below as well if the
  // row is inline.
  ASSERT_EQ(table.size(), 250u);
  std::size_t inline_rows = 0;
  for (const auto& row : table) {
    // The bounds are the lengths in use: get_kv has 6 characters and
    // vocabulary_migrate_to_plugin_documents has 38. A shorter or longer name needs them moved.
    EXPECT_GE(row.name.size(), 6u) << row.name;
    EXPECT_LE(row.name.size(), 38u) << row.name;
    EXPECT_EQ(row.name.find_first_not_of("abcdefghijklmnopqrstuvwxyz_"), std::string_view::npos) << row.name;
    // Compares addresses, not contents, so it also rules out duplicate names: of two rows with one
    // name, the lookup could return only one, and the other would fail here.
    EXPECT_EQ(find_command(row.name), &row) << row.name;
    // The two enums must agree in both directions: an inline row with a task's failure style
    // fails, and so does a task row with the inline style.
    EXPECT_EQ(row.mode == commands::CommandMode::Inline, row.style == commands::FailureStyle::Inline) << row.name;
    if (row.mode == commands::CommandMode::Inline) ++inline_rows;
  }
  EXPECT_EQ(inline_rows, 22u);
}

TEST(DispatchTable, ModesAndFailureStylesOfSampleRows) {
  struct Case {
    std::string_view name;
    commands::CommandMode mode;
    commands::FailureStyle style;
  };
  const Case cases[] = {
      {"app_exit_confirm", commands::CommandMode::Inline, commands::FailureStyle::Inline},
      {"plugins_list", commands::CommandMode::Inline, commands::FailureStyle::Inline},
      {"plugins_stage_zip", commands::CommandMode::Task, commands::FailureStyle::OwnBlockingText},
      {"plugins_stage_dir", commands::CommandMode::Task, commands::FailureStyle::OwnBlockingText},
      {"plugins_stage_files", commands::CommandMode::Task, commands::FailureStyle::OwnBlockingText},
      {"external_open_take", commands::CommandMode::Inline, commands::FailureStyle::Inline},
      {"get_kv", commands::CommandMode::Task, commands::FailureStyle::StorageExecutor},
      {"local_device_get", commands::CommandMode::Task, commands::FailureStyle::StorageExecutor},
      {"write_export_file", commands::CommandMode::Task, commands::FailureStyle::OwnBlockingText},
      {"book_file_size", commands::CommandMode::Task, commands::FailureStyle::OwnBlockingText},
      {"library_stage_import", commands::CommandMode::Task, commands::FailureStyle::OwnBlocking},
      {"verify_projections", commands::CommandMode::Task, commands::FailureStyle::OwnBlocking},
      {"secret_delete", commands::CommandMode::Task, commands::FailureStyle::OwnBlocking},
      {"get_blob_range", commands::CommandMode::Task, commands::FailureStyle::OwnBlocking},
      {"local_api_set_enabled", commands::CommandMode::Task, commands::FailureStyle::Other},
      {"android_update_install", commands::CommandMode::Task, commands::FailureStyle::Other},
      {"vocabulary_migrate_to_plugin_documents", commands::CommandMode::Task, commands::FailureStyle::StorageExecutor},
  };
  for (const auto& c : cases) {
    const commands::CommandSpec* row = find_command(c.name);
    // An unknown name gives null, so the test stops here before the row is read.
    ASSERT_NE(row, nullptr) << c.name;
    EXPECT_EQ(row->mode, c.mode) << c.name;
    EXPECT_EQ(row->style, c.style) << c.name;
  }
}

TEST(DispatchTable, SharedWrappers) {
  // Compares function pointers: these commands share one handler, and giving either its own breaks
  // the test.
  EXPECT_EQ(find_command("move_task_to_back")->handler, find_command("sync_safe_area")->handler);
  EXPECT_EQ(find_command("app_store_storefront")->handler, find_command("book_pick_poll")->handler);
}

TEST(DispatchTable, NamesMatchOnlyExactly) {
  TempDir dir;
  auto t = make_test_app(shell::AppBuilder(), dir.path());
  // Near misses of get_kv by letter case, by a space at either end and by a missing last letter,
  // then the empty name and a name in the form of a plugin command.
  for (std::string name : {"get_KV", "Get_kv", "get_kv ", " get_kv", "get_k", "", "plugin:opener|open_url"}) {
    ReplyCatcher catcher;
    shell::InvokeRequest r = call(name, {{"key", "x"}});
    r.responder = catcher.responder();
    EXPECT_FALSE(dispatch_ipc_command(*t->app, r)) << name;
    // The request is left as it came: the shell still answers it.
    EXPECT_TRUE(r.responder.pending()) << name;
    // The request is passed by reference, so a lookup that fails must not have moved out its name,
    // body or responder; the shell needs them for its own answer.
    EXPECT_EQ(r.cmd, name);
    EXPECT_EQ(std::get<nlohmann::json>(r.body), nlohmann::json({{"key", "x"}}));
  }
}

TEST(DispatchTable, ShellAnswersUnknownNamesNotFound) {
  TempDir dir;
  shell::AppBuilder b;
  // With the table installed as the shell's handler, its false return leads to the shell's "not
  // found" text, which repeats the name exactly as sent, spaces included.
  b.invoke_handler(&dispatch_ipc_command);
  auto t = make_test_app(std::move(b), dir.path());
  for (std::string name : {"get_KV", "get_kv ", ""}) {
    ReplyCatcher catcher;
    shell::InvokeRequest r = call(name);
    r.responder = catcher.responder();
    t->app->invoke(std::move(r));
    EXPECT_EQ(text_of(catcher.get()), "Command " + name + " not found");
  }
}

TEST(DispatchTable, RowsWithoutTheirSubsystemAnswerNotAvailable) {
  TempDir dir;
  auto t = make_test_app(shell::AppBuilder(), dir.path());
  // Every row is filled in this build; a row added without its handler answers so.
  for (const commands::CommandSpec& row : command_table()) {
    // A null handler marks a row whose command is not filled in. With none in the table, the loop
    // passes without sending anything.
    if (row.handler != nullptr) continue;
    const std::string name(row.name);
    const shell::Reply r = dispatch(*t->app, call(name));
    ASSERT_TRUE(std::holds_alternative<CommandError>(r)) << name;
    EXPECT_EQ(std::get<CommandError>(r), CommandError("internal", name + " is not available in this build"));
  }
}

TEST(DispatchTable, TaskRowsAnswerFromTheRuntime) {
  TempDir dir;
  shell::AppBuilder b;
  b.manage<commands::AndroidUpdateState>();
  auto t = make_test_app(std::move(b), dir.path());
  // Back-to-back task calls each get their own answer, whatever the completion order.
  ReplyCatcher first, second;
  shell::InvokeRequest r1 = call("android_update_check");
  r1.responder = first.responder();
  shell::InvokeRequest r2 = call("android_update_install");
  r2.responder = second.responder();
  // Both are sent before either answer is read. One ends in JSON null and the other in a text
  // rejection, so replies given to the wrong caller would show.
  ASSERT_TRUE(dispatch_ipc_command(*t->app, r1));
  ASSERT_TRUE(dispatch_ipc_command(*t->app, r2));
  EXPECT_EQ(std::get<shell::OkJson>(first.get()).json, "null");
  EXPECT_EQ(text_of(second.get()), "Android updates are unavailable on this platform");
}

// ---- failure styles of blocking work -------------------------------------------------------------------

struct CapturedLog {
  CapturedLog() {
    // The sink keeps a pointer to this object, which must therefore stay in place until the
    // destructor removes the sink. The lock is there because records can arrive from the thread
    // that runs a blocking body.
    id = log::add_sink([this](const log::Record& r) {
      std::lock_guard lock(mu);
      records.push_back(r);
    });
  }
  // Runs before the members are destroyed, so the sink is gone while the mutex and the list still
  // exist.
  ~CapturedLog() { log::remove_sink(id); }
  // Returns a copy and leaves the list as it is; a second call gives the same records again.
  std::vector<log::Record> take() {
    std::lock_guard lock(mu);
    return records;
  }
  std::mutex mu;
  std::vector<log::Record> records;
  int id;
};

class BlockingStyle : public ::testing::Test {
 protected:
  // Calls the body directly with a hand-made row, which is why the rows below have no handler. The
  // two exception types that stand for replies are turned into them; any other leaves this
  // function and fails the test, so a runtime_error that blocking let through unchanged would be
  // noticed.
  shell::Reply run(const commands::CommandSpec& row, std::function<shell::Reply(commands::CommandCall&)> body) {
    shell::InvokeRequest request = call(std::string(row.name));
    commands::CommandCall c{*t->app, request, row};
    try {
      return body(c);
    } catch (const CommandError& e) {
      return e;
    } catch (const shell::TextRejection& e) {
      return shell::RejectText{e.text};
    }
  }
  TempDir dir;
  std::unique_ptr<shell::testing::TestApp> t = make_test_app(shell::AppBuilder(), dir.path());
};

TEST_F(BlockingStyle, StorageExecutorAnswersItsNameAndLogs) {
  CapturedLog logs;
  const commands::CommandSpec row{"get_kv", commands::CommandMode::Task, commands::FailureStyle::StorageExecutor, nullptr};
  const shell::Reply r = run(row, [](commands::CommandCall& c) -> shell::Reply {
    // The lambda only throws, so its return type is written out; otherwise it would be void and
    // the path with a value would go untested.
    c.blocking([]() -> int { throw std::runtime_error("boom"); });
    return shell::ok_null();
  });
  // The caller gets a fixed text without the cause; the details go to the log, in one record under
  // the database's execution target.
  EXPECT_EQ(std::get<CommandError>(r), CommandError("internal", "get_kv storage task failed"));
  const auto records = logs.take();
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0].target, db::kExecutionTarget);
  EXPECT_TRUE(records[0].message.starts_with("get_kv storage task failed: task ")) << records[0].message;
}

TEST_F(BlockingStyle, OwnBlockingAnswersTheFailureTextWithoutLogging) {
  CapturedLog logs;
  const commands::CommandSpec row{"verify_projections", commands::CommandMode::Task, commands::FailureStyle::OwnBlocking, nullptr};
  const shell::Reply r = run(row, [](commands::CommandCall& c) -> shell::Reply {
    // No return type here, so this covers a body that returns nothing.
    c.blocking([] { throw std::runtime_error("boom"); });
    return shell::ok_null();
  });
  const auto& e = std::get<CommandError>(r);
  EXPECT_EQ(e.code, "internal");
  EXPECT_TRUE(e.message.starts_with("verify_projections task failed: task ")) << e.message;
  // Unlike the storage style, the caller sees the cause itself, "boom", and for that reason
  // nothing is logged.
  EXPECT_TRUE(e.message.ends_with("panicked with message \"boom\"")) << e.message;
  EXPECT_TRUE(logs.take().empty());
}

TEST_F(BlockingStyle, TextStyleAnswersPlainTextAndKeepsTheBodysOwnTexts) {
  const commands::CommandSpec row{"book_file_size", commands::CommandMode::Task, commands::FailureStyle::OwnBlockingText, nullptr};
  const shell::Reply fault = run(row, [](commands::CommandCall& c) -> shell::Reply {
    c.blocking([]() -> std::uint64_t { throw std::runtime_error("boom"); });
    return shell::ok_null();
  });
  EXPECT_TRUE(text_of(fault).starts_with("book_file_size task failed: task ")) << text_of(fault);

  const shell::Reply own = run(row, [](commands::CommandCall& c) -> shell::Reply {
    // A text rejection thrown by the body is an answer of its own, so it comes through without the
    // "book_file_size task failed" prefix that the runtime_error above was given.
    c.blocking([]() -> std::uint64_t { throw shell::TextRejection("Failed to stat x: gone"); });
    return shell::ok_null();
  });
  EXPECT_EQ(text_of(own), "Failed to stat x: gone");

  const shell::Reply value = run(row, [](commands::CommandCall& c) -> shell::Reply {
    // The third case is success: the style changes failures only, and 42 comes back as a number
    // for the caller to format.
    return shell::OkJson{std::to_string(c.blocking([]() -> std::uint64_t { return 42; }))};
  });
  EXPECT_EQ(std::get<shell::OkJson>(value).json, "42");
}

// The body's value comes back to the caller as the body returned it: a move-only value moved, a
// reference to the very object it names.
TEST_F(BlockingStyle, BodyValuesComeBackAsReturned) {
  const commands::CommandSpec row{"get_kv", commands::CommandMode::Task, commands::FailureStyle::StorageExecutor, nullptr};
  int held = 7;
  const shell::Reply r = run(row, [&](commands::CommandCall& c) -> shell::Reply {
    // A unique_ptr cannot be copied, so this line compiles only if blocking moves the result all
    // the way out.
    std::unique_ptr<int> owned = c.blocking([] { return std::make_unique<int>(41); });
    // Without the written int& the lambda would return a copy. Comparing addresses shows that the
    // reference still names `held`, which outlives the call as a local of the test.
    int& same = c.blocking([&]() -> int& { return held; });
    EXPECT_EQ(&same, &held);
    return shell::OkJson{std::to_string(*owned + 1)};
  });
  EXPECT_EQ(std::get<shell::OkJson>(r).json, "42");
}

TEST_F(BlockingStyle, CommandErrorsPassThroughUnchanged) {
  const commands::CommandSpec row{"get_kv", commands::CommandMode::Task, commands::FailureStyle::StorageExecutor, nullptr};
  const shell::Reply r = run(row, [](commands::CommandCall& c) -> shell::Reply {
    // The same storage style that hides a runtime_error behind "get_kv storage task failed" must
    // leave this one alone, so that the caller can still tell db/locked from an internal fault.
    c.blocking([] { throw CommandError("db/locked", "database is locked"); });
    return shell::ok_null();
  });
  EXPECT_EQ(std::get<CommandError>(r), CommandError("db/locked", "database is locked"));
}

}  // namespace
}  // namespace qm::app
