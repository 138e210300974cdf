// A "rows" page of the restore review over a large plan, against its plainest equivalent in the same run:
// the page of 100 rows as "backup_import_review" answers it (the task checked out and parked, the rows
// read and classified, the revision read, the page written as JSON text), against reading the same 101
// rows of the side database with one prepared "SELECT … WHERE entry_id > ? LIMIT 101" and taking every
// column as text. Both start at the same cursors, spread over the whole plan.
//
// The plan holds QM_REVIEW_BENCH_ROWS rows (1,000,000 unless set). "ratio" is the baseline's time over
// the page's (1 means as fast as the baseline; the goal is a page in at most 3 times the baseline's time,
// a ratio of at least 0.33).
#include <benchmark/benchmark.h>
#include <sqlite3.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "backup/backup_staging.h"
#include "backup/backup_tasks.h"
#include "bench_clock.h"
#include "bench_dir.h"
#include "bench_setting.h"
#include "books_plan.h"
#include "json/encode.h"
#include "restore/2_review/review_pages.h"

namespace {

using qm::bench::seconds_since;

constexpr std::string_view kReviewBenchTask = "9b2e4c6a-1d3f-4a5b-8c7d-0e1f2a3b4c5d";
constexpr int kPagesPerRound = 1000;

void BM_ReviewRowsPage(benchmark::State& state) {
  const auto dir = qm::bench::bench_dir("restore-review");
  std::filesystem::create_directories(dir);
  const qm::backup::BackupStaging staging(dir / "staging");
  const auto rows = static_cast<std::int64_t>(
      std::max<std::uint64_t>(qm::bench::bench_setting("QM_REVIEW_BENCH_ROWS", 1'000'000), 1000));

  qm::backup::BackupTasks tasks;
  // Every sort of entry: differing, equal with and without a generated difference, on one side only.
  const auto plan_path = qm::bench::park_books_plan(
      staging, tasks, kReviewBenchTask,
      fmt::format("BEGIN;"
                  "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < {0})"
                  "INSERT INTO row_matches SELECT i, 'books', CAST(i AS BLOB), 'domain-state', d,"
                  " CASE i % 4 WHEN 0 THEN d WHEN 1 THEN lower(hex(randomblob(32))) WHEN 2 THEN NULL ELSE d END,"
                  " d, CASE i % 8 WHEN 0 THEN d ELSE NULL END, CASE i % 5 WHEN 0 THEN 'source' END"
                  " FROM (SELECT i, lower(hex(randomblob(32))) AS d FROM n);"
                  "COMMIT;",
                  rows));
  auto baseline_conn = qm::sql::Connection::open(plan_path.string(), SQLITE_OPEN_READONLY);
  auto baseline_select = baseline_conn.prepare(
      "SELECT entry_id,policy,source_digest,target_digest,source_full_digest,target_full_digest,choice FROM "
      "row_matches WHERE table_name=?1 AND entry_id > ?2 ORDER BY entry_id LIMIT 101");

  std::vector<std::int64_t> cursors;
  for (int i = 0; i < kPagesPerRound; ++i) cursors.push_back((rows - 200) * i / kPagesPerRound);

  double page_seconds = 0;
  double baseline_seconds = 0;
  std::size_t bytes = 0;
  for (auto _ : state) {
    const auto start = qm::bench::Clock::now();
    for (std::int64_t after : cursors) {
      const std::string text = qm::json::encode_json_text(qm::restore::run_backup_review(
          {tasks, "main", kReviewBenchTask}, qm::restore::ReviewQuery{qm::restore::ReviewRowsQuery{"books", after, 100}}));
      bytes += text.size();
    }
    page_seconds += seconds_since(start);

    const auto base_start = qm::bench::Clock::now();
    for (std::int64_t after : cursors) {
      baseline_select.bind(1, "books");
      baseline_select.bind(2, after);
      while (baseline_select.step()) {
        for (int c = 0; c < 7; ++c) bytes += baseline_select.column_text(c).size();
      }
      baseline_select.reset();
    }
    baseline_seconds += seconds_since(base_start);
  }
  benchmark::DoNotOptimize(bytes);
  const double pages = static_cast<double>(state.iterations()) * kPagesPerRound;
  state.counters["rows"] = static_cast<double>(rows);
  state.counters["page_us"] = page_seconds / pages * 1e6;
  state.counters["baseline_us"] = baseline_seconds / pages * 1e6;
  state.counters["ratio"] = baseline_seconds / page_seconds;
  qm::backup::cancel_backup_task(tasks, "main", kReviewBenchTask);
  std::filesystem::remove_all(dir);
}
BENCHMARK(BM_ReviewRowsPage)->Unit(benchmark::kMillisecond)->Iterations(3);

}  // namespace
