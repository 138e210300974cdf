// The sync bookkeeping on a log of 1,000,000 events of which 1 % wait in the outbox:
//   BM_SyncOutboxPageAgainstRawSelect: list_outbox_events of a 500-event page (rows read into EventRow
//     records) against stepping the same SELECT and reading its text columns, in one run. Counters: page_ms,
//     raw_ms, page_vs_raw (goal ≤ 1.5) and uses_partial_index (1 when the query plan names the outbox's
//     partial index, so the page reads the 10,000 outbox rows and not the million).
//   BM_SyncAdoptAccount: adopt_sync_account of another account on that log; the call is the whole hold
//     of the `Db` lock by the command body. Counters: adopt_ms (goal < 5,000).
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <string>

#include "bench_clock.h"
#include "db/database.h"
#include "raw_statement.h"
#include "db/query.h"
#include "sync/event_push_states.h"
#include "sync/sync_profile.h"

namespace {

using qm::bench::seconds_since;
using qm::bench::Clock;

constexpr std::string_view kRawOutboxSql =
    "SELECT e.* FROM event_sync_state s JOIN domain_events e ON e.id = s.event_id "
    "WHERE s.push_state IN ('pending','failed') "
    "ORDER BY e.hlc_wall_ms, e.hlc_counter, e.hlc_device LIMIT ?1";

// One database for both benchmarks, built once: a million events, every hundredth one pending, the rest
// synced.
struct BigLog {
  std::filesystem::path dir;
  qm::db::OpenedDatabase opened;

  BigLog()
      : dir(std::filesystem::temp_directory_path() / ("qm-bench-sync-" + std::to_string(::getpid()))),
        opened((std::filesystem::remove_all(dir), qm::db::open_database(dir))) {
    auto& conn = opened.connection;
    conn.exec("BEGIN");
    conn.exec(
        "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i+1 FROM n WHERE i<1000000) "
        "INSERT INTO domain_events (id, type, hlc_wall_ms, hlc_counter, hlc_device, aggregate_type, aggregate_id, "
        "payload_json, created_at) "
        "SELECT 'e'||i, 'book.opened', 1700000000000 + i, 0, 'dev', 'book', 'b'||(i%1000), "
        "'{\"bookId\":\"b'||(i%1000)||'\"}', '2024-01-01T00:00:00.000Z' FROM n");
    conn.exec(
        "INSERT OR REPLACE INTO event_sync_state (event_id, push_state, remote_id, pushed_at, updated_at) "
        "SELECT id, CASE WHEN hlc_wall_ms % 100 = 0 THEN 'pending' ELSE 'synced' END, "
        "CASE WHEN hlc_wall_ms % 100 = 0 THEN NULL ELSE hlc_wall_ms - 1700000000000 END, "
        "'2024-01-01T00:00:00.000Z', '2024-01-01T00:00:00.000Z' FROM domain_events");
    conn.exec("COMMIT");
    conn.exec("ANALYZE");
  }
  ~BigLog() { std::filesystem::remove_all(dir); }
};

BigLog& big_log() {
  static BigLog log;
  return log;
}

void BM_SyncOutboxPageAgainstRawSelect(benchmark::State& state) {
  auto& conn = big_log().opened.connection;
  bool partial_index = false;
  {
    qm::sql::Statement plan = conn.prepare("EXPLAIN QUERY PLAN " + std::string(kRawOutboxSql));
    plan.bind(1, std::int64_t{500});
    while (plan.step())
      partial_index |= std::string(plan.column_text(3)).find("ix_event_sync_state_push") != std::string::npos;
  }
  qm::sql::Statement raw = conn.prepare(kRawOutboxSql);
  double page_seconds = 0;
  double raw_seconds = 0;
  for (auto _ : state) {
    const auto t0 = Clock::now();
    auto page = qm::sync::list_outbox_events(conn, 500);
    const double page_time = seconds_since(t0);
    benchmark::DoNotOptimize(page);

    const auto t1 = Clock::now();
    raw.bind(1, std::int64_t{500});
    benchmark::DoNotOptimize(qm::bench::step_raw(raw));
    raw_seconds += seconds_since(t1);
    page_seconds += page_time;
    state.SetIterationTime(page_time);
  }
  const double n = static_cast<double>(state.iterations());
  state.counters["page_ms"] = page_seconds / n * 1e3;
  state.counters["raw_ms"] = raw_seconds / n * 1e3;
  state.counters["page_vs_raw"] = page_seconds / raw_seconds;
  state.counters["uses_partial_index"] = partial_index ? 1 : 0;
}
BENCHMARK(BM_SyncOutboxPageAgainstRawSelect)->UseManualTime()->Unit(benchmark::kMillisecond);

void BM_SyncAdoptAccount(benchmark::State& state) {
  auto& conn = big_log().opened.connection;
  int account = 0;
  double adopt_seconds = 0;
  for (auto _ : state) {
    const auto t0 = Clock::now();
    benchmark::DoNotOptimize(qm::sync::adopt_sync_account(conn, "account-" + std::to_string(++account)));
    const double t = seconds_since(t0);
    adopt_seconds += t;
    state.SetIterationTime(t);
  }
  state.counters["adopt_ms"] = adopt_seconds / static_cast<double>(state.iterations()) * 1e3;
}
BENCHMARK(BM_SyncAdoptAccount)->Iterations(3)->UseManualTime()->Unit(benchmark::kMillisecond);

}  // namespace
