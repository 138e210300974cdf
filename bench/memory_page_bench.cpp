// memories_page against the least the same read could cost: one page (limit 20) of the user scope over
// 10,000 active memories of about 500 bytes of content each (about 6.5 MiB of record JSON, under the 8 MiB
// scan budget), against stepping a raw SELECT of the same rows in the same order with every column read
// in its stored class. The page runs the whole scan (row mapping, the JSON of every record, the digest);
// counters page_vs_raw (no query) and query_vs_raw (a two-term query), with the peak resident memory of
// each side (the page holds no result set, only its items).
#include <benchmark/benchmark.h>
#include <sqlite3.h>

#include <filesystem>
#include <string>

#include <nlohmann/json.hpp>

#include "bench_clock.h"
#include "bench_dir.h"
#include "peak_rss.h"
#include "assistant/memory_page.h"
#include "core/transaction.h"
#include "db/database.h"

namespace {

using qm::bench::Clock;
using qm::bench::seconds_since;

constexpr int kMemories = 10'000;

struct BenchMemories {
  std::filesystem::path dir = qm::bench::bench_dir("memory-page");
  qm::db::OpenedDatabase db = qm::db::open_database(dir / "data");

  BenchMemories() {
    // Contents of words, about 500 bytes, a fifth of them holding the query's words; varied weights and
    // stamps so that the sort has work to do.
    db.connection.exec(
        "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < " + std::to_string(kMemories) +
        ") INSERT INTO memories (id, scope, kind, content, importance, evidence_count, pinned, created_at, "
        "updated_at) SELECT printf('mem-%05d', i), 'user', 'preference', "
        "substr(printf('Reader %d keeps %s notes about %s and ', i, CASE i % 5 WHEN 0 THEN 'amber' ELSE 'grey' END, "
        "CASE i % 7 WHEN 0 THEN 'river journeys' ELSE 'mountain walks' END) || "
        "replace(hex(randomblob(240)), '0', ' word '), 1, 500), (i % 100) / 100.0, 1 + i % 4, i % 97 = 0, "
        "'2024-01-01T00:00:00.000Z', printf('2024-%02d-%02dT00:00:00.000Z', 1 + i % 12, 1 + i % 28) FROM n");
  }
  ~BenchMemories() {
    db.connection = {};
    std::filesystem::remove_all(dir);
  }
};

// Steps the statement to its end reading every column in its stored class.
std::size_t step_every_column(qm::sql::Statement& st) {
  std::size_t bytes = 0;
  while (st.step()) {
    for (int c = 0, n = st.column_count(); c < n; ++c) {
      switch (st.column_type(c)) {
        case SQLITE_TEXT: bytes += st.column_text(c).size(); break;
        case SQLITE_INTEGER: bytes += static_cast<std::size_t>(st.column_int64(c) & 1); break;
        case SQLITE_FLOAT: bytes += st.column_double(c) > 0.5 ? 1 : 0; break;
        default: break;
      }
    }
  }
  st.reset();
  return bytes;
}

void run_page_bench(benchmark::State& state, const nlohmann::json& query, const char* ratio_name) {
  BenchMemories memories;
  qm::sql::Connection& conn = memories.db.connection;
  qm::sql::Statement raw = conn.prepare(
      "SELECT * FROM memories WHERE status='active' AND scope IN ('user') "
      "ORDER BY pinned<>0 DESC, importance DESC, updated_at DESC, id ASC");
  // Peak resident memory over what was resident when each side started, the largest of the iterations.
  double page_seconds = 0, raw_seconds = 0, page_peak = 0, raw_peak = 0;
  std::uint64_t total = 0;
  for (auto _ : state) {
    qm::bench::reset_peak_rss();
    const double page_base = qm::bench::current_rss_bytes();
    const auto t0 = Clock::now();
    const qm::assistant::MemoryPage page = qm::assistant::run_memory_page_transaction(conn, query);
    const double s = seconds_since(t0);
    page_peak = std::max(page_peak, qm::bench::peak_rss_bytes() - page_base);
    total = page.total;
    benchmark::DoNotOptimize(page.items.data());
    qm::bench::reset_peak_rss();
    const double raw_base = qm::bench::current_rss_bytes();
    const auto t1 = Clock::now();
    qm::sql::in_rolled_back_transaction(conn, [&] { benchmark::DoNotOptimize(step_every_column(raw)); });
    raw_seconds += seconds_since(t1);
    raw_peak = std::max(raw_peak, qm::bench::peak_rss_bytes() - raw_base);
    page_seconds += s;
    state.SetIterationTime(s);
  }
  state.counters[ratio_name] = page_seconds / raw_seconds;
  state.counters["matches"] = static_cast<double>(total);
  state.counters["page_peak_growth_kib"] = page_peak / 1024.0;
  state.counters["raw_peak_growth_kib"] = raw_peak / 1024.0;
}

void BM_MemoriesPage10k(benchmark::State& state) {
  run_page_bench(state, {{"scopes", {"user"}}, {"limit", 20}}, "page_vs_raw");
}
BENCHMARK(BM_MemoriesPage10k)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(30);

void BM_MemoriesPage10kTwoTermQuery(benchmark::State& state) {
  run_page_bench(state, {{"scopes", {"user"}}, {"limit", 20}, {"query", "amber river"}}, "query_vs_raw");
}
BENCHMARK(BM_MemoriesPage10kTwoTermQuery)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(30);

}  // namespace
