// Reading time on its two hot roads, each beside its baseline in the same run:
// - reading_session_accrue (the UPSERT of the bucket and its read-back) against the same UPSERT statement
//   prepared once and run raw on a second database; "accrue_vs_raw" is the accrue's time over the raw
//   statement's time for the same reports;
// - closing N pending buckets before a backup (catalogue, clock checks, payloads, flush, clean-up, in one
//   immediate transaction) against append_and_apply_events of the same N events in one transaction on a
//   second database; "close_vs_append" is the close's time over the append's. The second argument 0 drops
//   the change-feed trigger on `domain_events` from both databases, which shows the close's own cost apart
//   from the trigger's (both roads pay the trigger alike, once per event).
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include "bench_clock.h"
#include "bench_dir.h"
#include "core/transaction.h"
#include "db/database.h"
#include "db/local_device.h"
#include "events/event_log.h"
#include "reading/pending_reading_sessions.h"
#include "reading/reading_backup_closure.h"

namespace {

using qm::bench::seconds_since;
using qm::bench::Clock;
using qm::events::EventRow;

using qm::bench::bench_dir;

void BM_AccrueAgainstRawUpsert(benchmark::State& state) {
  const auto base = bench_dir("accrue");
  auto accrued = qm::db::open_database(base / "accrue");
  auto raw = qm::db::open_database(base / "raw");
  qm::sql::Statement upsert = raw.connection.prepare(
      "INSERT INTO reading_sessions_pending (book_id, local_day, local_hour, ms, started_at, last_at) "
      "VALUES (?1, ?2, ?3, ?4, ?5, ?5) "
      "ON CONFLICT(book_id, local_day, local_hour) DO UPDATE SET ms = ms + excluded.ms, "
      "last_at = MAX(last_at, excluded.last_at)");
  const std::int64_t batch = state.range(0);
  std::int64_t at = 1'700'000'000'000;
  double accrue_seconds = 0;
  double raw_seconds = 0;
  std::int64_t reports = 0;
  for (auto _ : state) {
    const std::int64_t first = at;
    auto t0 = Clock::now();
    for (std::int64_t i = 0; i < batch; ++i)
      benchmark::DoNotOptimize(
          qm::reading::reading_session_accrue(accrued.connection, "book-1", "2024-03-01", (first + i) % 24, 1000, first + i));
    const double accrue = seconds_since(t0);
    t0 = Clock::now();
    for (std::int64_t i = 0; i < batch; ++i) {
      upsert.bind(1, "book-1").bind(2, "2024-03-01").bind(3, (first + i) % 24).bind(4, std::int64_t{1000}).bind(5, first + i);
      upsert.run();
      upsert.reset();
    }
    raw_seconds += seconds_since(t0);
    accrue_seconds += accrue;
    at += batch;
    reports += batch;
    state.SetIterationTime(accrue);
  }
  state.counters["accrues_per_s"] = benchmark::Counter(static_cast<double>(reports) / accrue_seconds);
  state.counters["raw_per_s"] = benchmark::Counter(static_cast<double>(reports) / raw_seconds);
  state.counters["accrue_vs_raw"] = benchmark::Counter(accrue_seconds / raw_seconds);
  std::filesystem::remove_all(base);
}
BENCHMARK(BM_AccrueAgainstRawUpsert)->ArgName("batch")->Arg(1000)->UseManualTime()->Unit(benchmark::kMicrosecond);

// N buckets of distinct books, each with time and a position, and one closure for each.
std::vector<EventRow> fill_buckets(qm::sql::Connection& conn, std::int64_t n) {
  conn.exec("BEGIN");
  conn.exec(
      "WITH RECURSIVE k(i) AS (SELECT 0 UNION ALL SELECT i + 1 FROM k WHERE i + 1 < " + std::to_string(n) +
      ") INSERT INTO reading_sessions_pending SELECT 'book-' || i, '2024-03-01', i % 24, 60000, 1000, 2000, "
      "'{\"progressPercent\":' || (i % 100) || '}', 1500 FROM k");
  conn.exec("COMMIT");
  const std::string device = qm::db::ensure_local_device(conn);
  std::vector<EventRow> closures;
  closures.reserve(static_cast<std::size_t>(n));
  for (std::int64_t i = 0; i < n; ++i) {
    EventRow e;
    e.id = "close-" + std::to_string(i);
    e.type = "book.sessionRecorded";
    e.hlc = {1'700'000'000'000 + i, 0, device};
    e.aggregate_type = "book";
    e.aggregate_id = "book-" + std::to_string(i);
    e.origin = "system";
    e.payload = {{"bookId", *e.aggregate_id}, {"localDay", "2024-03-01"}, {"localHour", i % 24}};
    closures.push_back(std::move(e));
  }
  return closures;
}

void BM_CloseAgainstAppendAndApply(benchmark::State& state) {
  const std::int64_t n = state.range(0);
  double close_seconds = 0;
  double append_seconds = 0;
  for (auto _ : state) {
    state.PauseTiming();
    const auto base = bench_dir("close");
    auto closing = qm::db::open_database(base / "close");
    auto appending = qm::db::open_database(base / "append");
    if (state.range(1) == 0) {
      closing.connection.exec("DROP TRIGGER capability_change_event_insert");
      appending.connection.exec("DROP TRIGGER capability_change_event_insert");
    }
    std::vector<EventRow> closures = fill_buckets(closing.connection, n);
    state.ResumeTiming();

    auto t0 = Clock::now();
    const std::vector<EventRow> committed =
        qm::reading::close_pending_reading_sessions_for_backup(closing.connection, std::move(closures));
    const double close = seconds_since(t0);
    t0 = Clock::now();
    benchmark::DoNotOptimize(qm::sql::in_deferred_transaction(
        appending.connection, [&] { return qm::events::append_and_apply_events(appending.connection, committed); }));
    append_seconds += seconds_since(t0);
    close_seconds += close;
    state.SetIterationTime(close);
    if (committed.size() != static_cast<std::size_t>(n)) state.SkipWithError("not every bucket was closed");
  }
  bench_dir("close");  // removes what the last round left
  state.counters["close_vs_append"] = benchmark::Counter(close_seconds / append_seconds);
  state.counters["buckets_per_s"] =
      benchmark::Counter(static_cast<double>(n) * static_cast<double>(state.iterations()) / close_seconds);
}
BENCHMARK(BM_CloseAgainstAppendAndApply)
    ->ArgNames({"buckets", "feed_trigger"})
    ->Args({100'000, 1})
    ->Args({100'000, 0})
    ->Iterations(1)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);

}  // namespace
