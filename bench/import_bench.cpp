// Staging a large book from a picked path (open, SHA-256 through the open file, duplicate look-up, copy
// into the blob store with its flush, registration) against `cp` of the same file followed by
// `sha256sum` of it, the least any import could do, in one run. Counters: stage_MBps, cp_sha256sum_MBps,
// stage_vs_baseline (baseline time over staging time; 1.0 means staging costs no more than the
// baseline), peak_rss_MB (the process's peak resident memory during the staging, which must not grow
// with the file), and db_max_wait_ms / db_turns: the longest wait and the number of turns of a second
// thread that takes `Db` over and over while the import runs, which shows the lock is free while the file
// is hashed and copied.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "bench_clock.h"
#include "bench_dir.h"
#include "db/database.h"
#include "db/db.h"
#include "folder_flush_seam.h"
#include "import/book_import.h"
#include "peak_rss.h"

namespace {

namespace fs = std::filesystem;
using qm::bench::Clock;

// Writes `size` pseudo-random bytes in pieces of 1 MiB, so the benchmark's own memory stays small.
void write_random_file(const fs::path& path, std::size_t size) {
  std::ofstream out(path, std::ios::binary);
  std::vector<char> piece(1 << 20);
  std::mt19937_64 gen(42);
  for (std::size_t done = 0; done < size; done += piece.size()) {
    for (std::size_t i = 0; i + 8 <= piece.size(); i += 8) {
      const std::uint64_t v = gen();
      for (int b = 0; b < 8; ++b) piece[i + b] = static_cast<char>(v >> (8 * b));
    }
    out.write(piece.data(), static_cast<std::streamsize>(std::min(piece.size(), size - done)));
  }
}

// A path import needs neither resources nor the import cache.
class NoSources final : public qm::import::ImportSources {
 public:
  qm::UniqueFd take_resource(std::string_view) override { std::abort(); }
  fs::path local_data_dir() override { std::abort(); }
};

void BM_StageImportFromPath(benchmark::State& state) {
  const auto size = static_cast<std::size_t>(state.range(0)) << 20;
  const fs::path dir = qm::bench::bench_dir("import");
  fs::create_directories(dir);
  auto opened = qm::db::open_database(dir / "data");
  qm::db::Db db(std::move(opened.connection));
  const fs::path source = dir / "book.cbz";
  write_random_file(source, size);
  const std::string baseline =
      "cp '" + source.string() + "' '" + (dir / "copy.cbz").string() + "' && sha256sum '" + source.string() + "' >/dev/null";
  const qm::import::StageImportRequest request{"bench", "txt", std::nullopt, std::nullopt,
                                               qm::import::PathSource{source.string()}};
  NoSources sources;

  double stage_seconds = 0, baseline_seconds = 0, peak_rss = 0, max_wait_ms = 0;
  std::uint64_t turns = 0;
  for (auto _ : state) {
    // A second thread takes the lock over and over while the import runs.
    std::atomic<bool> running{true};
    std::thread contender([&] {
      while (running.load()) {
        const auto asked = Clock::now();
        db.with([](qm::sql::Connection&) {});
        max_wait_ms = std::max(max_wait_ms, std::chrono::duration<double, std::milli>(Clock::now() - asked).count());
        ++turns;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
      }
    });
    qm::bench::reset_peak_rss();
    const double rss_before = qm::bench::current_rss_bytes();
    const auto t0 = Clock::now();
    const auto result = qm::import::run_book_import(db, dir / "data", request, sources);
    const auto t1 = Clock::now();
    peak_rss = std::max(peak_rss, qm::bench::peak_rss_bytes() - rss_before);
    running = false;
    contender.join();
    benchmark::DoNotOptimize(result);
    if (std::system(baseline.c_str()) != 0) state.SkipWithError("cp or sha256sum failed");
    const auto t2 = Clock::now();
    const double s = std::chrono::duration<double>(t1 - t0).count();
    stage_seconds += s;
    baseline_seconds += std::chrono::duration<double>(t2 - t1).count();
    state.SetIterationTime(s);
  }
  const double mb = static_cast<double>(size) / 1e6 * static_cast<double>(state.iterations());
  state.SetBytesProcessed(static_cast<std::int64_t>(size) * state.iterations());
  state.counters["stage_MBps"] = mb / stage_seconds;
  state.counters["cp_sha256sum_MBps"] = mb / baseline_seconds;
  state.counters["stage_vs_baseline"] = baseline_seconds / stage_seconds;
  state.counters["peak_rss_MB"] = peak_rss / 1e6;
  state.counters["db_max_wait_ms"] = max_wait_ms;
  state.counters["db_turns"] = static_cast<double>(turns) / static_cast<double>(state.iterations());
  fs::remove_all(dir);
}
// Importing 200 small books (4 KiB each, a fresh id each) from picked paths with the blob folder flushed
// after each book file's rename, against the same imports with the folder flushes left out (the import as
// it was before its file was made durable in its folder), the two sides interleaved in one run. Counters:
// import_ms / baseline_import_ms (200 books), import_vs_baseline (baseline time over the import's) and
// folder_flushes_per_book.
class SeamSources final : public qm::import::ImportSources {
 public:
  explicit SeamSources(qm::FileSystem& fs) : fs_(fs) {}
  qm::UniqueFd take_resource(std::string_view) override { std::abort(); }
  fs::path local_data_dir() override { std::abort(); }
  qm::FileSystem& file_system() override { return fs_; }

