// Restore planning over a library of many rows, against the least any plan must do: the whole plan
// (`stage_backup_restore`) of a backup of QM_BENCH_PLAN_ROWS collection rows (1,000,000 unless set)
// against the library it came from, and, in the same run, the target database digest of the staged
// backup and of the library (one read of every row of both databases). Counters: ratio (baseline time
// over plan time; the goal is at least 0.6), rows_per_second of the plan, peak_rss_bytes of the plan,
// db_hold_seconds: how long the plan holds the `Db` lock (the whole call), and the seconds of each phase
// (events_s, rows_s, files_s, review_s) from the first report of one phase to that of the next.
#include <benchmark/benchmark.h>
#include <sqlite3.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <string>

#include "backup/capture_fixtures.h"
#include "backup/target_digest.h"
#include "bench_clock.h"
#include "bench_dir.h"
#include "db/database.h"
#include "db/side_connection.h"
#include "peak_rss.h"
#include "restore/restore_planning.h"
#include "support/opened_backup_fixture.h"

namespace {

namespace fs = std::filesystem;
using qm::bench::Clock;
using qm::bench::seconds_since;

constexpr std::string_view kOwner = "main";
constexpr std::string_view kTask = "0f8fad5b-d9cb-469f-a165-70867728950e";

std::int64_t restore_plan_rows() {
  const char* env = std::getenv("QM_BENCH_PLAN_ROWS");
  return env ? std::stoll(env) : 1'000'000;
}

struct PlanBenchLibrary {
  fs::path dir = qm::bench::bench_dir("restore-plan");
  fs::path data = dir / "appdata";
  qm::db::OpenedDatabase opened = qm::db::open_database(data);
  qm::sql::Connection& live = opened.connection;
  fs::path shipped = qm::backup::testing::write_shipped_plugins(data);
  qm::backup::BackupStaging staging{data / "backup-staging-v1"};

  explicit PlanBenchLibrary(std::int64_t rows) {
    live.exec("BEGIN");
    live.exec("WITH RECURSIVE s(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM s WHERE i < " + std::to_string(rows) +
              ") INSERT INTO collections(id,name,created_at) SELECT printf('c%09d', i), hex(randomblob(24)), "
              "'2024-01-01T00:00:00.000Z' FROM s");
    live.exec("COMMIT");
  }
  ~PlanBenchLibrary() {
    live = {};
    fs::remove_all(dir);
  }
};

void BM_RestorePlan(benchmark::State& state) {
  const std::int64_t rows = restore_plan_rows();
  PlanBenchLibrary library(rows);
  const qm::backup::BundledProgramSource shipped{library.shipped, true};
  double plan_seconds = 0, baseline_seconds = 0, peak = 0;
  double phase_seconds[4] = {};
  for (auto _ : state) {
    state.PauseTiming();
    qm::backup::BackupTasks tasks;
    qm::restore::testing::StagedBackup staged =
        qm::restore::testing::stage_library_backup(library.live, library.data, shipped, library.staging);
    const fs::path staged_database = staged.stage.directory() / "database.sqlite";
    qm::restore::testing::park_opened_backup(tasks, kOwner, kTask, std::move(staged));
    {
      // Warm the file cache of both databases alike.
      auto source = qm::db::open_hardened_side_connection(staged_database);
      benchmark::DoNotOptimize(qm::backup::digest_target_database(source, [] {}));
    }
    state.ResumeTiming();
    qm::bench::reset_peak_rss();
    const auto t0 = Clock::now();
    // When each phase began, to show where the plan spends its time.
    std::map<std::string, double> phase_start;
    const qm::backup::ProgressSink sink = [&](const std::string& phase) {
      phase_start.try_emplace(phase, seconds_since(t0));
      return true;
    };
    benchmark::DoNotOptimize(qm::restore::stage_backup_restore(tasks, kOwner, kTask, library.live, library.data,
                                                               library.shipped, library.staging, sink));
    const double s = seconds_since(t0);
    phase_start.try_emplace("end", s);
    const char* phases[] = {"\"comparingEvents\"", "\"comparingRows\"", "\"comparingFiles\"", "\"preparingReview\"", "end"};
    for (int i = 0; i + 1 < 5; ++i)
      phase_seconds[i] += phase_start[phases[i + 1]] - phase_start[phases[i]];
    peak = std::max(peak, qm::bench::peak_rss_bytes());
    plan_seconds += s;
    state.SetIterationTime(s);
    const auto t1 = Clock::now();
    {
      auto source = qm::db::open_hardened_side_connection(staged_database);
      benchmark::DoNotOptimize(qm::backup::digest_target_database(source, [] {}));
    }
    benchmark::DoNotOptimize(qm::backup::digest_target_database(library.live, [] {}));
    baseline_seconds += seconds_since(t1);
    qm::backup::cancel_backup_task(tasks, kOwner, kTask);
  }
  const double iterations = static_cast<double>(state.iterations());
  state.counters["ratio"] = baseline_seconds / plan_seconds;
  state.counters["rows_per_second"] = static_cast<double>(rows) * iterations / plan_seconds;
  state.counters["db_hold_seconds"] = plan_seconds / iterations;
  state.counters["peak_rss_bytes"] = peak;
  state.counters["events_s"] = phase_seconds[0] / iterations;
  state.counters["rows_s"] = phase_seconds[1] / iterations;
  state.counters["files_s"] = phase_seconds[2] / iterations;
  state.counters["review_s"] = phase_seconds[3] / iterations;
}
BENCHMARK(BM_RestorePlan)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(2);

}  // namespace
