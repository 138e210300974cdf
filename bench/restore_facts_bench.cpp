// The restore's two passes over the event log, each against its plainest equivalent in the same run:
//   - recording the restore facts of 100,000 memories rows (the delete pass, the JSON lines, the chunk
//     events, and the projector's apply that writes the rows back), against copying the same rows from
//     the candidate with one prepared INSERT in one transaction;
//   - matching QM_BENCH_MATCHING_EVENTS backup events (100,000 unless set) against the same events in the
//     live log (envelope digests, the two lookups, the plan rows), against one indexed lookup by id per
//     event; matching_rss_growth_mb is how far the resident set grew over a matching (the plan's widened
//     page cache among it).
// "ratio" is the baseline's time over the measured one (1 means as fast as the baseline); the two run
// alternately inside each benchmark, and every write is rolled back or cleared before the next round.
#include <benchmark/benchmark.h>
#include <sqlite3.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <string>

#include <fmt/format.h>

#include "bench_clock.h"
#include "bench_dir.h"
#include "bench_setting.h"
#include "db/database.h"
#include "db/temporary_setting.h"
#include "peak_rss.h"
#include "restore/facts/fact_writer.h"
#include "restore/1_plan/event_matching.h"

namespace {

using qm::bench::seconds_since;

constexpr int kRestoreBenchRows = 100'000;

const auto unchecked_restore_step = [] {};

void BM_RestoreFactsApply(benchmark::State& state) {
  const auto dir = qm::bench::bench_dir("restore-facts");
  qm::db::OpenedDatabase target = qm::db::open_database(dir / "target");
  qm::db::OpenedDatabase candidate = qm::db::open_database(dir / "candidate");
  candidate.connection.exec(fmt::format(
      "BEGIN;"
      "WITH RECURSIVE n(i) AS (SELECT 0 UNION ALL SELECT i + 1 FROM n WHERE i + 1 < {})"
      "INSERT INTO memories (id, scope, kind, content, importance, evidence_count, pinned, status, created_at,"
      " updated_at)"
      " SELECT 'memory-' || i, 'book:' || (i % 500), 'fact', 'the reader keeps notes on chapter ' || i,"
      " (i % 100) / 100.0, i % 7, i % 2, 'active', '2026-01-01T00:00:00.000Z', '2026-01-02T00:00:00.000Z' FROM n;"
      "COMMIT;",
      kRestoreBenchRows));
  auto& conn = target.connection;

  double facts = 0;
  double baseline = 0;
  for (auto _ : state) {
    {
      const auto start = qm::bench::Clock::now();
      const qm::db::TemporarySetting wide = qm::db::wide_page_cache(conn);  // as the apply writes the facts
      conn.exec("BEGIN IMMEDIATE");
      benchmark::DoNotOptimize(qm::restore::record_restore_facts(conn, candidate.connection, unchecked_restore_step));
      facts += seconds_since(start);
      conn.exec("ROLLBACK");
    }

    state.PauseTiming();
    const auto base_start = qm::bench::Clock::now();
    conn.exec("BEGIN IMMEDIATE");
    {
      auto read = candidate.connection.prepare("SELECT * FROM memories ORDER BY id");
      auto insert = conn.prepare("INSERT INTO memories VALUES (?1,?2,?3,?4,?5,?6,?7,?8,?9,?10)");
      while (read.step()) {
        for (int i = 0; i < 10; ++i) insert.bind(i + 1, read.column_value(i));
        insert.run();
        insert.reset();
      }
    }
    baseline += seconds_since(base_start);
    conn.exec("ROLLBACK");
    state.ResumeTiming();
  }
  const double runs = static_cast<double>(state.iterations());
  state.counters["facts_ms"] = facts / runs * 1000;
  state.counters["baseline_ms"] = baseline / runs * 1000;
  state.counters["ratio"] = baseline / facts;
  std::filesystem::remove_all(dir);
}
BENCHMARK(BM_RestoreFactsApply)->Unit(benchmark::kMillisecond)->Iterations(3);

void BM_EventMatching(benchmark::State& state) {
  const std::uint64_t events = qm::bench::bench_setting("QM_BENCH_MATCHING_EVENTS", kRestoreBenchRows);
  const auto dir = qm::bench::bench_dir("event-matching");
  qm::db::OpenedDatabase target = qm::db::open_database(dir / "target");
  target.connection.exec(fmt::format(
      "BEGIN;"
      "WITH RECURSIVE n(i) AS (SELECT 0 UNION ALL SELECT i + 1 FROM n WHERE i + 1 < {})"
      "INSERT INTO domain_events (id, type, schema_version, hlc_wall_ms, hlc_counter, hlc_device, aggregate_type,"
      " aggregate_id, payload_json, actor_id, origin, created_at)"
      " SELECT lower(hex(randomblob(16))), 'book.progressed', 1, 1767225600000 + i, 0, 'device-a', 'book',"
      " 'book-' || (i % 500), json_object('bookId', 'book-' || (i % 500), 'progressPercent', (i % 1000) / 10.0,"
      " 'locator', 'epubcfi(/6/' || (i % 40) || '!/4/2:0)'), 'local', 'user', '2026-01-01T00:00:00.000Z' FROM n;"
      "COMMIT;",
      events));
  // The backup holds the same events: the restore of a library into itself.
  const auto source_path = dir / "source.sqlite";
  target.connection.exec(fmt::format("VACUUM INTO '{}'", source_path.string()));
  auto source = qm::sql::Connection::open(source_path.string(), SQLITE_OPEN_READONLY);
  auto plan = qm::sql::Connection::open((dir / "event-plan.sqlite").string(), SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE);
  plan.exec(
      "CREATE TABLE event_matches(source_id TEXT PRIMARY KEY, kind INTEGER NOT NULL CHECK(kind BETWEEN 0 AND 4), "
      "source_digest TEXT NOT NULL, id_target_digest TEXT, clock_target_id TEXT, clock_target_digest TEXT)");

  double matching = 0;
  double baseline = 0;
  double rss_growth = 0;
  for (auto _ : state) {
    const double rss_before = qm::bench::current_rss_bytes();
    qm::bench::reset_peak_rss();
    const auto start = qm::bench::Clock::now();
    benchmark::DoNotOptimize(qm::restore::record_event_matches(source, target.connection, plan, unchecked_restore_step));
    matching += seconds_since(start);
    rss_growth = std::max(rss_growth, qm::bench::peak_rss_bytes() - rss_before);

    state.PauseTiming();
    plan.exec("DELETE FROM event_matches");
    const auto base_start = qm::bench::Clock::now();
    {
      auto ids = source.prepare("SELECT id FROM domain_events ORDER BY id");
      auto lookup = target.connection.prepare(
          "SELECT " + std::string(qm::restore::kEventEnvelopeColumns) + " FROM domain_events WHERE id=?1");
      std::int64_t found = 0;
      while (ids.step()) {
        lookup.bind(1, ids.column_text(0));
        found += lookup.step() ? 1 : 0;
        lookup.reset();
      }
      benchmark::DoNotOptimize(found);
    }
    baseline += seconds_since(base_start);
    state.ResumeTiming();
  }
  const double runs = static_cast<double>(state.iterations());
  state.counters["matching_ms"] = matching / runs * 1000;
  state.counters["baseline_ms"] = baseline / runs * 1000;
  state.counters["ratio"] = baseline / matching;
  state.counters["events"] = static_cast<double>(events);
  state.counters["matching_rss_growth_mb"] = rss_growth / 1e6;
  std::filesystem::remove_all(dir);
}
BENCHMARK(BM_EventMatching)->Unit(benchmark::kMillisecond)->Iterations(3);

}  // namespace
