// Resources moved through the commands as the web application moves them, each against the least the
// system itself could do with the same file, in one run:
//   BM_ResourceRead: a 1 GiB resource read through 1 MiB `resource_read` calls (dispatch, storage
//     executor, the table's lock, the reply buffer) against read(2) of the same file in 1 MiB chunks.
//     Counters: read_MBps, baseline_MBps, read_vs_baseline (ratio of throughputs), and
//     lock_held_us_per_read, the time the table's lock is held per 1 MiB read.
//   BM_ResourceOpenBook: `resource_open_book` of a 1 GiB book (lookup, blob resolution, the copy into a
//     nameless temporary file) against cp(1) of the same file into the same temporary folder.
//     Counters: open_MBps, cp_MBps, open_vs_cp.
// Both files are in the page cache before timing starts, for the command and the baseline alike.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <future>
#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "blobs/blob_key.h"
#include "blobs/blob_store.h"
#include "core/files.h"
#include "resources/resource_files.h"
#include "shell/app_builder.h"
#include "shell/dispatch_table.h"
#include "shell/scripted_host.h"
#include "storage/database.h"
#include "storage/db.h"

extern char** environ;

namespace {

using Clock = std::chrono::steady_clock;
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

// An application on a scripted host with the database, the data directory and the resource table.
struct Bench {
  std::filesystem::path root;
  qm::shell::ScriptedHost host;
  std::shared_ptr<qm::shell::App> app;

  explicit Bench(std::string_view name)
      : root(std::filesystem::temp_directory_path() / (std::string(name) + "-" + std::to_string(::getpid()))) {
    std::filesystem::remove_all(root);
    std::filesystem::create_directories(root / "tmp");
    auto opened = qm::storage::open_database(root / "data");
    qm::shell::AppBuilder builder;
    builder.threads(2, 2);
    builder.manage<qm::storage::DataDir>(opened.data_dir);
    builder.manage<qm::storage::Db>(std::move(opened.connection));
    builder.manage<qm::resources::ResourceFiles>(qm::resources::ContextProof{}, root / "tmp");
    app = builder.build(qm::shell::ShellConfig{"com.quiremark.app", "bench://localhost", {}, {}}, host);
  }
  ~Bench() {
    app.reset();
    std::filesystem::remove_all(root);
  }

  qm::shell::Reply call(std::string cmd, nlohmann::json args) {
    auto promise = std::make_shared<std::promise<qm::shell::Reply>>();
    auto reply = promise->get_future();
    qm::shell::InvokeRequest r;
    r.cmd = std::move(cmd);
    r.body = std::move(args);
    r.window = r.webview = "main";
    r.responder = qm::shell::Responder([promise](qm::shell::Reply v) { promise->set_value(std::move(v)); });
    qm::shell::dispatch_ipc_command(*app, r);
    return reply.get();
  }
  std::string opened_id(const qm::shell::Reply& r) {
    return nlohmann::json::parse(std::get<qm::shell::OkJson>(r).json)["id"].get<std::string>();
  }
};

void BM_ResourceRead(benchmark::State& state) {
  Bench b("qm-bench-resource-read");
  const auto source = b.root / "source.bin";
  write_gib(source);
  read_through(source);
  const std::string id = b.opened_id(b.call("resource_open_file", {{"path", source.string()}}));
  auto& files = b.app->state<qm::resources::ResourceFiles>();
  auto& db = b.app->state<qm::storage::Db>();

  double read_seconds = 0, baseline_seconds = 0, lock_seconds = 0;
  std::uint64_t lock_reads = 0;
  for (auto _ : state) {
    const auto t0 = Clock::now();
    std::uint64_t total = 0;
    for (std::uint64_t offset = 0; offset < kGiB; offset += kMiB) {
      const qm::shell::Reply r = b.call("resource_read", {{"id", id}, {"offset", offset}, {"length", kMiB}});
      total += std::get<qm::shell::OkBytes>(r).bytes.size();
    }
    const auto t1 = Clock::now();
    benchmark::DoNotOptimize(read_through(source));
    const auto t2 = Clock::now();
    benchmark::DoNotOptimize(total);
    read_seconds += std::chrono::duration<double>(t1 - t0).count();
    baseline_seconds += std::chrono::duration<double>(t2 - t1).count();
    state.SetIterationTime(std::chrono::duration<double>(t1 - t0).count());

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
}
BENCHMARK(BM_ResourceRead)->Iterations(3)->UseManualTime()->Unit(benchmark::kMillisecond);

void BM_ResourceOpenBook(benchmark::State& state) {
  Bench b("qm-bench-resource-open");
  const std::string key = "bookfile:bench-book";
  const auto data_dir = b.app->state<qm::storage::DataDir>().path();
  const std::string file_name = qm::blobs::percent_encode_blob_key(key);
  std::filesystem::create_directories(data_dir / "blobs");
  const auto blob = data_dir / "blobs" / file_name;
  write_gib(blob);
  read_through(blob);
  b.app->state<qm::storage::Db>().with([&](qm::sql::Connection& conn) {
    conn.exec(
        "INSERT INTO books (id, title, author, format, file_name, file_size, created_at, updated_at) "
        "VALUES ('bench-book', 'T', 'A', 'epub', 'b.epub', 1073741824, 'now', 'now')");
    qm::blobs::register_blob_object(conn, key, "application/epub+zip", static_cast<std::int64_t>(kGiB),
                                    std::string(64, 'a'), file_name);
  });
  const std::string cp_target = (b.root / "tmp" / "cp-copy").string();
  const std::string blob_path = blob.string();

  double open_seconds = 0, cp_seconds = 0;
  for (auto _ : state) {
    const auto t0 = Clock::now();
    const qm::shell::Reply opened = b.call("resource_open_book", {{"bookId", "bench-book"}});
    const auto t1 = Clock::now();
    b.call("resource_release", {{"id", b.opened_id(opened)}});

    const auto t2 = Clock::now();
    pid_t pid = 0;
    const char* argv[] = {"cp", blob_path.c_str(), cp_target.c_str(), nullptr};
    ::posix_spawnp(&pid, "cp", nullptr, nullptr, const_cast<char* const*>(argv), environ);
    int status = 0;
    ::waitpid(pid, &status, 0);
    const auto t3 = Clock::now();
    std::filesystem::remove(cp_target);

    open_seconds += std::chrono::duration<double>(t1 - t0).count();
    cp_seconds += std::chrono::duration<double>(t3 - t2).count();
    state.SetIterationTime(std::chrono::duration<double>(t1 - t0).count());
  }
  const double mb = static_cast<double>(kGiB) / 1e6 * static_cast<double>(state.iterations());
  state.SetBytesProcessed(static_cast<std::int64_t>(kGiB) * state.iterations());
  state.counters["open_MBps"] = mb / open_seconds;
  state.counters["cp_MBps"] = mb / cp_seconds;
  state.counters["open_vs_cp"] = cp_seconds / open_seconds;
}
BENCHMARK(BM_ResourceOpenBook)->Iterations(5)->UseManualTime()->Unit(benchmark::kMillisecond);

}  // namespace
