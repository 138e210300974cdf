// The full backup export against the standard tools, in one run over the same library: a migrated
// database, the shipped plugins, one installed plugin and registered blob files of 2 GB together (sizes
// from 4 KiB to about 2 MiB, and one of 64 MiB). QM_BENCH_EXPORT_MB sets the library's size in MB (2000
// by default) for a quicker run.
// - The capture (`capture_backup_snapshot`: the page copy, every file read once, hashed, copied and
//   flushed, the program trees listed twice) against `cp -r` of the data folder then `sha256sum` of every
//   copied file; counter "capture_vs_cp_sha256sum" (their seconds over ours: the goal is at least 0.8).
//   The capture flushes every copy, which `cp` does not: "capture_vs_synced_cp_sha256sum" adds `sync
//   --data` of the copies to the baseline. "db_hold_s" is how long the capture holds `Db` (the command holds it for
//   exactly this call).
// - The write (`write_backup_archive`: the stage streamed through tar and age into a temporary file,
//   flushed and renamed) against `tar -b1 -cf - -T LIST | age -p` on the same stage with the same member
//   list, age's passphrase prompts answered through `script`; counter "write_vs_tar_age" (the goal: at
//   least 0.9). The write flushes the archive before its rename, which `age` does not:
//   "write_vs_synced_tar_age" adds `sync --data` of age's output to the baseline. "device_floor_s" is
//   `dd conv=fsync` of the finished archive, in the same run: how long the device itself takes to make
//   that many bytes durable, below which no flushed write can go ("write_vs_device_floor": its seconds
//   over ours; the device's speed here changes from minute to minute).
// - Every timed step starts once `sync` has written out what the steps before it left dirty.
// - "capture_peak_rss_MiB" and "write_peak_rss_MiB": the process's peak resident memory during each (the
//   write's includes the 256 MiB that scrypt with work factor 18 needs, as `age -p` does).
#include <benchmark/benchmark.h>

#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "backup/backup_archive.h"
#include "backup/backup_snapshot.h"
#include "backup/backup_tasks.h"
#include "bench_clock.h"
#include "bench_dir.h"
#include "export_library.h"
#include "core/sha256.h"
#include "db/database.h"
#include "db/query.h"
#include "peak_rss.h"
#include "profile_window.h"
#include "plugins/bundled_plugins.h"
#include "random_bytes.h"
#include "run_program.h"

