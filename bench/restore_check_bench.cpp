// The structural check of a restore's row choices over 100,000 chosen rows (QM_BENCH_CHECK_ROWS to change
// it), against, in the same run, the least the same overlay could cost: an online backup of
// "target.sqlite" into a fresh file and the same rows read from the staged backup and inserted into the
// copy with one prepared statement each way, in one transaction. Counters: ratio (baseline time over
// check time; the goal is at least 0.5) and rows_per_second of the check. Then the memory the check takes
// into a library that already holds the rows (BM_RowStructureCheckIntoAPopulatedLibrary, below).
#include <benchmark/benchmark.h>
#include <sqlite3.h>

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

#include "bench_clock.h"
#include "bench_setting.h"
#include "peak_rss.h"
#include "backup/backup_tasks.h"
#include "core/sqlite.h"
#include "restore/3_check/row_check.h"
#include "support/row_check_fixture.h"

namespace {

using qm::bench::Clock;
using qm::bench::seconds_since;

std::int64_t chosen_rows() {
  return static_cast<std::int64_t>(std::max<std::uint64_t>(1, qm::bench::bench_setting("QM_BENCH_CHECK_ROWS", 100'000)));
}

// The copy and the rows laid over it by one prepared statement (`verb`: INSERT, or REPLACE into a copy
// that holds them) in one transaction journaled as `journal_mode` says, with nothing checked and no
// issue recorded.
void plain_overlay(const std::filesystem::path& target, const std::filesystem::path& source,
                   const std::filesystem::path& copy_path, std::string_view verb = "INSERT",
                   std::string_view journal_mode = "DELETE") {
  std::filesystem::remove(copy_path);
  qm::sql::Connection from = qm::sql::Connection::open(target.string(), SQLITE_OPEN_READONLY);
  qm::sql::Connection copy = qm::sql::Connection::open(copy_path.string(), SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE);
  {
    qm::sql::OnlineBackup backup(copy, "main", from, "main");
    while (backup.step(256) == SQLITE_OK) {
    }
  }
  copy.exec("PRAGMA journal_mode=" + std::string(journal_mode) + "; PRAGMA foreign_keys=OFF;");
  qm::sql::Connection rows = qm::sql::Connection::open(source.string(), SQLITE_OPEN_READONLY);
  qm::sql::Statement read = rows.prepare("SELECT * FROM books");
  copy.exec("BEGIN");
  qm::sql::Statement insert = copy.prepare(std::string(verb) + " INTO books (id,title,format) VALUES (?1,?2,?3)");
  while (read.step()) {
    insert.reset();
    for (int c = 0; c < 3; ++c) insert.bind(c + 1, read.column_value(c));
    insert.run();
  }
  copy.exec("COMMIT");
}

void BM_RowStructureCheck(benchmark::State& state) {
  const std::int64_t rows = chosen_rows();
  qm::backup::BackupTasks tasks;
  qm::restore::testing::RowCheckFixture fixture(tasks);
  fixture.library_sql("INSERT INTO books VALUES ('library-only','Kept','epub');");
  fixture.source_sql("WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i+1 FROM n WHERE i<" + std::to_string(rows) +
                     ") INSERT INTO books SELECT printf('b%08d',i), 'Title ' || i, 'epub' FROM n;");
  fixture.plan();
  const std::filesystem::path target = fixture.plan_stage() / "target.sqlite";
  const std::filesystem::path copy = fixture.staging_root().parent_path() / "baseline-copy.sqlite";
  double check_seconds = 0, baseline_seconds = 0;
  for (auto _ : state) {
    // A new revision for every round, so that each check builds its candidate again.
    const std::string revision = fixture.choose_all("source");
    const auto t0 = Clock::now();
    const qm::restore::RowCheckResult result =
        qm::restore::check_row_structure(
            {tasks, qm::restore::testing::kRowCheckWindow, qm::restore::testing::kRowCheckTaskId}, revision);
    const double s = seconds_since(t0);
    benchmark::DoNotOptimize(result);
    if (result.selected_source_rows != static_cast<std::uint64_t>(rows)) state.SkipWithError("not every row was laid over");
    const auto t1 = Clock::now();
    plain_overlay(target, fixture.staged_source(), copy);
    baseline_seconds += seconds_since(t1);
    check_seconds += s;
    state.SetIterationTime(s);
  }
  std::filesystem::remove(copy);
  state.counters["ratio"] = baseline_seconds / check_seconds;
  state.counters["rows_per_second"] = static_cast<double>(rows) * static_cast<double>(state.iterations()) / check_seconds;
}
BENCHMARK(BM_RowStructureCheck)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(3);

// The plain overlay of every source row over the copy of a target that holds them, journaled as
// `journal_mode` says; how far the resident set grew meanwhile.
double replacing_overlay_growth(const std::filesystem::path& target, const std::filesystem::path& source,
                                const std::filesystem::path& copy_path, std::string_view journal_mode) {
  const double rss_before = qm::bench::current_rss_bytes();
  qm::bench::reset_peak_rss();
  plain_overlay(target, source, copy_path, "REPLACE", journal_mode);
  std::filesystem::remove(copy_path);
  return qm::bench::peak_rss_bytes() - rss_before;
}

// The same check into a library that already holds every one of the rows under other titles, so that
// the overlay rewrites pages the candidate copied from the target instead of adding new ones: how far
// the resident set grows over the check (peak_rss_growth_MiB), beside the size of the target's books
// table (books_MiB) and, in the same run, the growth of the plainest overlay of the same rows with its
// rollback journal in memory and in a file (memory_journal_growth_MiB, file_journal_growth_MiB): a
// journal in memory holds the earlier image of every page the transaction rewrites.
void BM_RowStructureCheckIntoAPopulatedLibrary(benchmark::State& state) {
  const std::int64_t rows = chosen_rows();
  qm::backup::BackupTasks tasks;
  qm::restore::testing::RowCheckFixture fixture(tasks);
  const std::string numbers =
      "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i+1 FROM n WHERE i<" + std::to_string(rows) + ") ";
  fixture.library_sql(numbers + "INSERT INTO books SELECT printf('b%08d',i), 'Kept title ' || i, 'epub' FROM n;");
  fixture.source_sql(numbers + "INSERT INTO books SELECT printf('b%08d',i), 'Title ' || i, 'epub' FROM n;");
  fixture.plan();
  const std::filesystem::path target = fixture.plan_stage() / "target.sqlite";
  const std::filesystem::path copy = fixture.staging_root().parent_path() / "baseline-copy.sqlite";
  double growth = 0, memory_journal = 0, file_journal = 0, check_seconds = 0;
  for (auto _ : state) {
    const std::string revision = fixture.choose_all("source");
    const double rss_before = qm::bench::current_rss_bytes();
    qm::bench::reset_peak_rss();
    const auto t0 = Clock::now();
    const qm::restore::RowCheckResult result = qm::restore::check_row_structure(
        {tasks, qm::restore::testing::kRowCheckWindow, qm::restore::testing::kRowCheckTaskId}, revision);
    const double s = seconds_since(t0);
    growth = std::max(growth, qm::bench::peak_rss_bytes() - rss_before);
    benchmark::DoNotOptimize(result);
    if (result.selected_source_rows != static_cast<std::uint64_t>(rows)) state.SkipWithError("not every row was laid over");
    check_seconds += s;
    state.SetIterationTime(s);
    const std::filesystem::path& source = fixture.staged_source();
    memory_journal = std::max(memory_journal, replacing_overlay_growth(target, source, copy, "MEMORY"));
    file_journal = std::max(file_journal, replacing_overlay_growth(target, source, copy, "DELETE"));
  }
  qm::sql::Connection snapshot = qm::sql::Connection::open(target.string(), SQLITE_OPEN_READONLY);
  qm::sql::Statement size =
      snapshot.prepare("SELECT sum(pgsize) FROM dbstat WHERE name IN ('books','sqlite_autoindex_books_1')");
  state.counters["books_MiB"] = size.step() ? static_cast<double>(size.column_int64(0)) / (1 << 20) : 0;
  state.counters["peak_rss_growth_MiB"] = growth / (1 << 20);
  state.counters["memory_journal_growth_MiB"] = memory_journal / (1 << 20);
  state.counters["file_journal_growth_MiB"] = file_journal / (1 << 20);
  state.counters["rows_per_second"] = static_cast<double>(rows) * static_cast<double>(state.iterations()) / check_seconds;
}
BENCHMARK(BM_RowStructureCheckIntoAPopulatedLibrary)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(3);

}  // namespace
