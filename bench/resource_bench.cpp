// Resources moved through the commands as the web application moves them, each against the least the
// system itself could do with the same file, in one run:
//   BM_ResourceRead: a 1 GiB resource read through 1 MiB `resource_read` calls (dispatch, storage
//     executor, the table's lock, the reply buffer) against read(2) of the same file in 1 MiB chunks.
//     Counters: read_MBps, baseline_MBps, read_vs_baseline (ratio of throughputs), and
//     lock_held_us_per_read, the time the table's lock is held per 1 MiB read, and call_us, the time of a
//     1-byte resource_read (what a call costs besides its bytes).
//   BM_ResourceOpenBook: `resource_open_book` of a 1 GiB book (lookup, blob resolution, the copy into a
//     nameless temporary file) against cp(1) of the same file into the same temporary folder.
//     Counters: open_MBps, cp_MBps, open_vs_cp.
// Both files are in the page cache before timing starts, for the command and the baseline alike; the two
// sides run in turn, chunk by chunk or copy by copy, so that a shared machine's load falls on both.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "bench_clock.h"
#include "blobs/blob_key.h"
#include "blobs/blob_store.h"
#include "core/files.h"
#include "resource_bench_app.h"
#include "db/db.h"

extern char** environ;

namespace {

using qm::bench::Clock;
constexpr std::uint64_t kMiB = 1'048'576;
constexpr std::uint64_t kGiB = 1024 * kMiB;

// A 1 GiB file of bytes that are not zero (so no copy can skip holes), written once per run.
void write_gib(const std::filesystem::path& path) {
  std::vector<std::uint8_t> chunk(kMiB);
  for (std::size_t i = 0; i < chunk.size(); ++i) chunk[i] = static_cast<std::uint8_t>(i * 131 + 7);
  qm::UniqueFd out(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
  for (std::uint64_t i = 0; i < kGiB / kMiB; ++i) (void)qm::write_all(out.get(), chunk);
}

// Reads the whole file once through read(2); the baseline, and the page-cache warm-up.
std::uint64_t read_through(const std::filesystem::path& path) {
  qm::UniqueFd in(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  std::vector<std::uint8_t> buf(kMiB);
  std::uint64_t total = 0;
  for (ssize_t n; (n = ::read(in.get(), buf.data(), buf.size())) > 0;) total += static_cast<std::uint64_t>(n);
  return total;
}

using Bench = ResourceBenchApp;

void BM_ResourceRead(benchmark::State& state) {
  Bench b("qm-bench-resource-read");
  const auto source = b.root / "source.bin";
  write_gib(source);
  read_through(source);
  const std::string id = b.opened_id(b.call("resource_open_file", {{"path", source.string()}}));
  auto& files = b.app->state<qm::resources::ResourceFiles>();
  auto& db = b.app->state<qm::db::Db>();

  double read_seconds = 0, baseline_seconds = 0, lock_seconds = 0, call_seconds = 0;
  std::uint64_t lock_reads = 0;
  std::vector<std::uint8_t> buf(kMiB);
  for (auto _ : state) {
    // Chunk by chunk in turn, so that both sides see the same load on a shared machine.
    qm::UniqueFd baseline(::open(source.c_str(), O_RDONLY | O_CLOEXEC));
    double iteration_seconds = 0;
    for (std::uint64_t offset = 0; offset < kGiB; offset += kMiB) {
      const auto t0 = Clock::now();
      const qm::shell::Reply r = b.call("resource_read", {{"id", id}, {"offset", offset}, {"length", kMiB}});
      benchmark::DoNotOptimize(std::get<qm::shell::OkBytes>(r).bytes.data());
      const auto t1 = Clock::now();
      benchmark::DoNotOptimize(::read(baseline.get(), buf.data(), buf.size()));
      const auto t2 = Clock::now();
      iteration_seconds += std::chrono::duration<double>(t1 - t0).count();
      baseline_seconds += std::chrono::duration<double>(t2 - t1).count();
    }
    read_seconds += iteration_seconds;
    state.SetIterationTime(iteration_seconds);

    // The fixed cost of one call: the same number of 1-byte reads.
    const auto c0 = Clock::now();
    for (std::uint64_t offset = 0; offset < kGiB; offset += kMiB)
      benchmark::DoNotOptimize(b.call("resource_read", {{"id", id}, {"offset", offset}, {"length", 1}}));
    call_seconds += std::chrono::duration<double>(Clock::now() - c0).count();

    // What the body holds the lock for: the sweep, the look-up and the 1 MiB read into its reply buffer.
    for (std::uint64_t offset = 0; offset < kGiB; offset += 16 * kMiB) {
      files.table.with([&](qm::resources::ResourceTable& table) {
        const auto start = Clock::now();
        auto bytes = qm::resources::read_resource(db, files.context_proof, table, Clock::now(), id, offset, kMiB);
        lock_seconds += std::chrono::duration<double>(Clock::now() - start).count();
        benchmark::DoNotOptimize(bytes);
      });
      ++lock_reads;
    }
  }
  const double mb = static_cast<double>(kGiB) / 1e6 * static_cast<double>(state.iterations());
  state.SetBytesProcessed(static_cast<std::int64_t>(kGiB) * state.iterations());
  state.counters["read_MBps"] = mb / read_seconds;
  state.counters["baseline_MBps"] = mb / baseline_seconds;
  state.counters["read_vs_baseline"] = baseline_seconds / read_seconds;
  state.counters["lock_held_us_per_read"] = lock_seconds / static_cast<double>(lock_reads) * 1e6;
  state.counters["call_us"] = call_seconds / static_cast<double>(state.iterations() * (kGiB / kMiB)) * 1e6;
}
BENCHMARK(BM_ResourceRead)->Iterations(5)->UseManualTime()->Unit(benchmark::kMillisecond);

void BM_ResourceOpenBook(benchmark::State& state) {
  Bench b("qm-bench-resource-open");
  const std::string key = "bookfile:bench-book";
  const auto data_dir = b.app->state<qm::db::DataDir>().path();
  const std::string file_name = qm::blobs::percent_encode_blob_key(key);
  std::filesystem::create_directories(data_dir / "blobs");
  const auto blob = data_dir / "blobs" / file_name;
  write_gib(blob);
  read_through(blob);
  b.app->state<qm::db::Db>().with([&](qm::sql::Connection& conn) {
    conn.exec(
        "INSERT INTO books (id, title, author, format, file_name, file_size, created_at, updated_at) "
        "VALUES ('bench-book', 'T', 'A', 'epub', 'b.epub', 1073741824, 'now', 'now')");
    qm::blobs::register_blob_object(conn, key, "application/epub+zip", static_cast<std::int64_t>(kGiB),
                                    std::string(64, 'a'), file_name);
  });
  const std::string cp_target = (b.root / "tmp" / "cp-copy").string();
  const std::string blob_path = blob.string();

  const auto open_book = [&] {
    const auto t0 = Clock::now();
    const qm::shell::Reply opened = b.call("resource_open_book", {{"bookId", "bench-book"}});
    const double seconds = std::chrono::duration<double>(Clock::now() - t0).count();
    b.call("resource_release", {{"id", b.opened_id(opened)}});
    return seconds;
  };
  const auto cp = [&] {
    const auto t0 = Clock::now();
    pid_t pid = 0;
    const char* argv[] = {"cp", blob_path.c_str(), cp_target.c_str(), nullptr};
    ::posix_spawnp(&pid, "cp", nullptr, nullptr, const_cast<char* const*>(argv), environ);
    int status = 0;
    ::waitpid(pid, &status, 0);
    const double seconds = std::chrono::duration<double>(Clock::now() - t0).count();
    std::filesystem::remove(cp_target);
    return seconds;
  };

  // Each copy starts with no dirty pages waiting (a writer is throttled by the ones before it), and the
  // two sides take turns going first.
  double open_seconds = 0, cp_seconds = 0;
  bool open_first = true;
  for (auto _ : state) {
    double o = 0, c = 0;
    ::sync();
    if (open_first) o = open_book(); else c = cp();
    ::sync();
    if (open_first) c = cp(); else o = open_book();
    open_first = !open_first;
    open_seconds += o;
    cp_seconds += c;
    state.SetIterationTime(o);
  }
  const double mb = static_cast<double>(kGiB) / 1e6 * static_cast<double>(state.iterations());
  state.SetBytesProcessed(static_cast<std::int64_t>(kGiB) * state.iterations());
  state.counters["open_MBps"] = mb / open_seconds;
  state.counters["cp_MBps"] = mb / cp_seconds;
  state.counters["open_vs_cp"] = cp_seconds / open_seconds;
}
BENCHMARK(BM_ResourceOpenBook)->Iterations(6)->UseManualTime()->Unit(benchmark::kMillisecond);

}  // namespace
