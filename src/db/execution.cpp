#include "db/execution.h"

#include "core/log.h"
#include "core/system_error_text.h"

namespace qm::db::detail {

std::string panic_description(std::uint64_t task_id, const std::exception_ptr& fault) {
  std::string what;
  try {
    std::rethrow_exception(fault);
  } catch (const std::exception& e) {
    what = exception_text(e);
  } catch (...) {
    what = "unknown fault";
  }
  std::string out = "task " + std::to_string(task_id) + " panicked with message ";
  append_debug_quoted(out, what);
  return out;
}

std::string cancel_description(std::uint64_t task_id) {
  return "task " + std::to_string(task_id) + " was cancelled";
}

CommandError storage_task_failure(std::string_view name, const std::string& description) {
  log::error(kExecutionTarget, "{} storage task failed: {}", name, description);
  return internal_error(std::string(name) + " storage task failed");
}

CommandError own_task_failure(std::string_view name, const std::string& description) {
  return internal_error(std::string(name) + " task failed: " + description);
}

}  // namespace qm::db::detail
namespace qm::db {

namespace {

using Failure = CommandError (*)(std::string_view name, const std::string& description);

// The waiting runners run the body on the caller's own thread as the task the pool numbered (see
// BlockingPool::run_here): a body reached from a command's task handler would otherwise wake a pool
// thread and then wake the handler again, about twice the cost of a short body. The outcomes are those
// of a submitted job: the body's CommandError unchanged, any other fault or a cancellation as `failure`.
struct TaskHere {
  const std::string& name;
  FunctionRef<void()> body;
  Failure failure;

  void run(std::uint64_t id) const {
    try {
      body();
    } catch (const CommandError&) {
      throw;
    } catch (...) {
      throw failure(name, detail::panic_description(id, std::current_exception()));
    }
  }
  void cancel(std::uint64_t id) const { throw failure(name, detail::cancel_description(id)); }
};

void run_body_here(BlockingPool& pool, const std::string& name, FunctionRef<void()> body, Failure failure) {
  const TaskHere task{name, body, failure};
  pool.run_here([&](std::uint64_t id) { task.run(id); }, [&](std::uint64_t id) { task.cancel(id); });
}

}  // namespace

// A body whose turn has not come yet waits for it on a pool thread, as a submitted job; the caller waits
// on the future, so the body it refers to outlives the job, and a cancelled job never calls it.
void run_storage_body(SerialQueue& queue, SerialQueue::Place place, std::string name, FunctionRef<void()> body) {
  const TaskHere task{name, body, &detail::storage_task_failure};
  if (queue.run_here_if_due(place, [&](std::uint64_t id) { task.run(id); },
                            [&](std::uint64_t id) { task.cancel(id); }))
    return;
  run_storage_task(queue, std::move(place), std::move(name), [body] { body(); }).get();
}

void run_storage_body(BlockingPool& pool, std::string name, FunctionRef<void()> body) {
  run_body_here(pool, name, body, &detail::storage_task_failure);
}

void run_own_blocking_body(BlockingPool& pool, std::string name, FunctionRef<void()> body) {
  run_body_here(pool, name, body, &detail::own_task_failure);
}

}  // namespace qm::db
