#include "db/execution.h"

#include "core/log.h"

namespace qm::db::detail {

std::string panic_description(std::uint64_t task_id, const std::exception_ptr& fault) {
  std::string what;
  try {
    std::rethrow_exception(fault);
  } catch (const std::exception& e) {
    what = e.what();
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

// The caller waits on the future, so the body it refers to outlives the job: a job that starts runs to
// its end before the future is ready, and a cancelled one never calls the body.
void run_storage_body(SerialQueue& queue, SerialQueue::Place place, std::string name, FunctionRef<void()> body) {
  run_storage_task(queue, std::move(place), std::move(name), [body] { body(); }).get();
}

void run_storage_body(BlockingPool& pool, std::string name, FunctionRef<void()> body) {
  run_storage_task(pool, std::move(name), [body] { body(); }).get();
}

void run_own_blocking_body(BlockingPool& pool, std::string name, FunctionRef<void()> body) {
  run_own_blocking_task(pool, std::move(name), [body] { body(); }).get();
}

}  // namespace qm::db