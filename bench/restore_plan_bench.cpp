// Restore planning over a library of many rows, against the least any plan must do: the whole plan
// (`stage_backup_restore`) of a backup of QM_BENCH_PLAN_ROWS collection rows (1,000,000 unless set)
// against the library it came from, and, in the same run, the target database digest of the staged
// backup and of the library (one read of every row of both databases). Counters: ratio (baseline time
// over plan time; the goal is at least 0.6), rows_per_second of the plan, peak_rss_bytes of the plan,
// db_hold_seconds: how long the plan holds the `Db` lock (the whole call), and the seconds of each phase
// (events_s, rows_s, files_s, review_s) from the first report of one phase to that of the next.
// row_sql_s: the part of rows_s that the plan's own statements on "event-plan.sqlite" fix, alone: every
// entry of the finished plan written again into a fresh plan database with those statements (the source
// inserts, then the target upserts, streamed from the plan), the entries read back as the comparison
// count reads them, and the commit; row_writes_s is the writes of it.
#include <benchmark/benchmark.h>
#include <sqlite3.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <stdexcept>
#include <string>
#include <vector>

#include "backup/capture_fixtures.h"
#include "bench_clock.h"
#include "bench_dir.h"
#include "bench_setting.h"
#include "db/database.h"
#include "db/side_connection.h"
#include "peak_rss.h"
#include "profile_window.h"
#include "restore/base/plan_side_databases.h"
#include "restore/base/target_digest.h"
#include "restore/1_plan/import_plan.h"
#include "restore/1_plan/row_scan.h"
#include "restore_bench_task.h"
#include "support/opened_backup_fixture.h"

namespace {

namespace fs = std::filesystem;
using qm::bench::Clock;
using qm::bench::kRestoreBenchOwner;
using qm::bench::kRestoreBenchTask;
using qm::bench::seconds_since;

struct PlanBenchLibrary {
  fs::path dir = qm::bench::bench_dir("restore-plan");
  fs::path data = dir / "appdata";
  qm::db::OpenedDatabase opened = qm::db::open_database(data);
  qm::sql::Connection& live = opened.connection;
  fs::path shipped = qm::backup::testing::write_shipped_plugins(data);
  qm::backup::BackupStaging staging{data / "backup-staging-v1"};

  explicit PlanBenchLibrary(std::int64_t rows) {
    live.exec("BEGIN");
    qm::bench::insert_bench_collections(live, static_cast<std::uint64_t>(rows));
    live.exec("COMMIT");
  }
  ~PlanBenchLibrary() {
    live = {};
    fs::remove_all(dir);
  }
};

fs::path find_plan_database(const fs::path& staging_root) {
  for (const auto& entry : fs::recursive_directory_iterator(staging_root))
    if (entry.path().filename() == fs::path(qm::restore::kEventPlanName)) return entry.path();
  throw std::runtime_error("no plan database");
}

struct RowSqlSeconds {
  double writes = 0;
  double all = 0;
};

// The entries of `plan_file` written again into a fresh plan database at `scratch`, counted back, committed.
RowSqlSeconds time_row_sql(const fs::path& plan_file, const fs::path& scratch) {
  qm::sql::Connection plan = qm::sql::Connection::open(plan_file.string(), SQLITE_OPEN_READONLY);
  qm::sql::Connection fresh = qm::restore::open_event_plan_database(scratch);
  qm::restore::create_event_plan_tables(fresh);
  std::vector<std::string> names;  // the compared tables, as the plan loops over them
  {
    qm::sql::Statement tables = plan.prepare("SELECT DISTINCT table_name FROM row_matches ORDER BY table_name");
    while (tables.step()) names.emplace_back(tables.column_text(0));
  }
  const auto t0 = Clock::now();
  fresh.exec("BEGIN");
  const auto write_side = [&](std::string_view insert, std::string_view side) {
    qm::sql::Statement rows = plan.prepare(
        "SELECT table_name,row_key,policy," + std::string(side) + "_digest," + std::string(side) +
        "_full_digest FROM row_matches WHERE " + std::string(side) + "_digest IS NOT NULL ORDER BY entry_id");
    qm::sql::Statement write = fresh.prepare(insert);
    while (rows.step()) {
      write.reset();
      write.bind(1, rows.column_text(0)).bind_blob(2, rows.column_blob(1)).bind(3, rows.column_text(2));
      write.bind(4, rows.column_text(3)).bind(5, rows.column_text(4));
      if (write.run() != 1) throw std::runtime_error("row write changed no row");
    }
  };
  write_side(qm::restore::kInsertSourceRow, "source");
  write_side(qm::restore::kInsertTargetRow, "target");
  RowSqlSeconds out;
  out.writes = seconds_since(t0);
  std::uint64_t entries = 0;
  for (const std::string& name : names) {
    qm::sql::Statement count = fresh.prepare(
        "SELECT source_digest,target_digest,source_full_digest,target_full_digest FROM row_matches WHERE "
        "table_name=?1");
    count.bind(1, name);
    while (count.step()) entries += count.column_type(0) + count.column_type(1);
  }
  benchmark::DoNotOptimize(entries);
  fresh.exec("COMMIT");
  out.all = seconds_since(t0);
  return out;
}

void BM_RestorePlan(benchmark::State& state) {
  const auto rows = static_cast<std::int64_t>(qm::bench::bench_setting("QM_BENCH_PLAN_ROWS", 1'000'000));
  PlanBenchLibrary library(rows);
  const qm::backup::BundledProgramSource shipped{library.shipped, true};
  double plan_seconds = 0, baseline_seconds = 0, peak = 0;
  double phase_seconds[4] = {};
  RowSqlSeconds row_sql;
  for (auto _ : state) {
    state.PauseTiming();
    qm::backup::BackupTasks tasks;
    qm::restore::testing::StagedBackup staged =
        qm::restore::testing::stage_library_backup(library.live, library.data, shipped, library.staging);
    const fs::path staged_database = staged.stage.directory() / "database.sqlite";
    qm::restore::testing::park_opened_backup(tasks, kRestoreBenchOwner, kRestoreBenchTask, std::move(staged));
    {
      // Warm the file cache of both databases alike.
      auto source = qm::db::open_hardened_side_connection(staged_database);
      benchmark::DoNotOptimize(qm::restore::digest_target_database(source, [] {}));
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
    {
      const qm::bench::ProfileWindow profiled;
      benchmark::DoNotOptimize(qm::restore::stage_backup_restore({tasks, kRestoreBenchOwner, kRestoreBenchTask},
                                                                 library.live, library.data, library.shipped,
                                                                 library.staging, sink));
    }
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
      benchmark::DoNotOptimize(qm::restore::digest_target_database(source, [] {}));
    }
    benchmark::DoNotOptimize(qm::restore::digest_target_database(library.live, [] {}));
    baseline_seconds += seconds_since(t1);
    const fs::path scratch = library.dir / "row-writes.sqlite";
    const RowSqlSeconds once = time_row_sql(find_plan_database(library.staging.root()), scratch);
    row_sql.writes += once.writes;
    row_sql.all += once.all;
    fs::remove(scratch);
    qm::backup::cancel_backup_task(tasks, kRestoreBenchOwner, kRestoreBenchTask);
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
  state.counters["row_sql_s"] = row_sql.all / iterations;
  state.counters["row_writes_s"] = row_sql.writes / iterations;
}
BENCHMARK(BM_RestorePlan)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(2);

}  // namespace
