// A durable plugin update that is begun and rolled back, on a plugin with 2,000 documents, 200 key-value
// rows, a schema row and an installed directory of 12 files, with its next version staged:
//   BM_PluginUpdateBeginRollback: begin_plugin_update (the copy of the installed files, the data baseline
//     and the journal row) followed by rollback_plugin_update (the files and the data put back, the row
//     and the backup removed), against snapshot_plugin_kv + restore_plugin_kv_snapshot of the same data
//     alone, in one run. Counters: update_ms, baseline_ms, update_vs_baseline (goal ≤ 1.5), and the same
//     ratio in the thread's CPU time (update_cpu_ms, baseline_cpu_ms, cpu_update_vs_baseline), which a
//     loaded machine disturbs less than the wall clock.
#include <benchmark/benchmark.h>
#include <time.h>
#include <unistd.h>

#include <fmt/format.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>

#include "bench_dir.h"
#include "bench_clock.h"
#include "core/uuid.h"
#include "db/database.h"
#include "db/query.h"
#include "plugin_data/plugin_kv.h"
#include "plugins/plugin_update_journal.h"

namespace {

using qm::bench::seconds_since;
using qm::bench::thread_cpu_seconds;
namespace fs = std::filesystem;
using qm::bench::Clock;

constexpr std::string_view kToken = "7c9e6679-7425-40de-944b-e07fc1f90ae7";

void write_file(const fs::path& path, std::string_view text) {
  fs::create_directories(path.parent_path());
  std::ofstream(path) << text;
}

void write_plugin_tree(const fs::path& dir, std::string_view version) {
  write_file(dir / "manifest.json", fmt::format(R"({{"id":"rss","version":"{}"}})", version));
  for (int i = 0; i < 10; ++i) write_file(dir / "lib" / fmt::format("part{}.js", i), std::string(4096, 'a' + i));
  write_file(dir / "assets" / "icon.svg", std::string(2048, 's'));
}

struct UpdateFixture {
  fs::path dir;
  qm::db::OpenedDatabase opened;
  fs::path plugins;

  UpdateFixture()
      : dir(qm::bench::bench_dir("plugin-update")),
        opened(qm::db::open_database(dir / "data")),
        plugins(dir / "plugins") {
    write_plugin_tree(plugins / "rss", "1");
    write_plugin_tree(plugins / ".candidates" / kToken, "2");
    auto& conn = opened.connection;
    conn.exec("BEGIN");
    conn.exec(
        "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i+1 FROM n WHERE i<200) "
        "INSERT INTO app_kv (key, value_json, updated_at) "
        "SELECT 'quire-mark-plugin.rss.key-' || i, '{\"enabled\":true,\"weight\":' || i || ',\"label\":\"value ' || i "
        "|| '\"}', '2024-01-01T00:00:00.000Z' FROM n");
    conn.exec(
        "INSERT INTO app_kv (key, value_json, updated_at) VALUES ('quire-mark-plugin-host.schema.rss', '3', 't')");
    conn.exec(
        "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i+1 FROM n WHERE i<2000) "
        "INSERT INTO plugin_documents (plugin_id, collection, id, json, book_id, anchor, updated_at) "
        "SELECT 'rss', 'items-' || (i % 4), 'doc-' || i, "
        "'{\"title\":\"Item ' || i || '\",\"url\":\"https://example.org/feed/' || i || '\",\"read\":false,"
        "\"summary\":\"' || hex(randomblob(60)) || '\"}', CASE WHEN i % 3 = 0 THEN 'book-' || i END, NULL, "
        "'2024-01-01T00:00:00.000Z' FROM n");
    conn.exec("COMMIT");
  }
  ~UpdateFixture() { fs::remove_all(dir); }
};

void BM_PluginUpdateBeginRollback(benchmark::State& state) {
  UpdateFixture f;
  auto& conn = f.opened.connection;
  double update_seconds = 0;
  double baseline_seconds = 0;
  double update_cpu = 0;
  double baseline_cpu = 0;
  for (auto _ : state) {
    const std::string update_id = qm::new_uuid_v4();
    const double c0 = thread_cpu_seconds();
    const auto t0 = Clock::now();
    benchmark::DoNotOptimize(qm::plugins::begin_plugin_update(conn, f.plugins, "rss", std::string(kToken), update_id));
    qm::plugins::rollback_plugin_update(conn, f.plugins, update_id);
    const double update_time = seconds_since(t0);
    const double c1 = thread_cpu_seconds();

    const auto t1 = Clock::now();
    const auto snapshot = qm::plugin_data::snapshot_plugin_kv(conn, "rss");
    qm::plugin_data::restore_plugin_kv_snapshot(conn, "rss", snapshot);
    baseline_seconds += seconds_since(t1);
    baseline_cpu += thread_cpu_seconds() - c1;
    update_cpu += c1 - c0;
    update_seconds += update_time;
    state.SetIterationTime(update_time);
  }
  const double n = static_cast<double>(state.iterations());
  state.counters["update_ms"] = update_seconds / n * 1e3;
  state.counters["baseline_ms"] = baseline_seconds / n * 1e3;
  state.counters["update_vs_baseline"] = update_seconds / baseline_seconds;
  state.counters["update_cpu_ms"] = update_cpu / n * 1e3;
  state.counters["baseline_cpu_ms"] = baseline_cpu / n * 1e3;
  state.counters["cpu_update_vs_baseline"] = update_cpu / baseline_cpu;
}
BENCHMARK(BM_PluginUpdateBeginRollback)->Iterations(20)->UseManualTime()->Unit(benchmark::kMillisecond);

}  // namespace
