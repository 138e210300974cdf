// A plugin's stored data read through its commands, on a real database file, with the calls going through
// the dispatch table and the blocking pool the way the web application's do.
//   BM_PluginDataSnapshot10k: plugin_data_snapshot of a plugin with 10,000 documents (about 300 bytes of
//     JSON each) and 100 key-value rows, reply text included, side by side with snapshot_plugin_documents
//     of the same plugin called directly under the `Db` lock. Counters: command_ms, direct_ms and
//     command_vs_direct (ratio of times; the goal is at most 1.5), and command_vs_direct_cpu, the same
//     ratio of the process's CPU time (all threads): on a loaded machine the command's hand-offs between
//     threads wait for a core, which the wall clock counts and the CPU clock does not.
//   BM_PluginStorageUsage10k: plugin_storage_usage of a plugin with 10,000 documents and 1,000 key-value
//     rows (the goal is under 20 ms a call), side by side with the two usage statements stepped on the
//     connection under the `Db` lock. Counters: command_ms, raw_ms and command_vs_raw, and
//     command_cpu_ms, the process's CPU time of one call.
#include <benchmark/benchmark.h>

#include <time.h>

#include <chrono>
#include <string>

#include <nlohmann/json.hpp>

#include "bench_clock.h"
#include "db/db.h"
#include "db/query.h"
#include "plugin_data/plugin_documents.h"
#include "plugin_data/plugin_usage_queries.h"
#include "resource_bench_app.h"

namespace {

using qm::bench::process_cpu_seconds;
using qm::bench::Clock;

// `documents` documents of about 300 bytes in two collections, and `kv_rows` key-value rows, of the
// plugin, written in one transaction.
void fill_plugin(qm::shell::App& app, const std::string& plugin, int documents, int kv_rows) {
  app.body_state<qm::db::Db>().with([&](qm::sql::Connection& conn) {
    conn.exec("BEGIN");
    qm::sql::Statement doc = qm::db::prepare_statement(
        conn,
        "INSERT INTO plugin_documents (plugin_id, collection, id, json, book_id, anchor, updated_at) "
        "VALUES (?1, ?2, ?3, ?4, ?5, NULL, '2024-05-01T10:00:00.000Z')");
    qm::sql::Statement kv = qm::db::prepare_statement(
        conn, "INSERT INTO app_kv (key, value_json, updated_at) VALUES (?1, ?2, '2024-05-01T10:00:00.000Z')");
    for (int i = 0; i < documents; ++i) {
      const std::string id = "word-" + std::to_string(i);
      const std::string json =
          R"({"term":"tea )" + std::to_string(i) + R"(","note":")" + std::string(240, 'n') + R"(","tags":["drink","leaf"]})";
      qm::db::execute(doc, {plugin, i % 2 ? "words" : "notes", id, json, "book-" + std::to_string(i % 50)});
    }
    for (int i = 0; i < kv_rows; ++i)
      qm::db::execute(kv, {"quire-mark-plugin." + plugin + ".value-" + std::to_string(i),
                                R"({"enabled":true,"level":)" + std::to_string(i) + "}"});
    conn.exec("COMMIT");
  });
}

void BM_PluginDataSnapshot10k(benchmark::State& bench) {
  ResourceBenchApp env("qm-plugin-data-bench");
  fill_plugin(*env.app, "bench", 10000, 100);
  const nlohmann::json args = {{"pluginId", "bench"}};

  double command_seconds = 0;
  double direct_seconds = 0;
  double command_cpu = 0;
  double direct_cpu = 0;
  std::size_t reply_bytes = 0;
  for (auto _ : bench) {
    const double c0 = process_cpu_seconds();
    const auto t0 = Clock::now();
    const qm::shell::Reply reply = env.call("plugin_data_snapshot", args);
    const auto t1 = Clock::now();
    const double c1 = process_cpu_seconds();
    const auto rows = env.app->body_state<qm::db::Db>().with(
        [](qm::sql::Connection& conn) { return qm::plugin_data::snapshot_plugin_documents(conn, "bench"); });
    const auto t2 = Clock::now();
    const double c2 = process_cpu_seconds();
    reply_bytes = std::get<qm::shell::OkJson>(reply).json.size();
    benchmark::DoNotOptimize(rows.data());
    command_seconds += std::chrono::duration<double>(t1 - t0).count();
    direct_seconds += std::chrono::duration<double>(t2 - t1).count();
    command_cpu += c1 - c0;
    direct_cpu += c2 - c1;
  }
  const double n = static_cast<double>(bench.iterations());
  bench.counters["reply_MB"] = static_cast<double>(reply_bytes) / 1e6;
  bench.counters["command_ms"] = command_seconds / n * 1e3;
  bench.counters["direct_ms"] = direct_seconds / n * 1e3;
  bench.counters["command_vs_direct"] = direct_seconds > 0 ? command_seconds / direct_seconds : 0;
  bench.counters["command_vs_direct_cpu"] = direct_cpu > 0 ? command_cpu / direct_cpu : 0;
}
BENCHMARK(BM_PluginDataSnapshot10k)->Unit(benchmark::kMillisecond);

void BM_PluginStorageUsage10k(benchmark::State& bench) {
  ResourceBenchApp env("qm-plugin-usage-bench");
  fill_plugin(*env.app, "bench", 10000, 1000);
  const nlohmann::json args = {{"pluginId", "bench"}};

  double command_seconds = 0;
  double raw_seconds = 0;
  double command_cpu = 0;
  for (auto _ : bench) {
    const double c0 = process_cpu_seconds();
    const auto t0 = Clock::now();
    const qm::shell::Reply reply = env.call("plugin_storage_usage", args);
    const auto t1 = Clock::now();
    command_cpu += process_cpu_seconds() - c0;
    const std::uint64_t raw = env.app->body_state<qm::db::Db>().with([](qm::sql::Connection& conn) {
      std::uint64_t sum = 0;
      for (const std::string_view sql : {qm::plugin_data::kPluginKvUsageSql, qm::plugin_data::kPluginDocumentsUsageSql}) {
        qm::sql::Statement st = conn.prepare(sql);
        st.bind(1, sql == qm::plugin_data::kPluginKvUsageSql ? std::string_view("quire-mark-plugin.bench.")
                                                             : std::string_view("bench"));
        while (st.step()) sum += static_cast<std::uint64_t>(st.column_int64(1));
      }
      return sum;
    });
    const auto t2 = Clock::now();
    benchmark::DoNotOptimize(std::get<qm::shell::OkJson>(reply).json.data());
    benchmark::DoNotOptimize(raw);
    command_seconds += std::chrono::duration<double>(t1 - t0).count();
    raw_seconds += std::chrono::duration<double>(t2 - t1).count();
  }
  const double n = static_cast<double>(bench.iterations());
  bench.counters["command_ms"] = command_seconds / n * 1e3;
  bench.counters["raw_ms"] = raw_seconds / n * 1e3;
  bench.counters["command_vs_raw"] = raw_seconds > 0 ? command_seconds / raw_seconds : 0;
  bench.counters["command_cpu_ms"] = command_cpu / n * 1e3;
}
BENCHMARK(BM_PluginStorageUsage10k)->Unit(benchmark::kMillisecond);

}  // namespace
