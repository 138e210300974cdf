// Cost of reading one stored secret of 4 KiB as secret_get does it (the row read, then the key file read
// afresh and the AES-256-GCM open), side by side with the baseline of the same row read and one open
// under a key already held in memory. The difference is the key file read on every call.
//     Counters: secret_get_us, baseline_us (per call) and secret_get_vs_baseline (ratio of times).
#include <benchmark/benchmark.h>
#include <nlohmann/json.hpp>

#include <chrono>
#include <string>

#include "bench_clock.h"
#include "core/sqlite.h"
#include "db/database.h"
#include "secrets/sealed_secret.h"
#include "secrets/secret_key_file.h"
#include "secrets/secret_queries.h"
#include "secrets/secret_rows.h"
#include "support/temp_dir.h"

namespace {

using qm::bench::Clock;

void BM_SecretGet4KiB(benchmark::State& state) {
  qm::testing_support::TempDir dir;
  qm::db::OpenedDatabase opened = qm::db::open_database(dir.path());
  qm::sql::Connection& conn = opened.connection;
  const std::string value(4096, 'k');
  {
    const qm::secrets::SecretCipher cipher = qm::secrets::load_or_create_secret_key(dir.path());
    qm::secrets::store_secret_row(conn, "bench", qm::secrets::encrypt_secret(cipher, value), false, std::nullopt);
  }
  const qm::secrets::SecretCipher cached = qm::secrets::load_or_create_secret_key(dir.path());
  double get_seconds = 0;
  double baseline_seconds = 0;
  for (auto _ : state) {
    const auto t0 = Clock::now();
    const auto sealed = qm::secrets::query_secret_value_json(conn, "bench");
    benchmark::DoNotOptimize(qm::secrets::open_stored_secret(dir.path(), *sealed));
    const auto t1 = Clock::now();
    const auto row = qm::secrets::query_secret_value_json(conn, "bench");
    benchmark::DoNotOptimize(qm::secrets::open_sealed_secret(cached, qm::secrets::parse_sealed_secret(*row)));
    const auto t2 = Clock::now();
    get_seconds += std::chrono::duration<double>(t1 - t0).count();
    baseline_seconds += std::chrono::duration<double>(t2 - t1).count();
  }
  const double n = static_cast<double>(state.iterations());
  state.counters["secret_get_us"] = get_seconds / n * 1e6;
  state.counters["baseline_us"] = baseline_seconds / n * 1e6;
  state.counters["secret_get_vs_baseline"] = baseline_seconds > 0 ? get_seconds / baseline_seconds : 0;
}
BENCHMARK(BM_SecretGet4KiB)->Unit(benchmark::kMicrosecond);

}  // namespace
