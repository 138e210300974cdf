// The capability change feed's two costs, each beside its baseline in the same run:
//   BM_ChangeFeedPageAgainstRawSelect: read_change_feed over a journal of 100,000 rows with a selector
//     that matches one row in a thousand (so a page of 100 scans the whole range), against a raw SELECT
//     stepping every row of the same seq range. Counters: page_ms, raw_ms, page_vs_raw.
//   BM_AppendWithFeedTriggers: 10,000 events appended through append_events_tx, against the same append
//     on a second database whose change-feed trigger on domain_events is dropped. Counters:
//     append_ms, no_trigger_ms and trigger_added (the share of time the trigger adds, 0.2 = 20 %), and
//     trigger_added_cpu, the same share in processor time. The argument picks the trigger of the first
//     database: 0 the feed's own; 1 a stand-in that only writes one journal row per event (no look-ups,
//     no fan-out); 2 a stand-in that writes nothing. The stand-ins show the floor under the feed's cost:
//     any trigger on domain_events makes every insert keep a statement journal inside the batch's
//     transaction, and the one journal row is a second indexed insert with a trigger of its own (the
//     retention).
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <chrono>
#include <ctime>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "bench_clock.h"
#include "bench_dir.h"
#include "db/database.h"
#include "db/query.h"
#include "events/event_log.h"
#include "plugin_data/capability_change_queries.h"
#include "plugin_data/capability_changes.h"

