// The qmplugin scheme: serving a 10 MiB plugin file through the responder (the URL read, the plugins
// directory resolved, the tree walked without links, the whole file read into the response) against
// reading the same file into memory with open, fstat and read, in one run; and the first request of a
// process, which waits for the shipped extraction into an empty data folder.
// Counters: serve_ms, read_ms, serve_vs_read (goal ≤ 1.3, serve_ms < 50); first_request_ms (goal < 1000).
#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <vector>

#include "bench_clock.h"
#include "bench_dir.h"
#include "commands/plugin_protocol.h"
#include "plugins/bundled_plugins.h"
#include "plugins/plugin_scheme.h"
#include "shell/app.h"
#include "shell/app_builder.h"
#include "support/scripted_host.h"

namespace {

namespace fs = std::filesystem;
using qm::bench::Clock;

// An application whose data directory is <root>/data/com.quiremark.app.
struct SchemeBenchApp {
  fs::path root;
  qm::shell::ScriptedHost host;
  std::shared_ptr<qm::shell::App> app;

  explicit SchemeBenchApp(std::string_view name)
      : root(qm::bench::bench_dir(name)) {
    fs::create_directories(root);
    qm::shell::AppBuilder builder;
    builder.threads(1, 1);
    builder.env([data = (root / "data").string()](std::string_view var) -> std::optional<std::string> {
      if (var == "XDG_DATA_HOME") return data;
      return std::nullopt;
    });
    qm::shell::ShellConfig config{"com.quiremark.app", "bench://localhost", {}, {}};
    config.version = "0.6.1";
    app = builder.build(std::move(config), host);
  }
  ~SchemeBenchApp() {
    app.reset();
    std::error_code ec;
    fs::remove_all(root, ec);
  }
  fs::path data_dir() const { return root / "data" / "com.quiremark.app"; }
};

std::vector<std::uint8_t> read_whole(const fs::path& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  struct stat st {};
  ::fstat(fd, &st);
  std::vector<std::uint8_t> bytes(static_cast<std::size_t>(st.st_size));
  std::size_t got = 0;
  while (got < bytes.size()) {
    const ssize_t n = ::read(fd, bytes.data() + got, bytes.size() - got);
    if (n <= 0) break;
    got += static_cast<std::size_t>(n);
  }
  ::close(fd);
  return bytes;
}

void BM_PluginSchemeServe10MiB(benchmark::State& state) {
  SchemeBenchApp bench("plugin-scheme");
  const fs::path file = bench.data_dir() / "plugins/bench/big.wasm";
  fs::create_directories(file.parent_path());
  {
    std::vector<char> bytes(10 << 20);
    for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<char>(i * 2654435761u >> 24);
    std::ofstream(file, std::ios::binary).write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  }
  // The installed pair only: the shipped root is computed once, before the timing.
  qm::commands::shipped_plugins_root(*bench.app);
  qm::shell::SchemeRequest request;
  request.uri = "qmplugin://localhost/bench/big.wasm";
  double serve_s = 0, read_s = 0;
  for (auto _ : state) {
    const auto t0 = Clock::now();
    qm::shell::SchemeResponse response = qm::commands::respond_plugin_protocol(*bench.app, request);
    const auto t1 = Clock::now();
    std::vector<std::uint8_t> baseline = read_whole(file);
    const auto t2 = Clock::now();
    if (response.status != 200 || response.body.size() != baseline.size()) state.SkipWithError("not served");
    benchmark::DoNotOptimize(response.body.data());
    benchmark::DoNotOptimize(baseline.data());
    serve_s += std::chrono::duration<double>(t1 - t0).count();
    read_s += std::chrono::duration<double>(t2 - t1).count();
    state.SetIterationTime(std::chrono::duration<double>(t1 - t0).count());
  }
  const double n = static_cast<double>(state.iterations());
  state.counters["serve_ms"] = serve_s / n * 1e3;
  state.counters["read_ms"] = read_s / n * 1e3;
  state.counters["serve_vs_read"] = serve_s / read_s;
  state.SetBytesProcessed(static_cast<std::int64_t>(10 << 20) * state.iterations());
}
BENCHMARK(BM_PluginSchemeServe10MiB)->Iterations(50)->UseManualTime()->Unit(benchmark::kMillisecond);

// The first request of a run through the responder: it waits for the extraction of every shipped plugin
// into an empty data folder, then reads its file. A fresh once-only root each time, as a new process has.
void BM_PluginSchemeFirstRequest(benchmark::State& state) {
  double total_s = 0;
  for (auto _ : state) {
    SchemeBenchApp bench("plugin-scheme-first");
    qm::plugins::ShippedPluginsRoot root;
    qm::plugins::PluginTreeRoots roots;
    roots.plugins_dir = [&]() -> std::optional<fs::path> { return bench.data_dir() / "plugins"; };
    roots.shipped_root = [&] {
      return root.get([&] {
        return qm::plugins::extract_bundled_plugins(bench.data_dir(), "0.6.1", qm::plugins::embedded_bundled_plugins());
      });
    };
    const auto t0 = Clock::now();
    const qm::plugins::PluginFileResponse response =
        qm::plugins::respond_plugin_path("/editorial-themes/assets/eb-garamond-latin-400.woff2", roots);
    const auto t1 = Clock::now();
    const std::vector<std::uint8_t>& bytes = response.body;
    if (bytes.empty()) state.SkipWithError("not extracted");
    total_s += std::chrono::duration<double>(t1 - t0).count();
    state.SetIterationTime(std::chrono::duration<double>(t1 - t0).count());
  }
  state.counters["first_request_ms"] = total_s / static_cast<double>(state.iterations()) * 1e3;
}
BENCHMARK(BM_PluginSchemeFirstRequest)->Iterations(10)->UseManualTime()->Unit(benchmark::kMillisecond);

}  // namespace
