// The copying run of the backup capture against the standard tools on the same tree:
// - BM_CaptureCopy: 2,000 blob files of 2 GB together (sizes from 4 KiB to about 2 MiB, and one of
//   64 MiB, so that memory cannot grow with a file) captured into a stage through FileCapture: each file
//   read once, hashed, written and flushed. The baseline in the same run is `cp -r` of the folder then
//   `sha256sum` of every file, as a user would copy and check a tree by hand; counter "capture_vs_cp_sha256sum"
//   (their seconds over ours: at least 0.8 is the goal). The capture flushes every copy, which `cp` does
//   not: "capture_vs_synced_cp_sha256sum" adds `sync --data` of the copies to the baseline, what a copy
//   that keeps its promise costs at best.
// - "peak_rss_MiB": the process's peak resident memory during the capture (the goal: under 64 MiB).
#include <benchmark/benchmark.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "backup/file_capture.h"
#include "bench_clock.h"
#include "bench_dir.h"
#include "peak_rss.h"
#include "random_bytes.h"
#include "run_program.h"

namespace {

namespace fs = std::filesystem;
using qm::bench::Clock;
using qm::bench::seconds_since;

constexpr int kFiles = 2000;
constexpr std::uint64_t kTotalBytes = 2'000'000'000;
constexpr std::uint64_t kLargeFile = 64ull << 20;

// The scratch folder of the run with its data directory: "blobs" with kFiles files of kTotalBytes.
fs::path write_capture_source() {
  fs::path d = qm::bench::bench_dir("backup-capture");
  fs::create_directories(d / "data/blobs");
  const std::vector<std::uint8_t> pool = qm::bench::random_bytes(4u << 20, 7);
  // Sizes spread from 4 KiB up, scaled so that the small files and the large one make the total.
  std::vector<std::uint64_t> sizes(kFiles);
  std::uint64_t weights = 0;
  for (int i = 1; i < kFiles; ++i) weights += sizes[i] = 4096 + static_cast<std::uint64_t>(i * 7919 % 1999) * 1000;
  sizes[0] = kLargeFile;
  const std::uint64_t rest = kTotalBytes - kLargeFile;
  std::uint64_t sum = kLargeFile;
  for (int i = 1; i < kFiles; ++i) sum += sizes[i] = sizes[i] * rest / weights;
  sizes[kFiles - 1] += kTotalBytes - sum;
  for (int i = 0; i < kFiles; ++i) {
    std::ofstream out(d / "data/blobs" / ("bookfile%3A" + std::to_string(i)), std::ios::binary);
    for (std::uint64_t left = sizes[i], at = static_cast<std::uint64_t>(i) * 4099; left > 0;) {
      const std::uint64_t offset = at % (pool.size() / 2);
      const std::uint64_t n = std::min<std::uint64_t>(left, pool.size() / 2);
      out.write(reinterpret_cast<const char*>(pool.data() + offset), static_cast<std::streamsize>(n));
      left -= n;
      at += n + 1;
    }
  }
  return d;
}

void BM_CaptureCopy(benchmark::State& state) {
  const fs::path root = write_capture_source();
  const fs::path data = root / "data", stage = root / "stage", copy = root / "copy";
  double ours = 0, baseline = 0, synced_baseline = 0, peak = 0;
  for (auto _ : state) {
    fs::remove_all(stage);
    fs::create_directories(stage);
    qm::bench::reset_peak_rss();
    const auto t0 = Clock::now();
    qm::backup::FileCapture capture;
    capture.source_root = data;
    capture.destination_root = stage;
    capture.copy = true;
    qm::backup::capture_managed_blobs(capture);
    benchmark::DoNotOptimize(qm::backup::collect_captured_files(capture));
    ours += seconds_since(t0);
    peak = std::max(peak, qm::bench::peak_rss_bytes());

    state.PauseTiming();
    fs::remove_all(stage);
    for (const bool synced : {false, true}) {
      fs::remove_all(copy);
      const auto t1 = Clock::now();
      qm::bench::run_program({"cp", "-r", (data / "blobs").string(), copy.string()});
      if (synced) qm::bench::run_program({"sh", "-c", "sync --data \"$0\"/*", copy.string()});
      qm::bench::run_program({"sh", "-c", "sha256sum \"$0\"/*", copy.string()});
      (synced ? synced_baseline : baseline) += seconds_since(t1);
    }
    fs::remove_all(copy);
    state.ResumeTiming();
  }
  const double mb = static_cast<double>(kTotalBytes) * static_cast<double>(state.iterations()) / 1e6;
  state.counters["capture_MBps"] = mb / ours;
  state.counters["cp_sha256sum_MBps"] = mb / baseline;
  state.counters["capture_vs_cp_sha256sum"] = baseline / ours;
  state.counters["capture_vs_synced_cp_sha256sum"] = synced_baseline / ours;
  state.counters["peak_rss_MiB"] = peak / (1024.0 * 1024.0);
  fs::remove_all(root);
}
BENCHMARK(BM_CaptureCopy)->Unit(benchmark::kSecond)->Iterations(2)->UseRealTime();

}  // namespace
