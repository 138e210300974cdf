// The blob side of a restore's apply against the standard tools on the same bytes: a backup of
// QM_BENCH_PRIVATE_BLOBS blobs (500 unless set) of QM_BENCH_PRIVATE_BYTES together (1 GB unless set),
// none of them in the library, planned for real; then, timed, the reader's choices checked, the file
// operations built (each staged blob read against its digest), the blobs registered inside a write
// transaction, and each one placed by the file restore's verified copy (hashed while it streams, flushed,
// renamed into place). The baseline in the same run is `cp -r` of the staged blob folder plus
// `sha256sum` of its files; counter "ratio" is the baseline's seconds over ours (the goal is at least
// 0.8), "vs_synced" the same against a baseline that also runs `sync --data` on its copies, since every
// copy of ours is flushed.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "backup/capture_fixtures.h"
#include "bench_clock.h"
#include "bench_dir.h"
#include "bench_setting.h"
#include "blobs/blob_key.h"
#include "blobs/blob_store.h"
#include "core/sha256.h"
#include "db/database.h"
#include "random_bytes.h"
#include "restore/5_apply/apply_blob_selection.h"
#include "restore/5_apply/private_restore.h"
#include "restore/files/file_restore.h"
#include "restore/1_plan/import_plan.h"
#include "restore_bench_task.h"
#include "run_program.h"
#include "support/opened_backup_fixture.h"

namespace {

namespace fs = std::filesystem;
using qm::bench::Clock;
using qm::bench::kRestoreBenchOwner;
using qm::bench::kRestoreBenchTask;
using qm::bench::seconds_since;

void run_private_blobs(benchmark::State& state, const fs::path& root) {
  const std::uint64_t count = qm::bench::bench_setting("QM_BENCH_PRIVATE_BLOBS", 500);
  const std::uint64_t each = qm::bench::bench_setting("QM_BENCH_PRIVATE_BYTES", 1'000'000'000) / count;
  const fs::path backup_dir = root / "backup", data = root / "appdata", copy = root / "copy";

  // The backed-up library holds the blobs; the library restored into has none of them.
  qm::backup::BackupTasks tasks;
  qm::db::OpenedDatabase live = qm::db::open_database(data);
  const fs::path shipped = qm::backup::testing::write_shipped_plugins(data);
  const qm::backup::BackupStaging staging(data / "backup-staging-v1");
  {
    qm::db::OpenedDatabase backup = qm::db::open_database(backup_dir);
    const fs::path backup_shipped = qm::backup::testing::write_shipped_plugins(backup_dir);
    for (std::uint64_t i = 0; i < count; ++i) {
      const auto bytes = qm::bench::random_bytes(each, i);
      qm::blobs::store_blob_bytes(backup.connection, backup_dir, "bookfile:book-" + std::to_string(i),
                                  "application/epub+zip", bytes);
    }
    qm::restore::testing::park_opened_backup(
        tasks, kRestoreBenchOwner, kRestoreBenchTask,
        qm::restore::testing::stage_library_backup(backup.connection, backup_dir, {backup_shipped, true}, staging));
  }
  fs::remove_all(backup_dir);
  qm::restore::stage_backup_restore({tasks, kRestoreBenchOwner, kRestoreBenchTask}, live.connection, data, shipped,
                                    staging, [](const std::string&) { return true; });
  qm::backup::BackupTaskGuard guard = qm::backup::checkout_backup_task({tasks, kRestoreBenchOwner, kRestoreBenchTask},
                                                                       qm::backup::BackupTaskPhase::ImportPlanned);
  qm::restore::PlannedRestore& planned = guard.state()->contents_as<qm::restore::PlannedRestore>();
  qm::restore::BlobFileChoices choices;
  for (const auto& [path, entry] : planned.files)
    if (path.starts_with("blobs/")) choices.emplace(path, qm::restore::Side::source);
  const fs::path staged_blobs = planned.opened.stage.directory() / "blobs";

  double ours = 0, baseline = 0, synced_baseline = 0, selection = 0, registration = 0;
  for (auto _ : state) {
    const auto t0 = Clock::now();
    const qm::restore::TakenBlobPaths taken = qm::restore::check_blob_choices(planned, choices);
    const std::vector<qm::restore::RestoreFileOperation> ops =
        qm::restore::apply_blob_selection(planned, taken, {}, [] {});
    selection += seconds_since(t0);
    const auto registered = Clock::now();
    live.connection.exec("BEGIN IMMEDIATE");
    qm::restore::restore_private_blobs(planned, live.connection, taken, [] {});
    registration += seconds_since(registered);
    for (const qm::restore::RestoreFileOperation& op : ops) {
      const auto& after = std::get<qm::restore::StagedRestoreFile>(op.after);
      const auto destination = qm::restore::resolve_restore_destination(data, op.path, true);
      qm::restore::copy_restore_file(after.source, destination.path, after.digest, [] {});
    }
    live.connection.exec("ROLLBACK");
    ours += seconds_since(t0);

    state.PauseTiming();
    if (ops.size() != count) state.SkipWithError("not every blob was placed");
    for (const auto& op : ops) fs::remove(data / op.path);
    for (const bool synced : {false, true}) {
      fs::remove_all(copy);
      const auto t1 = Clock::now();
      qm::bench::run_program({"cp", "-r", staged_blobs.string(), copy.string()});
      qm::bench::run_program({"sh", "-c", "sha256sum \"$0\"/*", staged_blobs.string()});
      if (synced) qm::bench::run_program({"sh", "-c", "sync --data \"$0\"/*", copy.string()});
      (synced ? synced_baseline : baseline) += seconds_since(t1);
    }
    fs::remove_all(copy);
    state.ResumeTiming();
  }
  const double iterations = static_cast<double>(state.iterations());
  state.counters["blobs"] = static_cast<double>(count);
  state.counters["MB"] = static_cast<double>(each * count) / 1e6;
  state.counters["ours_s"] = ours / iterations;
  state.counters["selection_s"] = selection / iterations;
  state.counters["registration_s"] = registration / iterations;
  state.counters["cp_sha256sum_s"] = baseline / iterations;
  state.counters["ratio"] = baseline / ours;
  state.counters["vs_synced"] = synced_baseline / ours;
}

void BM_RestorePrivateBlobs(benchmark::State& state) {
  const fs::path root = qm::bench::bench_dir("restore-private");
  run_private_blobs(state, root);  // closes the connections and drops the stages before the folder goes
  fs::remove_all(root);
}
BENCHMARK(BM_RestorePrivateBlobs)->Unit(benchmark::kSecond)->Iterations(2)->UseRealTime();

}  // namespace
