// Writing a checkpoint snapshot of a library with 200,000 annotations, against SQLite's own copy of the
// same tables into a fresh file (ATTACH, journal and synchronous off, one transaction of
// "CREATE TABLE … AS SELECT *" per table, no compaction). Both run in one program on the same database.
// The writer holds the `Db` lock for the whole call; "lock_hold_ms" is that hold per snapshot, and
// "ratio" the writer's time over the baseline's (the baseline's runs are taken inside the same
// benchmark, alternating with the writer's).
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <string>

#include <fmt/format.h>

#include "bench_dir.h"
#include "bench_clock.h"
#include "db/database.h"
#include "db/db.h"
#include "events/projection_replay.h"
#include "sync/checkpoint_snapshot.h"

namespace {

using qm::bench::seconds_since;

constexpr int kSnapshotAnnotations = 200'000;

struct Library {
  std::filesystem::path dir;
  qm::db::Db db;

  static Library make() {
    const auto dir = qm::bench::bench_dir("checkpoint");
    qm::db::OpenedDatabase opened = qm::db::open_database(dir);
    opened.connection.exec(fmt::format(
        "BEGIN;"
        "WITH RECURSIVE n(i) AS (SELECT 0 UNION ALL SELECT i + 1 FROM n WHERE i + 1 < {})"
        "INSERT INTO annotations (id, book_id, type, cfi_range, chapter_href, text, color, style, content,"
        " created_at, updated_at)"
        " SELECT 'annotation-' || i, 'book-' || (i % 300), 'highlight', 'epubcfi(/6/' || i || ')', 'ch' || (i % 40),"
        " 'a highlighted passage of some length, number ' || i, 'yellow', NULL, 'a note ' || i,"
        " '2026-01-01T00:00:00.000Z', '2026-01-01T00:00:00.000Z' FROM n;"
        "INSERT INTO domain_events (id, type, hlc_wall_ms, hlc_counter, hlc_device, payload_json, created_at)"
        " VALUES ('e1', 'test.bench', 1, 0, 'bench', '{{}}', 't');"
        "COMMIT;",
        kSnapshotAnnotations));
    return Library{dir, qm::db::Db(std::move(opened.connection))};
  }
};

// SQLite's own copy of the snapshot's tables into a fresh file.
void plain_copy(qm::sql::Connection& conn, const std::filesystem::path& target) {
  std::filesystem::remove(target);
  conn.exec(fmt::format("ATTACH '{}' AS copy", target.string()));
  conn.exec("PRAGMA copy.journal_mode = OFF; PRAGMA copy.synchronous = OFF; BEGIN");
  for (std::string_view table : qm::events::kProjectionTables)
    conn.exec(fmt::format("CREATE TABLE copy.{0} AS SELECT * FROM main.{0}", table));
  conn.exec("CREATE TABLE copy.blob_manifest AS SELECT key, kind, mime_type, byte_size, sha256, created_at "
            "FROM main.blob_objects WHERE deleted_at IS NULL AND sync_required = 1;"
            "CREATE TABLE copy.checkpoint_meta (key TEXT PRIMARY KEY, value TEXT NOT NULL); COMMIT; DETACH copy");
}

void BM_CheckpointSnapshotWrite(benchmark::State& state) {
  Library lib = Library::make();
  double writer = 0;
  double baseline = 0;
  for (auto _ : state) {
    const auto start = std::chrono::steady_clock::now();
    lib.db.with([&](qm::sql::Connection& conn) {
      benchmark::DoNotOptimize(qm::sync::write_checkpoint_snapshot(conn, lib.dir, "local", std::nullopt));
    });
    writer += seconds_since(start);
    state.PauseTiming();
    const auto base_start = std::chrono::steady_clock::now();
    lib.db.with([&](qm::sql::Connection& conn) { plain_copy(conn, lib.dir / "plain-copy.sqlite"); });
    baseline += seconds_since(base_start);
    state.ResumeTiming();
  }
  const double runs = static_cast<double>(state.iterations());
  state.counters["lock_hold_ms"] = writer / runs * 1000;
  state.counters["baseline_ms"] = baseline / runs * 1000;
  state.counters["ratio"] = writer / baseline;
  std::filesystem::remove_all(lib.dir);
}
BENCHMARK(BM_CheckpointSnapshotWrite)->Unit(benchmark::kMillisecond)->Iterations(3);

}  // namespace
