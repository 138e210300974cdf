// Store throughput of the blob store (staging write with its flush, rename, SHA-256 in memory and the two
// registration statements) against a plain file copy of the same bytes followed by their SHA-256, the
// least any store could do. Counters: store_MBps, copy_sha_MBps and store_vs_copy_sha (the ratio of the
// two throughputs; 1.0 means the store costs no more than the baseline). The store flushes its file to
// the disk before the rename, the copy does not: "synced_copy_sha_MBps" and "store_vs_synced_copy_sha"
// compare with the same copy flushed (fdatasync) as well, the least a store that flushes could do.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "blobs/blob_store.h"
#include "core/sha256.h"
#include "db/database.h"

namespace {

std::vector<std::uint8_t> random_content(std::size_t size) {
  std::vector<std::uint8_t> bytes(size);
  std::mt19937_64 gen(42);
  for (std::size_t i = 0; i + 8 <= size; i += 8) {
    const std::uint64_t v = gen();
    for (int b = 0; b < 8; ++b) bytes[i + b] = static_cast<std::uint8_t>(v >> (8 * b));
  }
  return bytes;
}

void BM_StoreBlobBytes(benchmark::State& state) {
  const auto size = static_cast<std::size_t>(state.range(0)) << 20;
  const auto dir = std::filesystem::temp_directory_path() / ("qm-bench-blobs-" + std::to_string(::getpid()));
  std::filesystem::remove_all(dir);
  auto opened = qm::storage::open_database(dir / "data");
  const std::vector<std::uint8_t> content = random_content(size);

  // The baseline's source file, written once.
  const auto source = dir / "source.bin";
  const auto copy = dir / "copy.bin";
  {
    std::ofstream out(source, std::ios::binary);
    out.write(reinterpret_cast<const char*>(content.data()), static_cast<std::streamsize>(content.size()));
  }

  using Clock = std::chrono::steady_clock;
  double store_seconds = 0;
  double baseline_seconds = 0;
  double synced_baseline_seconds = 0;
  for (auto _ : state) {
    const auto t0 = Clock::now();
    const auto digest =
        qm::blobs::store_blob_bytes(opened.connection, opened.data_dir.path(), "bookfile:bench", std::nullopt, content);
    const auto t1 = Clock::now();
    std::filesystem::copy_file(source, copy, std::filesystem::copy_options::overwrite_existing);
    const auto sha = qm::sha256(content);
    const auto t2 = Clock::now();
    std::filesystem::copy_file(source, copy, std::filesystem::copy_options::overwrite_existing);
    const int copied = ::open(copy.c_str(), O_WRONLY | O_CLOEXEC);
    if (copied < 0 || ::fdatasync(copied) != 0) state.SkipWithError("the flush of the copy failed");
    ::close(copied);
    const auto synced_sha = qm::sha256(content);
    const auto t3 = Clock::now();
    benchmark::DoNotOptimize(digest);
    benchmark::DoNotOptimize(sha);
    benchmark::DoNotOptimize(synced_sha);
    const double s = std::chrono::duration<double>(t1 - t0).count();
    store_seconds += s;
    baseline_seconds += std::chrono::duration<double>(t2 - t1).count();
    synced_baseline_seconds += std::chrono::duration<double>(t3 - t2).count();
    state.SetIterationTime(s);
  }
  const double mb = static_cast<double>(size) / 1e6 * static_cast<double>(state.iterations());
  state.SetBytesProcessed(static_cast<std::int64_t>(size) * state.iterations());
  state.counters["store_MBps"] = mb / store_seconds;
  state.counters["copy_sha_MBps"] = mb / baseline_seconds;
  state.counters["store_vs_copy_sha"] = baseline_seconds / store_seconds;
  state.counters["synced_copy_sha_MBps"] = mb / synced_baseline_seconds;
  state.counters["store_vs_synced_copy_sha"] = synced_baseline_seconds / store_seconds;
  opened.connection = {};
  std::filesystem::remove_all(dir);
}
BENCHMARK(BM_StoreBlobBytes)->Arg(1)->Arg(16)->Arg(64)->Arg(256)->UseManualTime()->Unit(benchmark::kMillisecond);

}  // namespace
