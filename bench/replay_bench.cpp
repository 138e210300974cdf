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
#include "db/annotation_index.h"
#include "db/database.h"
#include "db/temporary_setting.h"
#include "events/event_log.h"
#include "events/log_transaction.h"
#include "events/projection_rebuild.h"
#include "events/projection_replay.h"
#include "peak_rss.h"
#include "profile_window.h"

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
    const qm::db::TemporarySetting wide = qm::db::wide_page_cache(conn);  // as a rebuild runs the replay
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

// A library holding an annotation log of `events` events over 50 books and its projected state, as a
// rebuild finds it; and the annotation rows of that state, read once for the baseline.
struct AnnotationLibrary {
  std::filesystem::path dir;
  qm::db::OpenedDatabase opened;
  std::vector<std::vector<qm::sql::Value>> rows;

  AnnotationLibrary(std::string_view name, std::uint64_t events)
      : dir(qm::bench::bench_dir(name)), opened(qm::db::open_database(dir)) {
    auto& conn = opened.connection;
    qm::events::in_log_transaction(conn, [&] {
      for (std::uint64_t i = 0; i < events; ++i)
        qm::events::insert_domain_event(conn, qm::bench::annotation_event(i, "book-" + std::to_string(i % 50)), false,
                                        std::nullopt);
    });
    qm::events::rebuild_projections_tx(conn);
    auto read = conn.prepare("SELECT * FROM annotations ORDER BY rowid");
    while (read.step()) {
      std::vector<qm::sql::Value> row;
      for (int c = 0; c < read.column_count(); ++c) row.push_back(read.column_value(c));
      rows.push_back(std::move(row));
    }
  }
  ~AnnotationLibrary() {
    opened.connection = {};
    std::filesystem::remove_all(dir);
  }

  // replay_full_log in a transaction rolled back afterwards, with the page cache a rebuild gives it; its
  // seconds.
  double replay() {
    auto& conn = opened.connection;
    const qm::db::TemporarySetting wide = qm::db::wide_page_cache(conn);
    conn.exec("BEGIN");
    const auto t0 = qm::bench::Clock::now();
    {
      const qm::bench::ProfileWindow profiled;
      benchmark::DoNotOptimize(qm::events::replay_full_log(conn));
    }
    const double s = qm::bench::seconds_since(t0);
    conn.exec("ROLLBACK");
    return s;
  }

  // The same rows into the emptied table by one prepared INSERT with the index triggers out of the way,
  // then the index filled by one INSERT … SELECT, with the page cache the replay has; rolled back
  // afterwards. Its seconds, the emptying left out.
  double baseline() {
    auto& conn = opened.connection;
    const qm::db::TemporarySetting wide = qm::db::wide_page_cache(conn);
    conn.exec("BEGIN");
    conn.exec(
        "DROP TRIGGER trg_annotations_fts_insert; DROP TRIGGER trg_annotations_fts_update; "
        "DROP TRIGGER trg_annotations_fts_delete; DELETE FROM annotations; DELETE FROM annotations_fts;");
    const auto t0 = qm::bench::Clock::now();
    {
      auto insert = conn.prepare("INSERT INTO annotations VALUES (?1,?2,?3,?4,?5,?6,?7,?8,?9,?10,?11,?12)");
      for (const auto& row : rows) {
        for (std::size_t c = 0; c < row.size(); ++c) insert.bind(static_cast<int>(c) + 1, row[c]);
        insert.run();
        insert.reset();
      }
    }
    conn.exec(qm::db::kFillAnnotationIndexSql);
    const double s = qm::bench::seconds_since(t0);
    conn.exec("ROLLBACK");
    return s;
  }
};

// A full replay of an annotation log of QM_BENCH_ANNOTATION_EVENTS events (100,000 unless set), a third
// each highlights, notes and asks over 50 books, and of a log a tenth as long, each on a library whose
// tables already hold the replayed state (as a rebuild finds them), against the baseline above on the
// same library. The two sizes take turns in every round (the short log replayed ten times), so that both
// meet the same machine. Counters: events_per_second and us_per_event of each size, per_event_growth
// (the long log's cost per event over the short one's; the goal is at most 1.2) and the baseline's own
// baseline_per_row_growth beside it, ratio (baseline over replay for the long log; the goal is at least
// 0.3) and short_ratio; replay_rss_growth_mb, how far the resident set grew over a replay of the long log
// (its widened page cache).
void BM_FullReplayOfAnnotationLog(benchmark::State& state) {
  const std::uint64_t events =
      std::max<std::uint64_t>(qm::bench::bench_setting("QM_BENCH_ANNOTATION_EVENTS", 100'000), 10);
  const std::uint64_t short_events = events / 10;
  AnnotationLibrary long_log("annotation-replay-long", events);
  AnnotationLibrary short_log("annotation-replay-short", short_events);
  double long_replay = 0, long_baseline = 0, short_replay = 0, short_baseline = 0, rss_growth = 0;
  for (auto _ : state) {
    for (int i = 0; i < 10; ++i) {
      short_replay += short_log.replay();
      short_baseline += short_log.baseline();
    }
    const double rss_before = qm::bench::current_rss_bytes();
    qm::bench::reset_peak_rss();
    const double s = long_log.replay();
    rss_growth = std::max(rss_growth, qm::bench::peak_rss_bytes() - rss_before);
    long_replay += s;
    long_baseline += long_log.baseline();
    state.SetIterationTime(s);
  }
  const double rounds = static_cast<double>(state.iterations());
  const double long_us = long_replay / rounds / static_cast<double>(events) * 1e6;
  const double short_us = short_replay / rounds / 10 / static_cast<double>(short_events) * 1e6;
  state.counters["events"] = static_cast<double>(events);
  state.counters["events_per_second"] = 1e6 / long_us;
  state.counters["us_per_event"] = long_us;
  state.counters["short_events"] = static_cast<double>(short_events);
  state.counters["short_events_per_second"] = 1e6 / short_us;
  state.counters["short_us_per_event"] = short_us;
  state.counters["per_event_growth"] = long_us / short_us;
  state.counters["ratio"] = long_baseline / long_replay;
  state.counters["short_ratio"] = short_baseline / short_replay;
  state.counters["replay_rss_growth_mb"] = rss_growth / 1e6;
  // The same growth of the baseline: what the machine itself adds when the tables grow tenfold.
  state.counters["baseline_per_row_growth"] = (long_baseline / static_cast<double>(long_log.rows.size())) /
                                              (short_baseline / 10 / static_cast<double>(short_log.rows.size()));
}
BENCHMARK(BM_FullReplayOfAnnotationLog)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(2);

}  // namespace
