// One IPC command as its handler sees it: the row of the dispatch table (name, mode, failure style and
// handler), the call with its arguments, and CommandCall::blocking, which runs the command's blocking work
// as a blocking-pool task with the row's failure style (on the handler's own thread unless it has to
// wait for its turn; db/execution.h). The table itself (app/dispatch_table.h) is fixed at
// build time and never locked; inline handlers run on the main thread, task handlers on the task runtime.
// The blocking work of storage-executor rows starts in the order the calls arrived, one body at a time
// (the application's storage queue), except for the rows marked StoragePlace::Beside (bodies that never
// take `Db`, such as a backup task's cancel, which must not wait behind the step it cancels); those and
// the other task rows run theirs beside it. A row whose subsystem is
// not built yet has no handler and answers "internal" "{name} is not available in this build".
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string_view>
#include <type_traits>
#include <utility>

#include "commands/command_fwd.h"
#include "core/command_error.h"
#include "core/function_ref.h"
#include "core/serial_queue.h"
#include "json/command_args.h"
#include "shell/app.h"
#include "shell/invoke.h"

namespace qm::commands {

enum class CommandMode : std::uint8_t { Inline, Task };

enum class FailureStyle : std::uint8_t {
  Inline,           // an inline command: no blocking work
  StorageExecutor,  // "internal" "{name} storage task failed", logged
  OwnBlocking,      // "internal" "{name} task failed: {failure}", not logged
  OwnBlockingText,  // the plain text "{name} task failed: {failure}"
  Other,            // no storage executor; the command's own failures
};

// Whether a storage-executor row's body takes a place in the storage queue.
enum class StoragePlace : std::uint8_t {
  Queued,  // after every storage body of the calls that arrived before it
  Beside,  // at once, whatever the queue holds; same failure style and texts
};

struct CommandSpec;

// A line of the row's own that its tasks run on in place of the task runtime: one thread that takes the
// calls in the order they arrived, so that a call waiting for its turn holds no thread at all (the local
// API's commands, which take effect one at a time). It answers null while the state it belongs to is not
// managed; the task then runs on the runtime, and its handler answers for the missing state.
using TaskLine = BlockingPool* (*)(shell::App& app);

// What a handler gets: the application, the call (the dispatcher keeps the responder and answers with the
// handler's reply) and its own table row. Valid for the duration of the handler call only.
struct CommandCall {
  shell::App& app;
  shell::InvokeRequest& request;
  const CommandSpec& row;
  // The place in the storage queue that the dispatcher took when the call arrived (storage-executor
  // rows); the first blocking() call uses it, a later one or a call without one queues at the end.
  SerialQueue::Place storage_place = {};

  std::string_view name() const;
  // The call's named arguments. A failed argument throws json::InvalidArgs, which the dispatcher answers
  // with its text as a plain rejection before anything else of the body runs.
  json::CommandArgs args() const;

  // Runs blocking work as a blocking-pool task with the row's failure style and waits for its result. The
  // body returns a value or throws CommandError (for OwnBlockingText: TextRejection); whatever else
  // escapes it is a fault that answers as the style says. Call it from task handlers only.
  template <class Body>
  std::invoke_result_t<Body&> blocking(Body body);

 private:
  // The one runner behind blocking(): runs `body` as a pool task with the row's failure style and
  // returns once it has returned, or throws the reply of its failure.
  void run_body(FunctionRef<void()> body);
};

// CommandHandler (commands/command_fwd.h) is a command's wrapper: Reply (*)(CommandCall&).

struct CommandSpec {
  std::string_view name;
  CommandMode mode;
  FailureStyle style;
  CommandHandler handler;  // nullptr: not available in this build
  StoragePlace place = StoragePlace::Queued;  // read for storage-executor rows only
  TaskLine line = nullptr;                    // null: the task runtime

  // Whether the dispatcher reserves a place in the storage queue when the call arrives.
  constexpr bool takes_storage_place() const {
    return style == FailureStyle::StorageExecutor && place == StoragePlace::Queued;
  }
};

// "{name} is not available in this build"
CommandError not_available_error(std::string_view name);

// ---- implementation of CommandCall::blocking ------------------------------------------------------------

inline std::string_view CommandCall::name() const { return row.name; }
inline json::CommandArgs CommandCall::args() const { return json::CommandArgs(row.name, request.body); }

// The body's value waits in this frame while run_body, compiled once for every command, runs it as a
// pool task; run_body returns only after the body has returned, so the value is there when it does.
template <class Body>
std::invoke_result_t<Body&> CommandCall::blocking(Body body) {
  using R = std::invoke_result_t<Body&>;
  if constexpr (std::is_void_v<R>) {
    run_body(body);
  } else if constexpr (std::is_reference_v<R>) {
    std::remove_reference_t<R>* result = nullptr;
    auto run = [&] { result = std::addressof(body()); };
    run_body(run);
    return static_cast<R>(*result);
  } else {
    std::optional<R> result;
    auto run = [&] { result.emplace(body()); };
    run_body(run);
    return std::move(*result);
  }
}

}  // namespace qm::commands