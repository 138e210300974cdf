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

#include "annotation_log.h"
#include "bench_clock.h"
#include "bench_dir.h"
#include "bench_setting.h"
#include "db/database.h"
#include "profile_window.h"
#include "events/event_log.h"
#include "events/log_transaction.h"
#include "events/projection_rebuild.h"
#include "events/projection_replay.h"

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

namespace {

// A full replay of an annotation log (QM_BENCH_ANNOTATION_EVENTS events, 100,000 unless set, and a tenth
// of that) over 50 books: replay_full_log inside a transaction rolled back after each run, on a library
// whose tables already hold the replayed state (as a rebuild finds them). The baseline, in the same run
// and on the same library: the same annotation rows written into the table and its index, both emptied
// beforehand (untimed), by one prepared INSERT with the index triggers out of the way, and the index
// filled by one INSERT … SELECT at the end.
// Counters: events_per_second, us_per_event, replay_s, baseline_s and ratio (baseline over replay; the
// goal is at least 0.3).
void BM_FullReplayOfAnnotationLog(benchmark::State& state) {
  const auto events = static_cast<std::uint64_t>(state.range(0));
  const auto base = qm::bench::bench_dir("annotation-replay");
  auto opened = qm::db::open_database(base);
  auto& conn = opened.connection;
  qm::events::in_log_transaction(conn, [&] {
    for (std::uint64_t i = 0; i < events; ++i)
      qm::events::insert_domain_event(conn, qm::bench::annotation_event(i, "book-" + std::to_string(i % 50)), false,
                                      std::nullopt);
  });
  qm::events::rebuild_projections_tx(conn);

  // The rows the replay gives, read once for the baseline.
  std::vector<std::vector<qm::sql::Value>> rows;
  {
    auto read = conn.prepare("SELECT * FROM annotations ORDER BY rowid");
    while (read.step()) {
      std::vector<qm::sql::Value> row;
      for (int c = 0; c < read.column_count(); ++c) row.push_back(read.column_value(c));
      rows.push_back(std::move(row));
    }
  }

  double replay = 0, baseline = 0;
  for (auto _ : state) {
    conn.exec("BEGIN");
    const auto t0 = qm::bench::Clock::now();
    {
      const qm::bench::ProfileWindow profiled;
      benchmark::DoNotOptimize(qm::events::replay_full_log(conn));
    }
    const double s = qm::bench::seconds_since(t0);
    conn.exec("ROLLBACK");
    replay += s;
    state.SetIterationTime(s);

    conn.exec("BEGIN");
    conn.exec(
        "DROP TRIGGER trg_annotations_fts_insert; DROP TRIGGER trg_annotations_fts_update; "
        "DROP TRIGGER trg_annotations_fts_delete;");
    conn.exec("DELETE FROM annotations; DELETE FROM annotations_fts;");
    const auto t1 = qm::bench::Clock::now();
    {
      auto insert = conn.prepare("INSERT INTO annotations VALUES (?1,?2,?3,?4,?5,?6,?7,?8,?9,?10,?11,?12)");
      for (const auto& row : rows) {
        for (std::size_t c = 0; c < row.size(); ++c) insert.bind(static_cast<int>(c) + 1, row[c]);
        insert.run();
        insert.reset();
      }
    }
    conn.exec(
        "INSERT INTO annotations_fts (rowid, id, book_id, type, text, content) SELECT rowid, id, book_id, type, "
        "qm_fts_segment(text), qm_fts_segment(COALESCE(content, '')) FROM annotations");
    baseline += qm::bench::seconds_since(t1);
    conn.exec("ROLLBACK");
  }
  const double runs = static_cast<double>(state.iterations());
  state.counters["events"] = static_cast<double>(events);
  state.counters["events_per_second"] = static_cast<double>(events) * runs / replay;
  state.counters["us_per_event"] = replay / runs / static_cast<double>(events) * 1e6;
  state.counters["replay_s"] = replay / runs;
  state.counters["baseline_s"] = baseline / runs;
  state.counters["ratio"] = baseline / replay;
  opened.connection = {};
  std::filesystem::remove_all(base);
}

void annotation_log_sizes(benchmark::internal::Benchmark* b) {
  const auto events = static_cast<std::int64_t>(qm::bench::bench_setting("QM_BENCH_ANNOTATION_EVENTS", 100'000));
  b->Arg(std::max<std::int64_t>(events / 10, 1))->Arg(events);
}
BENCHMARK(BM_FullReplayOfAnnotationLog)->Apply(annotation_log_sizes)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(3);

}  // namespace
