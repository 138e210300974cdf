// A full replay of a log of 100,000 mixed events (collections created and renamed, chat messages, reading
// time, reading progress): the time of replay_full_log inside a transaction that is rolled back after each
// run, so every run starts from the same tables. Counters: "events_per_second"; "peak_page_events", the
// largest page the loop held at once (memory is bounded by one page of 2000 events whatever the log's
// length); "rss_growth_kb", how far the process's peak resident set grew during the timed runs.
#include <benchmark/benchmark.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include "events/event_log.h"
#include "events/log_transaction.h"
#include "events/projection_replay.h"
#include "db/database.h"

namespace {

using qm::events::EventRow;

constexpr std::int64_t kLogLength = 100'000;

EventRow mixed_event(std::int64_t i) {
  EventRow e;
  e.id = "event-" + std::to_string(i);
  e.hlc = {1700000000000 + i, 0, "bench-device"};
  const std::string n = std::to_string(i % 500);
  switch (i % 5) {
    case 0:
      e.type = "collection.created";
      e.payload = {{"collectionId", "c-" + n}, {"name", "Shelf " + n}};
      break;
    case 1:
      e.type = "collection.renamed";
      e.payload = {{"collectionId", "c-" + n}, {"name", "Renamed " + std::to_string(i)}};
      break;
    case 2:
      e.type = "aiMessage.appended";
      e.payload = {{"conversationId", "k-" + n}, {"messageId", "m-" + std::to_string(i)}, {"role", "user"},
                   {"content", "message " + std::to_string(i)}, {"seq", i}};
      break;
    case 3:
      e.type = "book.timeRecorded";
      e.payload = {{"bookId", "b-" + n}, {"ms", 1000}, {"localDay", "2026-01-01"}, {"localHour", i % 24}};
      break;
    default:
      e.type = "book.progressed";
      e.payload = {{"bookId", "b-" + n}, {"progressPercent", static_cast<double>(i % 100)}};
      break;
  }
  return e;
}

long peak_rss_kb() {
  rusage usage{};
  ::getrusage(RUSAGE_SELF, &usage);
  return usage.ru_maxrss;
}

void BM_FullReplayOfMixedLog(benchmark::State& state) {
  const auto base = std::filesystem::temp_directory_path() / ("qm-bench-replay-" + std::to_string(::getpid()));
  std::filesystem::remove_all(base);
  auto opened = qm::db::open_database(base);
  auto& conn = opened.connection;
  qm::events::in_log_transaction(conn, [&] {
    for (std::int64_t i = 0; i < kLogLength; ++i) qm::events::insert_domain_event(conn, mixed_event(i), true, std::nullopt);
  });

  const long rss_before = peak_rss_kb();
  for (auto _ : state) {
    conn.exec("BEGIN");
    auto report = qm::events::replay_full_log(conn);
    benchmark::DoNotOptimize(report);
    conn.exec("ROLLBACK");
  }
  const long rss_after = peak_rss_kb();
  // The same page loop once more, untimed and applying nothing, to see the largest page it holds.
  std::size_t peak_page = 0;
  qm::events::replay_log_pages(
      conn, std::nullopt, [](const EventRow&) { return false; },
      [&](std::size_t n) { peak_page = std::max(peak_page, n); });
  state.counters["events_per_second"] =
      benchmark::Counter(static_cast<double>(kLogLength), benchmark::Counter::kIsIterationInvariantRate);
  state.counters["peak_page_events"] = static_cast<double>(peak_page);
  state.counters["rss_growth_kb"] = static_cast<double>(rss_after - rss_before);
  std::filesystem::remove_all(base);
}
BENCHMARK(BM_FullReplayOfMixedLog)->Unit(benchmark::kMillisecond)->Iterations(3);

}  // namespace