namespace {

namespace fs = std::filesystem;
using qm::bench::Clock;
using qm::bench::seconds_since;

constexpr int kExportFiles = 2000;
constexpr std::uint64_t kExportLargeFile = 64ull << 20;
constexpr std::string_view kExportTaskId = "0f8fad5b-d9cb-469f-a165-70867728950e";
constexpr std::string_view kExportPassphrase = "correct horse battery";

std::uint64_t export_library_bytes() {
  const char* mb = std::getenv("QM_BENCH_EXPORT_MB");
  return (mb ? std::strtoull(mb, nullptr, 10) : 2000) * 1'000'000ull;
}

// The data folder: the database with one registered row per blob file, the shipped plugins and one
// installed plugin.
fs::path write_export_library(std::uint64_t total) {
  const fs::path root = qm::bench::bench_dir("backup-export");
  const fs::path data = root / "data";
  qm::sql::Connection conn = qm::bench::open_export_data_folder(data);
  const std::vector<std::uint8_t> pool = qm::bench::random_bytes(4u << 20, 7);
  const std::uint64_t large = std::min(kExportLargeFile, total / 4);
  std::vector<std::uint64_t> sizes(kExportFiles);
  std::uint64_t weights = 0;
  for (int i = 1; i < kExportFiles; ++i)
    weights += sizes[i] = 4096 + static_cast<std::uint64_t>(i * 7919 % 1999) * 1000;
  sizes[0] = large;
  std::uint64_t sum = large;
  for (int i = 1; i < kExportFiles; ++i) sum += sizes[i] = sizes[i] * (total - large) / weights;
  sizes[kExportFiles - 1] += total - sum;
  conn.exec("BEGIN");
  auto insert = qm::db::prepare_statement(conn,
                                          "INSERT INTO blob_objects (key, kind, byte_size, sha256, storage_uri, "
                                          "created_at) VALUES (?1, 'book', ?2, ?3, ?4, '2026-01-01T00:00:00.000Z')");
  for (int i = 0; i < kExportFiles; ++i) {
    const std::string name = "bookfile%3A" + std::to_string(i);
    const std::string sha256 =
        qm::bench::write_pool_file(data / "blobs" / name, sizes[i], pool, static_cast<std::uint64_t>(i) * 4099);
    qm::db::execute(insert, {"bookfile:" + std::to_string(i), static_cast<std::int64_t>(sizes[i]), sha256,
                             "blobs/" + name});
  }
  conn.exec("COMMIT");
  return root;
}

// Writes every dirty page out before a timed step, so that no step pays the device for the writes of the
// setup or of the step before it (the kernel would start them on its own clock, 30 s after they were made).
void settle_disk() { ::sync(); }

void BM_ExportCaptureAndWrite(benchmark::State& state) {
  const std::uint64_t total = export_library_bytes();
  const fs::path root = write_export_library(total);
  const fs::path data = root / "data", copy = root / "copy", out = root / "out";
  fs::create_directories(out);
  qm::sql::Connection conn = qm::db::open_database(data).connection;
  const qm::backup::BackupStaging staging(root / "staging");
  const qm::backup::BundledProgramSource programs{data / "bundled-plugins", true};
  const qm::backup::ProgressSink progress = [](const std::string&) { return true; };
  double capture = 0, capture_baseline = 0, synced_baseline = 0, write = 0, write_baseline = 0,
         synced_write_baseline = 0, device_floor = 0;
  double capture_peak = 0, write_peak = 0;
  for (auto _ : state) {
    qm::backup::BackupTasks tasks;
    qm::backup::BackupTaskGuard task = qm::backup::register_backup_task({tasks, "main", kExportTaskId});
    settle_disk();
    qm::bench::reset_peak_rss();
    const auto t0 = Clock::now();
    std::unique_ptr<qm::backup::BackupSnapshot> snapshot =
        qm::backup::capture_backup_snapshot(conn, data, staging, programs, task, progress);
    capture += seconds_since(t0);
    capture_peak = std::max(capture_peak, qm::bench::peak_rss_bytes());
    settle_disk();
    qm::bench::reset_peak_rss();
    const auto t1 = Clock::now();
    {
      const qm::bench::ProfileWindow profiled;
      qm::backup::write_backup_archive(*snapshot, qm::backup::Passphrase(std::string(kExportPassphrase)),
                                       out / "ours.qm", task);
    }
    write += seconds_since(t1);
    write_peak = std::max(write_peak, qm::bench::peak_rss_bytes());

    state.PauseTiming();
    // The same members in the same order, for tar.
    const fs::path list = root / "members.txt";
    {
      std::ofstream members(list);
      members << "manifest.json\n";
      for (const auto& file : snapshot->manifest.files) members << file.path << '\n';
    }
    // The device's own floor for a write that must be durable: the finished archive's bytes (still in the
    // page cache) copied with one flush at the end, nothing encrypted.
    settle_disk();
    const auto tf = Clock::now();
    qm::bench::run_program({"dd", "if=" + (out / "ours.qm").string(), "of=" + (out / "floor.bin").string(), "bs=1M",
                            "conv=fsync", "status=none"});
    device_floor += seconds_since(tf);
    fs::remove(out / "floor.bin");
    for (const bool synced : {false, true}) {
      fs::remove(out / "theirs.age");
      settle_disk();
      const auto t2 = Clock::now();
      qm::bench::run_program(
          {"sh", "-c",
           "printf '%s\\n%s\\n' \"$1\" \"$1\" | script -qec \"tar -b1 -C '$2' -cf - -T '$3' | age -p -o '$4'\" /dev/null",
           "sh", std::string(kExportPassphrase), snapshot->stage.directory().string(), list.string(),
           (out / "theirs.age").string()});
      if (synced) qm::bench::run_program({"sync", "--data", (out / "theirs.age").string()});
      (synced ? synced_write_baseline : write_baseline) += seconds_since(t2);
    }
    snapshot.reset();

    for (const bool synced : {false, true}) {
      fs::remove_all(copy);
      settle_disk();
      const auto t3 = Clock::now();
      qm::bench::run_program({"cp", "-r", data.string(), copy.string()});
      if (synced) qm::bench::run_program({"sh", "-c", "find \"$0\" -type f -exec sync --data {} +", copy.string()});
      qm::bench::run_program({"sh", "-c", "find \"$0\" -type f -exec sha256sum {} +", copy.string()});
      (synced ? synced_baseline : capture_baseline) += seconds_since(t3);
    }
    fs::remove_all(copy);
    fs::remove(out / "ours.qm");
    fs::remove(out / "theirs.age");
    state.ResumeTiming();
  }
  const double n = static_cast<double>(state.iterations());
  state.counters["library_MB"] = static_cast<double>(total) / 1e6;
  state.counters["capture_s"] = capture / n;
  state.counters["db_hold_s"] = capture / n;
  state.counters["cp_sha256sum_s"] = capture_baseline / n;
  state.counters["capture_vs_cp_sha256sum"] = capture_baseline / capture;
  state.counters["capture_vs_synced_cp_sha256sum"] = synced_baseline / capture;
  state.counters["write_s"] = write / n;
  state.counters["tar_age_s"] = write_baseline / n;
  state.counters["write_vs_tar_age"] = write_baseline / write;
  state.counters["write_vs_synced_tar_age"] = synced_write_baseline / write;
  state.counters["device_floor_s"] = device_floor / n;
  state.counters["write_vs_device_floor"] = device_floor / write;
  state.counters["capture_peak_rss_MiB"] = capture_peak / (1024.0 * 1024.0);
  state.counters["write_peak_rss_MiB"] = write_peak / (1024.0 * 1024.0);
  conn = qm::sql::Connection();
  fs::remove_all(root);
}
BENCHMARK(BM_ExportCaptureAndWrite)->Unit(benchmark::kSecond)->Iterations(1)->UseRealTime();

}  // namespace