 private:
  qm::FileSystem& fs_;
};

void BM_Import200SmallBooksFolderFlush(benchmark::State& state) {
  constexpr int kBooks = 200;
  const fs::path dir = qm::bench::bench_dir("import-small");
  fs::create_directories(dir / "books");
  auto opened = qm::db::open_database(dir / "data");
  qm::db::Db db(std::move(opened.connection));
  for (int i = 0; i < kBooks; ++i) {
    std::ofstream out(dir / "books" / (std::to_string(i) + ".txt"), std::ios::binary);
    std::string text(4096, 'a');
    text.replace(0, std::to_string(i).size(), std::to_string(i));
    out << text;
  }
  qm::bench::FolderFlushSeam flushed(true);
  qm::bench::FolderFlushSeam unflushed(false);
  SeamSources flushed_sources(flushed);
  SeamSources unflushed_sources(unflushed);
  int round = 0;
  const auto import_all = [&](SeamSources& sources) {
    ++round;
    const auto t0 = Clock::now();
    for (int i = 0; i < kBooks; ++i) {
      const qm::import::StageImportRequest request{
          "r" + std::to_string(round) + "-" + std::to_string(i), "txt", std::nullopt, std::nullopt,
          qm::import::PathSource{(dir / "books" / (std::to_string(i) + ".txt")).string()}};
      benchmark::DoNotOptimize(qm::import::run_book_import(db, dir / "data", request, sources));
    }
    return std::chrono::duration<double>(Clock::now() - t0).count();
  };
  (void)import_all(flushed_sources);  // the blob folder is made before the clock runs
  (void)flushed.take_folder_flushes();
  double import_seconds = 0, baseline_seconds = 0;
  int folder_flushes = 0;
  for (auto _ : state) {
    // Fresh content each round, so that no book is a duplicate of an earlier one.
    for (int i = 0; i < kBooks; ++i) {
      std::ofstream out(dir / "books" / (std::to_string(i) + ".txt"), std::ios::binary | std::ios::app);
      out << 'r';
    }
    const double s = import_all(flushed_sources);
    folder_flushes += flushed.take_folder_flushes();
    for (int i = 0; i < kBooks; ++i) {
      std::ofstream out(dir / "books" / (std::to_string(i) + ".txt"), std::ios::binary | std::ios::app);
      out << 'b';
    }
    baseline_seconds += import_all(unflushed_sources);
    import_seconds += s;
    state.SetIterationTime(s);
  }
  const double rounds = static_cast<double>(state.iterations());
  state.counters["import_ms"] = import_seconds / rounds * 1e3;
  state.counters["baseline_import_ms"] = baseline_seconds / rounds * 1e3;
  state.counters["import_vs_baseline"] = baseline_seconds / import_seconds;
  state.counters["folder_flushes_per_book"] = static_cast<double>(folder_flushes) / (rounds * kBooks);
  fs::remove_all(dir);
}
BENCHMARK(BM_Import200SmallBooksFolderFlush)->Iterations(3)->UseManualTime()->Unit(benchmark::kMillisecond);

BENCHMARK(BM_StageImportFromPath)->Arg(16)->Arg(500)->Iterations(3)->UseManualTime()->Unit(benchmark::kMillisecond);

}  // namespace
