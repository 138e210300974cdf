// The storage executor: runs one command's body on the blocking pool and hands back its result.
//
// A body returns a value or throws CommandError (an ordinary failure, passed through unchanged). Any
// other exception escaping the body is a fault, and a job the pool cancelled before it started is a
// cancellation; both are "a pool task that did not complete":
//   - run_storage_task logs "{name} storage task failed: {description}" at error level with target
//     quire_mark_desktop_lib::storage::execution and answers "internal" / "{name} storage task failed";
//   - run_own_blocking_task (the commands that hand their work to the pool themselves) logs nothing and
//     answers "internal" / "{name} task failed: {description}".
// The description reads like "task 7 panicked with message \"boom\"" or "task 7 was cancelled".
// Both return a future the caller may wait on; a body runs to its end even when nobody waits.
//
// The commands' storage bodies run through the application's storage queue (core/serial_queue.h): one
// at a time, each in the place its request took when it arrived, so that a client's requests take
// effect in the order it sent them. The overloads that take the pool alone run the body as soon as a
// thread is free; own blocking tasks always do.
//
// The command layer waits for every body it hands over; it uses the waiting runners at the end,
// compiled once, which take the body by reference (it stays in the waiting caller's frame) and run it on
// the waiting thread itself, numbered as a pool task, whenever nothing else would make it wait (a storage
// body waits for its turn on a pool thread as before): the hand-over to a pool thread and back would
// cost two thread wake-ups and buy nothing.
#pragma once

#include <exception>
#include <future>
#include <memory>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

#include "core/blocking_pool.h"
#include "core/command_error.h"
#include "core/function_ref.h"
#include "core/serial_queue.h"

namespace qm::db {

inline constexpr std::string_view kExecutionTarget = "quire_mark_desktop_lib::storage::execution";

namespace detail {

std::string panic_description(std::uint64_t task_id, const std::exception_ptr& fault);
std::string cancel_description(std::uint64_t task_id);
// Builds the reply for a task that did not complete, logging where the style asks for it.
CommandError storage_task_failure(std::string_view name, const std::string& description);
CommandError own_task_failure(std::string_view name, const std::string& description);

// The pool job that runs `body` and settles the future, or reports a fault or a cancellation.
template <class R, class Body, class Failure>
std::pair<BlockingPool::Job, std::future<R>> make_job(std::string name, Body body, Failure failure) {
  auto promise = std::make_shared<std::promise<R>>();
  std::future<R> fut = promise->get_future();
  auto shared_name = std::make_shared<std::string>(std::move(name));
  BlockingPool::Job job;
  job.run = [promise, shared_name, failure, body = std::move(body)](std::uint64_t id) mutable {
    try {
      if constexpr (std::is_void_v<R>) {
        body();
        promise->set_value();
      } else {
        promise->set_value(body());
      }
    } catch (const CommandError&) {
      promise->set_exception(std::current_exception());
    } catch (...) {
      promise->set_exception(
          std::make_exception_ptr(failure(*shared_name, panic_description(id, std::current_exception()))));
    }
  };
  job.cancelled = [promise, shared_name, failure](std::uint64_t id) {
    promise->set_exception(std::make_exception_ptr(failure(*shared_name, cancel_description(id))));
  };
  return {std::move(job), std::move(fut)};
}

template <class R, class Body, class Failure>
std::future<R> spawn(BlockingPool& pool, std::string name, Body body, Failure failure) {
  auto [job, fut] = make_job<R>(std::move(name), std::move(body), failure);
  pool.submit(std::move(job));
  return std::move(fut);
}

}  // namespace detail

template <class Body, class R = std::invoke_result_t<Body&>>
std::future<R> run_storage_task(BlockingPool& pool, std::string name, Body body) {
  return detail::spawn<R>(pool, std::move(name), std::move(body), &detail::storage_task_failure);
}

// A storage task in its place in the storage queue (an empty place takes the next one now).
template <class Body, class R = std::invoke_result_t<Body&>>
std::future<R> run_storage_task(SerialQueue& queue, SerialQueue::Place place, std::string name, Body body) {
  auto [job, fut] = detail::make_job<R>(std::move(name), std::move(body), &detail::storage_task_failure);
  queue.submit(std::move(place), std::move(job));
  return std::move(fut);
}

template <class Body, class R = std::invoke_result_t<Body&>>
std::future<R> run_own_blocking_task(BlockingPool& pool, std::string name, Body body) {
  return detail::spawn<R>(pool, std::move(name), std::move(body), &detail::own_task_failure);
}

// Runs `body` as a storage task in its place in the storage queue and waits for it: returns once the
// body has returned, or throws what the future of run_storage_task would (the body's CommandError, or
// the failure of a task that did not complete). The body runs at most once, before this returns: on this
// thread when its turn has come already, else on a pool thread when it comes.
void run_storage_body(SerialQueue& queue, SerialQueue::Place place, std::string name, FunctionRef<void()> body);
// The same without a place in the queue: the body starts at once on this thread, beside the queued ones
// (the storage bodies that never take `Db`, so that they never wait behind one that does).
void run_storage_body(BlockingPool& pool, std::string name, FunctionRef<void()> body);
// The same for an own blocking task on the pool, with its failure style.
void run_own_blocking_body(BlockingPool& pool, std::string name, FunctionRef<void()> body);

}  // namespace qm::db