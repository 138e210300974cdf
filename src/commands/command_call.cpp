#include "commands/command_call.h"

#include <string>
#include <utility>

#include "db/execution.h"

namespace qm::shell {

void CommandCall::run_body(FunctionRef<void()> body) {
  std::string label(row.name);
  switch (row.style) {
    case FailureStyle::StorageExecutor:
      storage::run_storage_body(app.storage_queue(), std::move(storage_place), std::move(label), body);
      return;
    case FailureStyle::OwnBlockingText: {
      // The body's own text failures travel past the pool beside it, so that only a fault or a
      // cancellation (or a CommandError of the body) becomes "{name} task failed: {failure}".
      std::optional<TextRejection> rejection;
      auto run = [&] {
        try {
          body();
        } catch (TextRejection& text) {
          rejection.emplace(std::move(text));
        }
      };
      try {
        storage::run_own_blocking_body(app.blocking_pool(), std::move(label), run);
      } catch (const CommandError& failure) {
        throw TextRejection(failure.message);
      }
      if (rejection) throw std::move(*rejection);
      return;
    }
    case FailureStyle::OwnBlocking:
    case FailureStyle::Other:
    case FailureStyle::Inline:
      break;
  }
  storage::run_own_blocking_body(app.blocking_pool(), std::move(label), body);
}

}  // namespace qm::shell
