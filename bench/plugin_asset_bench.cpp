// Two costs of the plugin asset store against the least the same work could cost.
// BM_OpenPluginAsset: opening a 10 MiB asset (revision check, registry row, one open and a full SHA-256
// pass through that descriptor) against opening the same file and hashing it in 1 MiB reads. Counters:
// open_ms, read_sha_ms and open_vs_read_sha (ratio of the two times; the goal is at most 1.2).
// BM_ReconcileOwner: reconciling one owner while "blobs" holds 50,000 files of other owners against
// listing that folder's names. Counters: reconcile_ms, list_ms and reconcile_vs_list (goal at most 3).
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "random_bytes.h"
#include "bench_clock.h"
#include "bench_dir.h"
#include "blobs/blob_key.h"
#include "core/sha256.h"
#include "core/unique_fd.h"
#include "db/database.h"
#include "plugins/plugin_asset_reconcile.h"
#include "plugins/plugin_asset_store.h"

namespace {

namespace fs = std::filesystem;
using qm::bench::Clock;

using qm::bench::bench_dir;

// Mean milliseconds of the measured work and of its baseline, and their ratio.
void report(benchmark::State& state, double seconds, double baseline_seconds, const std::string& name,
            const std::string& baseline_name) {
  const auto n = static_cast<double>(state.iterations());
  state.counters[name + "_ms"] = seconds * 1e3 / n;
  state.counters[baseline_name + "_ms"] = baseline_seconds * 1e3 / n;
  state.counters[name + "_vs_" + baseline_name] = seconds / baseline_seconds;
}

std::string read_and_hash(const fs::path& path) {
  qm::UniqueFd f(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  std::vector<std::uint8_t> buf(1 << 20);
  qm::Sha256 hash;
  for (ssize_t n; (n = ::read(f.get(), buf.data(), buf.size())) > 0;)
    hash.update(std::span<const std::uint8_t>(buf.data(), static_cast<std::size_t>(n)));
  return hash.finish_hex();
}

void BM_OpenPluginAsset(benchmark::State& state) {
  const fs::path dir = bench_dir("asset-open");
  fs::create_directories(dir);
  auto opened = qm::db::open_database(dir / "data");
  const std::vector<std::uint8_t> random = qm::bench::random_bytes(10 << 20, 7);
  const std::string content(random.begin(), random.end());
  const fs::path source = dir / "source.bin";
  std::ofstream(source, std::ios::binary).write(content.data(), static_cast<std::streamsize>(content.size()));
  const auto stored = qm::plugins::store_plugin_asset(opened.connection, opened.data_dir.path(), "bench", "k",
                                                      std::nullopt, "n", "a/b",
                                                      qm::UniqueFd(::open(source.c_str(), O_RDONLY | O_CLOEXEC)));
  const fs::path file = opened.data_dir.path() / "blobs" /
                        qm::blobs::percent_encode_blob_key("pluginasset:bench:" + qm::sha256_hex(content));

  double open_seconds = 0;
  double baseline_seconds = 0;
  for (auto _ : state) {
    const auto t0 = Clock::now();
    auto asset = qm::plugins::open_plugin_asset(opened.connection, opened.data_dir.path(), "bench", "k",
                                                stored.asset.revision);
    const auto t1 = Clock::now();
    const std::string digest = read_and_hash(file);
    const auto t2 = Clock::now();
    benchmark::DoNotOptimize(asset);
    benchmark::DoNotOptimize(digest);
    open_seconds += std::chrono::duration<double>(t1 - t0).count();
    baseline_seconds += std::chrono::duration<double>(t2 - t1).count();
  }
  report(state, open_seconds, baseline_seconds, "open", "read_sha");
  opened.connection = {};
  fs::remove_all(dir);
}
BENCHMARK(BM_OpenPluginAsset)->Unit(benchmark::kMillisecond);

void BM_ReconcileOwner(benchmark::State& state) {
  const fs::path dir = bench_dir("asset-reconcile");
  fs::create_directories(dir);
  auto opened = qm::db::open_database(dir / "data");
  const fs::path blobs = opened.data_dir.path() / "blobs";
  fs::create_directories(blobs);
  for (int i = 0; i < 50'000; ++i) {
    const std::string owner = "owner" + std::to_string(i % 100);
    const std::string name = qm::blobs::percent_encode_blob_key("pluginasset:" + owner + ":" +
                                                                qm::sha256_hex(std::to_string(i)));
    qm::UniqueFd(::open((blobs / name).c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644));
  }

  double reconcile_seconds = 0;
  double baseline_seconds = 0;
  for (auto _ : state) {
    const auto t0 = Clock::now();
    qm::plugins::reconcile_plugin_asset_blobs(opened.connection, opened.data_dir.path(), "bench");
    const auto t1 = Clock::now();
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(blobs)) names.push_back(entry.path().filename().string());
    const auto t2 = Clock::now();
    benchmark::DoNotOptimize(names);
    reconcile_seconds += std::chrono::duration<double>(t1 - t0).count();
    baseline_seconds += std::chrono::duration<double>(t2 - t1).count();
  }
  report(state, reconcile_seconds, baseline_seconds, "reconcile", "list");
  opened.connection = {};
  fs::remove_all(dir);
}
BENCHMARK(BM_ReconcileOwner)->Unit(benchmark::kMillisecond);

}  // namespace
