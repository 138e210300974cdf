// Start-up cost of the database: opening a data directory whose database is already up to date (the
// connection settings, the SQL functions, both migration stages finding nothing to do, the legacy moves
// finding nothing to move, and the local device stamp).
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include "bench_dir.h"
#include "db/database.h"

namespace {

void BM_OpenUpToDateDatabase(benchmark::State& state) {
  const auto dir = qm::bench::bench_dir("open");
  { auto first = qm::db::open_database(dir); }
  for (auto _ : state) {
    auto opened = qm::db::open_database(dir);
    benchmark::DoNotOptimize(opened.connection.handle());
  }
  std::filesystem::remove_all(dir);
}
BENCHMARK(BM_OpenUpToDateDatabase)->Unit(benchmark::kMillisecond);

// The first open of a new data directory: all 53 migrations.
void BM_OpenNewDatabase(benchmark::State& state) {
  const auto dir = qm::bench::bench_dir("new");
  for (auto _ : state) {
    state.PauseTiming();
    std::filesystem::remove_all(dir);
    state.ResumeTiming();
    auto opened = qm::db::open_database(dir);
    benchmark::DoNotOptimize(opened.connection.handle());
  }
  std::filesystem::remove_all(dir);
}
BENCHMARK(BM_OpenNewDatabase)->Unit(benchmark::kMillisecond);

}  // namespace
