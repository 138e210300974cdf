// Store throughput of the blob store (staging write with its flush, rename, SHA-256 in memory and the two
// registration statements) against the least any store could do with the same bytes. Baselines:
// - "cp_sha256sum": the programs `cp` and `sha256sum` run on a file of the same bytes, as a user would
//   copy and check a file by hand; counter "store_vs_cp_sha256sum".
// - "copy_sha": a copy of the file inside this process (std::filesystem::copy_file, done by the kernel)
//   followed by the SHA-256 of the bytes in memory; counter "store_vs_copy_sha".
// Neither flushes the copy, and the store does: its file is on the disk before the rename. The same two
// baselines with the copy flushed ("sync --data" after `cp`; fdatasync after the in-process copy) are
// what a store that keeps its promise could do at best: "store_vs_synced_cp_sha256sum" and
// "store_vs_synced_copy_sha". A ratio is the baseline's time over the store's; 1.0 means the store costs
// no more than the baseline. Every side starts with no dirty pages waiting (sync() before each, outside
// the clock), since a writer is throttled by the dirty pages of the ones before it.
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
#include "blobs/blob_store.h"
#include "core/sha256.h"
#include "db/database.h"
#include "folder_flush_seam.h"
#include "run_program.h"

namespace {

void BM_StoreBlobBytes(benchmark::State& state) {
  const auto size = static_cast<std::size_t>(state.range(0)) << 20;
  const auto dir = qm::bench::bench_dir("blobs");
  auto opened = qm::db::open_database(dir / "data");
  const std::vector<std::uint8_t> content = qm::bench::random_bytes(size, 42);

  // The baseline's source file, written once.
  const auto source = dir / "source.bin";
  const auto copy = dir / "copy.bin";
  {
    std::ofstream out(source, std::ios::binary);
    out.write(reinterpret_cast<const char*>(content.data()), static_cast<std::streamsize>(content.size()));
  }

  using qm::bench::Clock;
  const auto seconds_of = [](auto&& step) {
    ::sync();
    const auto t0 = Clock::now();
    step();
    return std::chrono::duration<double>(Clock::now() - t0).count();
  };
  const auto flush_file = [&](const std::filesystem::path& file) {
    const int fd = ::open(file.c_str(), O_WRONLY | O_CLOEXEC);
    if (fd < 0 || ::fdatasync(fd) != 0) state.SkipWithError("the flush of the copy failed");
    if (fd >= 0) ::close(fd);
  };
  double store_seconds = 0;
  double copy_sha_seconds = 0;
  double synced_copy_sha_seconds = 0;
  double cp_sha256sum_seconds = 0;
  double synced_cp_sha256sum_seconds = 0;
  for (auto _ : state) {
    const double s = seconds_of([&] {
      benchmark::DoNotOptimize(qm::blobs::store_blob_bytes(opened.connection, opened.data_dir.path(), "bookfile:bench",
                                                           std::nullopt, content));
    });
    copy_sha_seconds += seconds_of([&] {
      std::filesystem::copy_file(source, copy, std::filesystem::copy_options::overwrite_existing);
      benchmark::DoNotOptimize(qm::sha256(content));
    });
    synced_copy_sha_seconds += seconds_of([&] {
      std::filesystem::copy_file(source, copy, std::filesystem::copy_options::overwrite_existing);
      flush_file(copy);
      benchmark::DoNotOptimize(qm::sha256(content));
    });
    std::filesystem::remove(copy);
    cp_sha256sum_seconds += seconds_of([&] {
      qm::bench::run_program({"cp", source.string(), copy.string()});
      qm::bench::run_program({"sha256sum", copy.string()});
    });
    std::filesystem::remove(copy);
    synced_cp_sha256sum_seconds += seconds_of([&] {
      qm::bench::run_program({"cp", source.string(), copy.string()});
      qm::bench::run_program({"sync", "--data", copy.string()});
      qm::bench::run_program({"sha256sum", copy.string()});
    });
    std::filesystem::remove(copy);
    store_seconds += s;
    state.SetIterationTime(s);
  }
  const double mb = static_cast<double>(size) / 1e6 * static_cast<double>(state.iterations());
  state.SetBytesProcessed(static_cast<std::int64_t>(size) * state.iterations());
  state.counters["store_MBps"] = mb / store_seconds;
  state.counters["cp_sha256sum_MBps"] = mb / cp_sha256sum_seconds;
  state.counters["store_vs_cp_sha256sum"] = cp_sha256sum_seconds / store_seconds;
  state.counters["store_vs_synced_cp_sha256sum"] = synced_cp_sha256sum_seconds / store_seconds;
  state.counters["copy_sha_MBps"] = mb / copy_sha_seconds;
  state.counters["store_vs_copy_sha"] = copy_sha_seconds / store_seconds;
  state.counters["synced_copy_sha_MBps"] = mb / synced_copy_sha_seconds;
  state.counters["store_vs_synced_copy_sha"] = synced_copy_sha_seconds / store_seconds;
  opened.connection = {};
  std::filesystem::remove_all(dir);
}
BENCHMARK(BM_StoreBlobBytes)->Arg(1)->Arg(16)->Arg(64)->Arg(256)->UseManualTime()->Unit(benchmark::kMillisecond);

// A small put_blob (4 KiB) with the blob folder flushed after the rename (and, over a live row, the put's
// durable record written first) against the same put with every folder flush left out, the write as it was
// before its folders were made durable. Arg 0: every put a new key; arg 1: every put over the same live
// key with new content. Each side runs kPuts puts per iteration, the two interleaved. Counters:
// put_us / baseline_put_us (the time of one put), put_vs_baseline (baseline time over the put's; 1.0 means
// the flushes cost nothing) and folder_flushes_per_put.
void BM_PutSmallBlobFolderFlush(benchmark::State& state) {
  constexpr int kPuts = 100;
  const bool over_live_row = state.range(0) == 1;
  const auto dir = qm::bench::bench_dir("small-puts");
  auto opened = qm::db::open_database(dir / "data");
  std::vector<std::uint8_t> content = qm::bench::random_bytes(4096, 7);
  qm::bench::FolderFlushSeam flushed(true);
  qm::bench::FolderFlushSeam unflushed(false);
  int n = 0;
  const auto puts = [&](qm::FileSystem& fs) {
    const auto t0 = qm::bench::Clock::now();
    for (int i = 0; i < kPuts; ++i) {
      ++n;
      content[0] = static_cast<std::uint8_t>(n);
      content[1] = static_cast<std::uint8_t>(n >> 8);
      const std::string key = over_live_row ? std::string("cover:same") : "cover:" + std::to_string(n);
      benchmark::DoNotOptimize(
          qm::blobs::store_blob_bytes(opened.connection, opened.data_dir.path(), key, std::nullopt, content, fs));
    }
    return std::chrono::duration<double>(qm::bench::Clock::now() - t0).count();
  };
  // The folders a first put makes (the blob folder, the records' folder) are made before the clock runs.
  puts(flushed);
  puts(flushed);
  (void)flushed.take_folder_flushes();
  double put_seconds = 0, baseline_seconds = 0;
  int folder_flushes = 0;
  for (auto _ : state) {
    const double s = puts(flushed);
    folder_flushes += flushed.take_folder_flushes();
    baseline_seconds += puts(unflushed);
    put_seconds += s;
    state.SetIterationTime(s);
  }
  const double count = static_cast<double>(kPuts) * static_cast<double>(state.iterations());
  state.counters["put_us"] = put_seconds / count * 1e6;
  state.counters["baseline_put_us"] = baseline_seconds / count * 1e6;
  state.counters["put_vs_baseline"] = baseline_seconds / put_seconds;
  state.counters["folder_flushes_per_put"] = static_cast<double>(folder_flushes) / count;
  opened.connection = {};
  std::filesystem::remove_all(dir);
}
BENCHMARK(BM_PutSmallBlobFolderFlush)->Arg(0)->Arg(1)->Iterations(5)->UseManualTime()->Unit(benchmark::kMillisecond);

}  // namespace
