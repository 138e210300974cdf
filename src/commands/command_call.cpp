#include "commands/command_call.h"

#include <string>
#include <utility>

#include "db/execution.h"

namespace qm::commands {

CommandError not_available_error(std::string_view name) {
  return internal_error(std::string(name) + " is not available in this build");
}

void CommandCall::run_body(FunctionRef<void()> body) {
  std::string label(row.name);
  switch (row.style) {
    case FailureStyle::StorageExecutor:
      if (row.place == StoragePlace::Beside) {
        db::run_storage_body(app.blocking_pool(), std::move(label), body);
      } else {
        db::run_storage_body(app.storage_queue(), std::move(storage_place), std::move(label), body);
      }
      return;
    case FailureStyle::OwnBlockingText: {
      // The body's own text failures travel past the pool beside it, so that only a fault or a
      // cancellation (or a CommandError of the body) becomes "{name} task failed: {failure}".
      std::optional<shell::TextRejection> rejection;
      auto run = [&] {
        try {
          body();
        } catch (shell::TextRejection& text) {
          rejection.emplace(std::move(text));
        }
      };
      try {
        db::run_own_blocking_body(app.blocking_pool(), std::move(label), run);
      } catch (const CommandError& failure) {
        throw shell::TextRejection(failure.message);
      }
      if (rejection) throw std::move(*rejection);
      return;
    }
    case FailureStyle::OwnBlocking:
    case FailureStyle::Other:
    case FailureStyle::Inline:
      break;
  }
  db::run_own_blocking_body(app.blocking_pool(), std::move(label), body);
}

}  // namespace qm::commands