namespace {

using qm::bench::seconds_since;
using qm::bench::thread_cpu_seconds;
using qm::bench::Clock;

using qm::bench::bench_dir;

void BM_ChangeFeedPageAgainstRawSelect(benchmark::State& state) {
  const auto dir = bench_dir("change-feed");
  auto opened = qm::db::open_database(dir);
  auto& conn = opened.connection;
  const qm::plugin_data::ChangeSelector selector{std::nullopt, {"book.added"}, {}, std::nullopt, std::nullopt};
  const std::string cursor = qm::plugin_data::open_capability_cursor(conn, "bench", selector);
  // The journal's rows as its triggers would write them; one in a thousand is a "book.added".
  conn.exec(
      "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i+1 FROM n WHERE i<100000) "
      "INSERT INTO capability_changes(kind,operation,entity_id,book_id,detail,event_id) "
      "SELECT 'event', CASE WHEN i%1000=0 THEN 'book.added' ELSE 'book.progressed' END, 'b'||(i%500), "
      "'b'||(i%500), 'book', 'e'||i FROM n");

  qm::sql::Statement raw = conn.prepare(
      "SELECT seq,kind,operation,entity_id,book_id,plugin_id,detail,event_id FROM capability_changes "
      "WHERE seq>?1 ORDER BY seq");
  double page_seconds = 0;
  double raw_seconds = 0;
  std::size_t delivered = 0;
  for (auto _ : state) {
    const auto t0 = Clock::now();
    const auto page = qm::plugin_data::read_change_feed(conn, "bench", selector, cursor, 100);
    const double page_time = seconds_since(t0);
    delivered = page.changes.size();
    const auto t1 = Clock::now();
    auto rows = qm::db::query_rows(raw, {0}, qm::plugin_data::map_capability_change_row);
    benchmark::DoNotOptimize(rows);
    raw_seconds += seconds_since(t1);
    page_seconds += page_time;
    state.SetIterationTime(page_time);
    // Each read adds a cursor; keep the table as it was so every iteration does the same work.
    conn.exec("DELETE FROM capability_change_cursors WHERE rowid>1");
  }
  const double n = static_cast<double>(state.iterations());
  state.counters["delivered"] = static_cast<double>(delivered);
  state.counters["page_ms"] = page_seconds / n * 1e3;
  state.counters["raw_ms"] = raw_seconds / n * 1e3;
  state.counters["page_vs_raw"] = page_seconds / raw_seconds;
  std::filesystem::remove_all(dir);
}
BENCHMARK(BM_ChangeFeedPageAgainstRawSelect)->UseManualTime()->Unit(benchmark::kMillisecond);

std::vector<qm::events::EventRow> make_events(std::int64_t first, std::int64_t count) {
  std::vector<qm::events::EventRow> out;
  out.reserve(static_cast<std::size_t>(count));
  for (std::int64_t i = first; i < first + count; ++i) {
    qm::events::EventRow e;
    e.id = "event-" + std::to_string(i);
    e.hlc = {1700000000000 + i, 0, "bench-device"};
    // Half carry their book in the payload; half are annotation edits whose book the trigger looks up.
    if (i % 2 == 0) {
      e.type = "book.progressed";
      e.aggregate_type = "book";
      e.aggregate_id = "b" + std::to_string(i % 500);
      e.payload = {{"bookId", *e.aggregate_id}, {"progress", 0.5}};
    } else {
      e.type = "note.updated";
      e.aggregate_type = "note";
      e.aggregate_id = "n" + std::to_string(i % 2000);
      e.payload = {{"text", "a note"}};
    }
    out.push_back(std::move(e));
  }
  return out;
}

// The stand-ins for the feed's trigger that the append benchmark can measure instead (argument 1 and 2).
constexpr std::string_view kOneJournalRowTrigger =
    "DROP TRIGGER capability_change_event_insert;"
    "CREATE TRIGGER capability_change_event_insert AFTER INSERT ON domain_events BEGIN "
    "INSERT INTO capability_changes (kind, operation, entity_id, detail, event_id) "
    "VALUES ('event', NEW.type, COALESCE(NEW.aggregate_id, NEW.id), NEW.aggregate_type, NEW.id); END";
constexpr std::string_view kEmptyTrigger =
    "DROP TRIGGER capability_change_event_insert;"
    "CREATE TRIGGER capability_change_event_insert AFTER INSERT ON domain_events BEGIN SELECT 1; END";

void BM_AppendWithFeedTriggers(benchmark::State& state) {
  const auto dir = bench_dir("feed-triggers");
  auto with = qm::db::open_database(dir / "with");
  auto without = qm::db::open_database(dir / "without");
  if (state.range(0) == 1) with.connection.exec(kOneJournalRowTrigger);
  if (state.range(0) == 2) with.connection.exec(kEmptyTrigger);
  without.connection.exec("DROP TRIGGER capability_change_event_insert");
  std::int64_t next = 0;
  double with_seconds = 0;
  double without_seconds = 0;
  double with_cpu = 0;
  double without_cpu = 0;
  for (auto _ : state) {
    const auto batch = make_events(next, 10'000);
    next += 10'000;
    const auto t0 = Clock::now();
    const double c0 = thread_cpu_seconds();
    qm::events::append_events_tx(with.connection, batch);
    const double with_time = seconds_since(t0);
    const double c1 = thread_cpu_seconds();
    const auto t1 = Clock::now();
    qm::events::append_events_tx(without.connection, batch);
    without_seconds += seconds_since(t1);
    without_cpu += thread_cpu_seconds() - c1;
    with_cpu += c1 - c0;
    with_seconds += with_time;
    state.SetIterationTime(with_time);
  }
  const double n = static_cast<double>(state.iterations());
  state.counters["append_ms"] = with_seconds / n * 1e3;
  state.counters["no_trigger_ms"] = without_seconds / n * 1e3;
  state.counters["trigger_added"] = with_seconds / without_seconds - 1.0;
  // The same share in the thread's processor time, which a loaded machine disturbs far less.
  state.counters["trigger_added_cpu"] = with_cpu / without_cpu - 1.0;
  std::filesystem::remove_all(dir);
}
BENCHMARK(BM_AppendWithFeedTriggers)
    ->ArgName("trigger")
    ->Arg(0)
    ->Arg(1)
    ->Arg(2)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond)
    ->Iterations(5);

}  // namespace
