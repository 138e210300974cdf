// Command-authority look-ups as the shell makes one before every command a page invokes: an allowed
// plugin command, a refused one and one of the program's own commands. Each reports the heap
// allocations it made per look-up in the counter "allocs"; a look-up must make none.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <cstdlib>
#include <new>

#include "context/command_authority.h"

// Counts the allocations of the calling thread. Replacing the global operator new is program-wide by
// nature; it adds one thread-local increment per allocation to the other benchmarks and otherwise
// behaves as the library's own (operator delete, new[] and the nothrow forms all end in these).
namespace {
thread_local std::uint64_t t_allocations = 0;
}  // namespace

void* operator new(std::size_t size) {
  ++t_allocations;
  for (;;) {
    if (void* p = std::malloc(size == 0 ? 1 : size)) return p;
    std::new_handler handler = std::get_new_handler();
    if (handler == nullptr) throw std::bad_alloc();
    handler();
  }
}

namespace {

using qm::context::Caller;
using qm::context::check_invocation;
using qm::context::main_window_authority;

void run_lookup(benchmark::State& state, std::string_view key, std::string_view window, bool expect_allowed) {
  const auto& authority = main_window_authority();
  const Caller caller{window, window, nullptr};
  const std::uint64_t before = t_allocations;
  for (auto _ : state) {
    auto decision = check_invocation(authority, key, caller);
    benchmark::DoNotOptimize(decision);
    if (decision.allowed != expect_allowed) {
      state.SkipWithError("unexpected decision");
      break;
    }
  }
  const std::uint64_t allocations = t_allocations - before;
  state.counters["allocs"] =
      benchmark::Counter(static_cast<double>(allocations), benchmark::Counter::kAvgIterations);
  if (allocations != 0) state.SkipWithError("the look-up allocated");
}

void BM_AuthorityLookupAllowed(benchmark::State& state) {
  run_lookup(state, "plugin:window|is_maximized", "main", true);
}
BENCHMARK(BM_AuthorityLookupAllowed);

void BM_AuthorityLookupRefused(benchmark::State& state) {
  run_lookup(state, "plugin:window|set_title", "main", false);
}
BENCHMARK(BM_AuthorityLookupRefused);

void BM_AuthorityLookupRefusedLabel(benchmark::State& state) {
  run_lookup(state, "plugin:http|fetch", "main2", false);
}
BENCHMARK(BM_AuthorityLookupRefusedLabel);

void BM_AuthorityLookupAppCommand(benchmark::State& state) {
  run_lookup(state, "library_list_books", "main", true);
}
BENCHMARK(BM_AuthorityLookupAppCommand);

}  // namespace
