// Throughput of the commit road: events committed per second through commit_events_tx (one transaction
// per batch, each event stored, queued for push and projected), in batches of 1 and of 1000, beside a raw
// prepared INSERT of the same rows into the same table of a second database in one transaction. The
// counter "commit_vs_raw" is the commit road's throughput over the raw insert's for the same rows (the
// raw insert's time over the commit road's; 1.0 means the commit costs no more than the bare INSERTs).
// The second argument 0 drops the change-feed trigger on `domain_events` from both databases, which shows
// the event log's own cost apart from the trigger's (both paths pay the trigger alike).
//
// Whether a write gets slower as the log grows: the same `collection.created` batches (of 100) committed
// into a log that already holds N `highlight.created` events, side by side with a log that holds none.
// The change-feed trigger looks up earlier events of the new event's aggregate for every event whose
// payload names no book, so without an index on `aggregate_id` its cost would follow the number of
// highlights. Counters: "us_per_event" (log of N), "us_per_event_empty_log" (log of 0) and
// "cost_vs_empty_log", their ratio (1.0 means flat).
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include "bench_clock.h"
#include "bench_dir.h"
#include "events/event_log.h"
#include "events/log_transaction.h"
#include "json/writer.h"
#include "db/database.h"

namespace {

using qm::events::EventRow;

EventRow event_of(std::string id, std::string type, std::int64_t wall_ms, std::string aggregate_type,
                  std::string aggregate_id, nlohmann::json payload) {
  EventRow e;
  e.id = std::move(id);
  e.type = std::move(type);
  e.hlc = {wall_ms, 0, "bench-device"};
  e.aggregate_type = std::move(aggregate_type);
  e.aggregate_id = std::move(aggregate_id);
  e.payload = std::move(payload);
  return e;
}

std::vector<EventRow> make_batch(std::int64_t first, std::int64_t size) {
  std::vector<EventRow> batch;
  batch.reserve(static_cast<std::size_t>(size));
  for (std::int64_t i = first; i < first + size; ++i) {
    const std::string collection = "c-" + std::to_string(i);
    batch.push_back(event_of("event-" + std::to_string(i), "collection.created", 1700000000000 + i, "collection",
                             collection, {{"collectionId", collection}, {"name", "Shelf " + std::to_string(i)}}));
  }
  return batch;
}

void raw_insert(qm::sql::Connection& conn, const std::vector<EventRow>& batch) {
  conn.exec("BEGIN");
  qm::sql::Statement st = conn.prepare(
      "INSERT INTO domain_events (id, type, schema_version, hlc_wall_ms, hlc_counter, hlc_device, aggregate_type, "
      "aggregate_id, payload_json, actor_id, origin, created_at) VALUES (?1, ?2, 1, ?3, ?4, ?5, ?6, ?7, ?8, 'local', "
      "'user', '2023-11-14T22:13:20.000Z')");
  for (const EventRow& e : batch) {
    st.bind(1, e.id).bind(2, e.type).bind(3, e.hlc.wall_ms).bind(4, e.hlc.counter).bind(5, e.hlc.device_id);
    st.bind(6, e.aggregate_type).bind(7, e.aggregate_id).bind(8, qm::json::write_json(e.payload));
    st.run();
    st.reset();
  }
  conn.exec("COMMIT");
}

void BM_CommitEventsAgainstRawInsert(benchmark::State& state) {
  const auto base = qm::bench::bench_dir("events");
  auto committed = qm::db::open_database(base / "commit");
  auto raw = qm::db::open_database(base / "raw");
  const std::int64_t size = state.range(0);
  if (state.range(1) == 0) {
    committed.connection.exec("DROP TRIGGER capability_change_event_insert");
    raw.connection.exec("DROP TRIGGER capability_change_event_insert");
  }
  std::int64_t next = 0;
  double commit_seconds = 0;
  double raw_seconds = 0;
  for (auto _ : state) {
    const std::vector<EventRow> batch = make_batch(next, size);
    next += size;
    const auto t0 = std::chrono::steady_clock::now();
    benchmark::DoNotOptimize(qm::events::commit_events_tx(committed.connection, batch));
    const auto t1 = std::chrono::steady_clock::now();
    raw_insert(raw.connection, batch);
    const auto t2 = std::chrono::steady_clock::now();
    const double commit = std::chrono::duration<double>(t1 - t0).count();
    commit_seconds += commit;
    raw_seconds += std::chrono::duration<double>(t2 - t1).count();
    state.SetIterationTime(commit);
  }
  const double events = static_cast<double>(next);
  state.counters["events_per_s"] = benchmark::Counter(events / commit_seconds);
  state.counters["raw_events_per_s"] = benchmark::Counter(events / raw_seconds);
  state.counters["commit_vs_raw"] = benchmark::Counter(raw_seconds / commit_seconds);
  std::filesystem::remove_all(base);
}
BENCHMARK(BM_CommitEventsAgainstRawInsert)
    ->ArgNames({"batch", "feed_trigger"})
    ->Args({1, 1})
    ->Args({1000, 1})
    ->Args({1, 0})
    ->Args({1000, 0})
    ->UseManualTime()
    ->Unit(benchmark::kMicrosecond);

constexpr std::int64_t kGrowthBatch = 100;

EventRow highlight(std::int64_t i) {
  const std::string highlight = "h-" + std::to_string(i);
  return event_of("h-event-" + std::to_string(i), "highlight.created", 1600000000000 + i, "highlight", highlight,
                  {{"highlightId", highlight}, {"bookId", "b-" + std::to_string(i % 200)}, {"text", "a passage"},
                   {"color", "yellow"}});
}

void BM_CommitIntoGrownLog(benchmark::State& state) {
  const std::int64_t highlights = state.range(0);
  const auto base = qm::bench::bench_dir("growth");
  auto grown = qm::db::open_database(base / "grown");
  auto empty = qm::db::open_database(base / "empty");
  qm::events::in_log_transaction(grown.connection, [&] {
    for (std::int64_t i = 0; i < highlights; ++i)
      qm::events::insert_domain_event(grown.connection, highlight(i), /*remote=*/true, std::nullopt);
  });

  using qm::bench::Clock;
  std::int64_t next = 0;
  double grown_seconds = 0;
  double empty_seconds = 0;
  for (auto _ : state) {
    const std::vector<EventRow> batch = make_batch(next, kGrowthBatch);
    next += kGrowthBatch;
    const auto t0 = Clock::now();
    benchmark::DoNotOptimize(qm::events::commit_events_tx(grown.connection, batch));
    const auto t1 = Clock::now();
    benchmark::DoNotOptimize(qm::events::commit_events_tx(empty.connection, batch));
    const auto t2 = Clock::now();
    const double s = std::chrono::duration<double>(t1 - t0).count();
    grown_seconds += s;
    empty_seconds += std::chrono::duration<double>(t2 - t1).count();
    state.SetIterationTime(s);
  }
  const double events = static_cast<double>(next);
  state.counters["us_per_event"] = grown_seconds * 1e6 / events;
  state.counters["us_per_event_empty_log"] = empty_seconds * 1e6 / events;
  state.counters["cost_vs_empty_log"] = grown_seconds / empty_seconds;
  grown.connection = {};
  empty.connection = {};
  std::filesystem::remove_all(base);
}
BENCHMARK(BM_CommitIntoGrownLog)
    ->ArgName("highlights")
    ->Arg(0)
    ->Arg(20'000)
    ->Arg(100'000)
    ->UseManualTime()
    ->Unit(benchmark::kMicrosecond);

}  // namespace
