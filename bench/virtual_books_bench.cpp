// A virtual book created beside a registry of 10,000 entries (about 0.8 MB of text): create_virtual_book
// (argument checks, both texts parsed and compared, the stored text read and compared byte for byte,
// both events appended and applied, the replacement written, all in one "BEGIN IMMEDIATE") against, in
// the same run, the work it cannot avoid: parsing the same expected and replacement texts alone plus
// append_and_apply_events of two events of the same shape in a transaction of their own. The counter
// "create_vs_parse_and_append" is the ratio of the two times (1.0 means the registry's read, compare
// and write cost nothing on top).
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "bench_clock.h"
#include "core/transaction.h"
#include "db/database.h"
#include "events/event_log.h"
#include "library/virtual_books.h"

namespace {

using qm::bench::seconds_since;
using qm::bench::Clock;
using qm::events::EventRow;

constexpr int kVirtualBookEntries = 10'000;

std::string entry(const std::string& book_id, int n) {
  return fmt::format(R"("{}":{{"pluginId":"rss","providerId":"feeds","key":"https://example.org/feeds/{:05}.xml"}})",
                     book_id, n);
}

std::vector<EventRow> creation_events(const std::string& book_id, std::int64_t wall) {
  std::vector<EventRow> events(2);
  events[0].type = "book.imported";
  events[0].payload = {{"bookId", book_id}, {"title", "Feed " + book_id}, {"format", "virtual"},
                       {"sourceBlobKey", ""}, {"fileName", ""},           {"fileSize", 0}};
  events[1].type = "book.coverExtracted";
  events[1].payload = {{"bookId", book_id}, {"status", "none"}};
  for (std::size_t k = 0; k < 2; ++k) {
    events[k].id = fmt::format("{}:{}", book_id, k);
    events[k].hlc = {wall, static_cast<std::int64_t>(k), "bench-device"};
    events[k].aggregate_type = "book";
    events[k].aggregate_id = book_id;
    events[k].origin = "plugin:rss";
  }
  return events;
}

void BM_VirtualBookCreate10k(benchmark::State& state) {
  const auto dir = std::filesystem::temp_directory_path() / ("qm-bench-virtual-books-" + std::to_string(::getpid()));
  std::filesystem::remove_all(dir);
  double create_seconds = 0;
  double baseline_seconds = 0;
  std::size_t registry_bytes = 0;
  {
    qm::db::OpenedDatabase db = qm::db::open_database(dir / "data");
    qm::sql::Connection& conn = db.connection;
    std::string expected = "{";
    for (int n = 0; n < kVirtualBookEntries; ++n)
      expected += (n > 0 ? "," : "") + entry(fmt::format("feed-{:05}", n), n);
    expected += "}";
    registry_bytes = expected.size();
    const std::string open = expected.substr(0, expected.size() - 1);

    std::int64_t i = 0;
    for (auto _ : state) {
      ++i;
      const std::string book_id = fmt::format("new-{:06}", i);
      const std::string replacement = open + "," + entry(book_id, kVirtualBookEntries + static_cast<int>(i)) + "}";
      const qm::library::VirtualBinding binding{
          "rss", "feeds", fmt::format("https://example.org/feeds/{:05}.xml", kVirtualBookEntries + i)};
      const auto events = creation_events(book_id, 1'700'000'000'000 + i * 10);
      const auto baseline_events = creation_events("base-" + book_id, 1'700'000'000'000 + i * 10 + 5);
      qm::library::write_virtual_book_registry(conn, expected);

      const auto t0 = Clock::now();
      const auto report = qm::library::create_virtual_book(conn, events, book_id, binding, expected, replacement);
      const double s = seconds_since(t0);
      if (report.appended != 2) state.SkipWithError("the creation appended no two events");

      const auto t1 = Clock::now();
      benchmark::DoNotOptimize(qm::library::parse_virtual_book_registry(expected));
      benchmark::DoNotOptimize(qm::library::parse_virtual_book_registry(replacement));
      benchmark::DoNotOptimize(qm::sql::in_immediate_transaction(
          conn, [&] { return qm::events::append_and_apply_events(conn, baseline_events); }));
      baseline_seconds += seconds_since(t1);
      create_seconds += s;
      state.SetIterationTime(s);
    }
  }
  std::filesystem::remove_all(dir);
  state.counters["create_vs_parse_and_append"] = create_seconds / baseline_seconds;
  state.counters["baseline_ms"] = baseline_seconds * 1000 / static_cast<double>(state.iterations());
  state.counters["registry_bytes"] = static_cast<double>(registry_bytes);
}
BENCHMARK(BM_VirtualBookCreate10k)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(30);

}  // namespace
