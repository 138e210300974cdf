// The backup task machinery against the least the system itself does, side by side in one run:
//   BM_QuietCheckpoint: a progress checkpoint that neither cancels nor sends (an unchanged phase within
//     150 ms) against one relaxed atomic load plus one steady-clock read. Counters: checkpoint_ns,
//     baseline_ns, checkpoint_vs_baseline (the bound is 2).
//   BM_StaleStageScan: the start-up scan of a full root of stale stages (9,999 stages, each a lease
//     file and one member, and ".control") against `rm -rf` of the same tree, in CPU time (user and
//     system; on a shared machine the wall time of file-system work is mostly waiting). Counters:
//     scan_ms, rm_ms, rm_vs_scan (the time of rm -rf over the time of the scan; the bound is at least 0.5),
//     and the wall times scan_wall_ms and rm_wall_ms for reference.
// The two sides run in turn, so that a shared machine's load falls on both.
#include <benchmark/benchmark.h>
#include <sqlite3.h>
#include <sys/resource.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "backup/backup_progress.h"
#include "backup/backup_staging.h"
#include "bench_clock.h"
#include "bench_dir.h"
#include "core/files.h"

namespace {

using qm::bench::Clock;
using qm::bench::seconds_since;
namespace fs = std::filesystem;

void BM_QuietCheckpoint(benchmark::State& state) {
  qm::backup::BackupTasks tasks;
  const qm::backup::BackupTaskGuard guard =
      qm::backup::register_backup_task({tasks, "main", "0f8fad5b-d9cb-469f-a165-70867728950e"});
  qm::backup::PhaseReporter reporter =
      qm::backup::start_phase_reporter(tasks, [](const std::string&) { return true; });
  qm::backup::backup_progress_checkpoint(reporter, guard, qm::backup::BackupPhase::comparingRows);
  std::atomic<bool> flag{false};
  constexpr int kCalls = 100000;
  double checkpoint_seconds = 0, baseline_seconds = 0;
  for (auto _ : state) {
    const auto t0 = Clock::now();
    for (int i = 0; i < kCalls; ++i) {
      qm::backup::backup_progress_checkpoint(reporter, guard, qm::backup::BackupPhase::comparingRows);
    }
    const double c = seconds_since(t0);
    const auto t1 = Clock::now();
    for (int i = 0; i < kCalls; ++i) {
      benchmark::DoNotOptimize(flag.load(std::memory_order_relaxed));
      benchmark::DoNotOptimize(std::chrono::steady_clock::now());
    }
    baseline_seconds += seconds_since(t1);
    checkpoint_seconds += c;
    state.SetIterationTime(c);
  }
  const double n = static_cast<double>(state.iterations()) * kCalls;
  state.counters["checkpoint_ns"] = checkpoint_seconds / n * 1e9;
  state.counters["baseline_ns"] = baseline_seconds / n * 1e9;
  state.counters["checkpoint_vs_baseline"] = checkpoint_seconds / baseline_seconds;
}
BENCHMARK(BM_QuietCheckpoint)->Iterations(50)->UseManualTime()->Unit(benchmark::kMicrosecond);

// A lease as a run that crashed leaves it: valid, unlocked.
std::string stale_lease_bytes(const fs::path& dir) {
  const fs::path path = dir / "template.sqlite";
  {
    sqlite3* db = nullptr;
    sqlite3_open(path.c_str(), &db);
    sqlite3_exec(db, "PRAGMA journal_mode=DELETE; PRAGMA application_id=1364017739; PRAGMA user_version=1;", nullptr,
                 nullptr, nullptr);
    sqlite3_close(db);
  }
  std::string bytes = qm::read_file(path);
  fs::remove(path);
  return bytes;
}

// The most stages a root holds: with ".control" they make the 10,000 entries a scan handles.
constexpr int kStages = 9999;

void make_stale_stages(const fs::path& root, const std::string& lease, int count) {
  fs::create_directories(root);
  for (int i = 0; i < count; ++i) {
    std::string name = std::to_string(i);
    name = "stage-" + std::string(16 - name.size(), 'a') + name;
    fs::create_directory(root / name);
    std::ofstream(root / name / ".lease.sqlite", std::ios::binary) << lease;
    std::ofstream(root / name / "database.sqlite", std::ios::binary) << "decrypted";
  }
}

// User and system CPU seconds of this process (RUSAGE_SELF) or of its waited-for children.
double rusage_seconds(int who) {
  rusage usage{};
  ::getrusage(who, &usage);
  const auto seconds = [](const timeval& t) { return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) * 1e-6; };
  return seconds(usage.ru_utime) + seconds(usage.ru_stime);
}

void BM_StaleStageScan(benchmark::State& state) {
  const fs::path dir = qm::bench::bench_dir("stale-stages");
  fs::create_directories(dir);
  const std::string lease = stale_lease_bytes(dir);
  const fs::path root = dir / "backup-staging-v1";
  const qm::backup::BackupStaging staging(root);
  double scan_seconds = 0, rm_seconds = 0, scan_wall_seconds = 0, rm_wall_seconds = 0;
  for (auto _ : state) {
    make_stale_stages(root, lease, kStages);
    const double s0 = rusage_seconds(RUSAGE_SELF);
    const auto w0 = Clock::now();
    const qm::backup::StagingCleanupReport report = qm::backup::scan_backup_staging(staging);
    scan_wall_seconds += seconds_since(w0);
    const double s = rusage_seconds(RUSAGE_SELF) - s0;
    if (report.removed != kStages) state.SkipWithError("the scan did not remove every stale stage");
    fs::remove_all(root);
    make_stale_stages(root, lease, kStages);
    const std::string command = "rm -rf '" + root.string() + "'";
    const double r0 = rusage_seconds(RUSAGE_CHILDREN);
    const auto w1 = Clock::now();
    if (std::system(command.c_str()) != 0) state.SkipWithError("rm -rf failed");
    rm_wall_seconds += seconds_since(w1);
    rm_seconds += rusage_seconds(RUSAGE_CHILDREN) - r0;
    scan_seconds += s;
    state.SetIterationTime(s);
  }
  fs::remove_all(dir);
  const double n = static_cast<double>(state.iterations());
  state.counters["scan_ms"] = scan_seconds / n * 1e3;
  state.counters["rm_ms"] = rm_seconds / n * 1e3;
  state.counters["rm_vs_scan"] = rm_seconds / scan_seconds;
  // The wall times, for reference only: on a loaded machine they measure the waiting as much as the work.
  state.counters["scan_wall_ms"] = scan_wall_seconds / n * 1e3;
  state.counters["rm_wall_ms"] = rm_wall_seconds / n * 1e3;
}
BENCHMARK(BM_StaleStageScan)->Iterations(2)->UseManualTime()->Unit(benchmark::kMillisecond);

}  // namespace
