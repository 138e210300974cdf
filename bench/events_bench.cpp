// Throughput of the commit road: events committed per second through commit_events_tx (one transaction
// per batch, each event stored, queued for push and projected), in batches of 1 and of 1000, beside a raw
// prepared INSERT of the same rows into the same table of a second database in one transaction. The
// counter "commit_vs_raw" is the commit road's time over the raw insert's time for the same rows. The second
// argument 0 drops the change-feed trigger on `domain_events` from both databases, which shows the event
// log's own cost apart from the trigger's (both paths pay the trigger alike).
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include "events/event_log.h"
#include "json/writer.h"
#include "db/database.h"

namespace {

using qm::events::EventRow;

std::vector<EventRow> make_batch(std::int64_t first, std::int64_t size) {
  std::vector<EventRow> batch;
  batch.reserve(static_cast<std::size_t>(size));
  for (std::int64_t i = first; i < first + size; ++i) {
    EventRow e;
    e.id = "event-" + std::to_string(i);
    e.type = "collection.created";
    e.hlc = {1700000000000 + i, 0, "bench-device"};
    e.aggregate_type = "collection";
    e.aggregate_id = "c-" + std::to_string(i);
    e.payload = {{"collectionId", *e.aggregate_id}, {"name", "Shelf " + std::to_string(i)}};
    batch.push_back(std::move(e));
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
  const auto base = std::filesystem::temp_directory_path() / ("qm-bench-events-" + std::to_string(::getpid()));
  std::filesystem::remove_all(base);
  auto committed = qm::storage::open_database(base / "commit");
  auto raw = qm::storage::open_database(base / "raw");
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
  state.counters["commit_vs_raw"] = benchmark::Counter(commit_seconds / raw_seconds);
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

}  // namespace
