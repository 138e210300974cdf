// Selecting the dispatch-table row of a command name, as the shell does for every IPC call: every name
// of the table in turn, and names that are not in it (a case variant, a trailing blank).
#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include "app/dispatch_table.h"

namespace {

void BM_DispatchFindEveryName(benchmark::State& state) {
  std::vector<std::string> names;
  for (const auto& row : qm::app::command_table()) names.emplace_back(row.name);
  std::size_t i = 0;
  for (auto _ : state) {
    const auto* row = qm::app::find_command(names[i]);
    benchmark::DoNotOptimize(row);
    if (++i == names.size()) i = 0;
  }
}
BENCHMARK(BM_DispatchFindEveryName);

void BM_DispatchFindUnknown(benchmark::State& state) {
  const std::string names[] = {"Get_kv", "get_kv ", "library_load_all", ""};
  std::size_t i = 0;
  for (auto _ : state) {
    const auto* row = qm::app::find_command(names[i]);
    benchmark::DoNotOptimize(row);
    i = (i + 1) % 4;
  }
}
BENCHMARK(BM_DispatchFindUnknown);

}  // namespace
