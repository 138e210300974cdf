// The full backup export of a library of 10,000 books (each with its file, 1 GB together; sizes from
// 20 KB to 180 KB) and 1,000,000 events, with the export's judging of its snapshot by the open's rules
// against the same export without it, in one run. The capture (`capture_backup_snapshot`) and the write
// (`write_backup_archive`) are timed as the program runs them ("export_s"). The capture judges its
// snapshot at its end, once the files are copied, the events' rules having run beside the copying: what
// the judging adds to the export is the capture's tail after its last progress record, which before held
// only the commit and the manifest's flush ("judging_tail_s"). Without it the export takes
// "export_without_judging_s", and "export_vs_without_judging" is the ratio (the goal: at most 1.1). The
// checks are also timed on their own, one after the other on one thread, over the very stage they
// judged ("checks_alone_s": the writer's manifest check, the archive's member path rule on every member
// and the data rules over the staged database and its members), with the ratio an export would show
// that ran them in its line ("export_vs_checks_in_line").
// QM_BENCH_RULES_MB sets the size of the book files in MB (1000 by default), QM_BENCH_RULES_EVENTS the
// number of events, for a quicker run.
#include <benchmark/benchmark.h>

#include <sqlite3.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "backup/archive_member_path.h"
#include "backup/backup_archive.h"
#include "backup/backup_snapshot.h"
#include "backup/backup_tasks.h"
#include "backup/data_rules.h"
#include "bench_clock.h"
#include "bench_dir.h"
#include "export_library.h"
#include "core/sha256.h"
#include "db/database.h"
#include "db/query.h"
#include "plugins/bundled_plugins.h"
#include "random_bytes.h"

namespace {

namespace fs = std::filesystem;
using qm::bench::Clock;
using qm::bench::seconds_since;

constexpr int kRulesBooks = 10'000;
constexpr std::string_view kRulesTaskId = "0f8fad5b-d9cb-469f-a165-70867728950e";
constexpr std::string_view kRulesPassphrase = "correct horse battery";

std::uint64_t rules_env_or(const char* name, std::uint64_t fallback) {
  const char* value = std::getenv(name);
  return value ? std::strtoull(value, nullptr, 10) : fallback;
}

// The data folder: the books with their files and registered rows, the events (a reader's progress, notes
// and highlights, in the shapes the page sends), the shipped plugins and one installed plugin.
fs::path write_rules_library(std::uint64_t file_bytes, std::uint64_t events) {
  const fs::path root = qm::bench::bench_dir("backup-export-rules");
  const fs::path data = root / "data";
  qm::sql::Connection conn = qm::bench::open_export_data_folder(data);
  const std::vector<std::uint8_t> pool = qm::bench::random_bytes(1u << 20, 11);
  conn.exec("BEGIN");
  auto book = qm::db::prepare_statement(
      conn,
      "INSERT INTO books (id, title, author, format, file_name, mime_type, file_size, created_at, updated_at) "
      "VALUES (?1, 'A title', 'An author', 'epub', 'book.epub', 'application/epub+zip', ?2, "
      "'2026-01-01T00:00:00.000Z', '2026-01-01T00:00:00.000Z')");
  auto blob = qm::db::prepare_statement(
      conn,
      "INSERT INTO blob_objects (key, kind, mime_type, byte_size, sha256, storage_uri, created_at) VALUES "
      "(?1, 'book_source', 'application/epub+zip', ?2, ?3, ?4, '2026-01-01T00:00:00.000Z')");
  const std::uint64_t average = file_bytes / kRulesBooks;
  for (int i = 0; i < kRulesBooks; ++i) {
    const std::string id = "book-" + std::to_string(i);
    // From a fifth of the average to nine fifths, spread evenly.
    const std::uint64_t size = average / 5 + average * static_cast<std::uint64_t>(i % 1000) * 8 / 5 / 999;
    const std::string name = "bookfile%3A" + id;
    const std::string sha256 =
        qm::bench::write_pool_file(data / "blobs" / name, size, pool, static_cast<std::uint64_t>(i) * 4099);
    qm::db::execute(book, {id, static_cast<std::int64_t>(size)});
    qm::db::execute(blob, {"bookfile:" + id, static_cast<std::int64_t>(size), sha256, "blobs/" + name});
  }
  conn.exec("COMMIT");
  // The events in one statement, with the log's triggers off (the change feed they fill is no part of
  // what the rules read).
  sqlite3_db_config(conn.handle(), SQLITE_DBCONFIG_ENABLE_TRIGGER, 0, nullptr);
  conn.exec(
      "WITH RECURSIVE n(i) AS (SELECT 0 UNION ALL SELECT i + 1 FROM n WHERE i < " + std::to_string(events) + " - 1) "
      "INSERT INTO domain_events (id, type, schema_version, hlc_wall_ms, hlc_counter, hlc_device, aggregate_type, "
      "aggregate_id, payload_json, actor_id, origin, created_at) "
      "SELECT printf('%08x-0000-4000-8000-%012x', i, i), "
      "CASE i % 4 WHEN 3 THEN 'highlight.created' ELSE 'book.progressed' END, 1, 1767225600000 + i, 0, "
      "'6f1c1a4e-8b9a-4a53-9d5e-2f6f3c8d0a11', 'book', 'book-' || (i % 10000), "
      "CASE i % 4 WHEN 3 THEN json_object('annotationId', 'a' || i, 'bookId', 'book-' || (i % 10000), 'color', "
      "'yellow', 'range', json_object('start', 'epubcfi(/6/14!/4/2/1:' || (i % 977) || ')', 'end', "
      "'epubcfi(/6/14!/4/2/1:' || (i % 977 + 40) || ')'), 'text', 'a passage the reader marked as they read on')"
      " ELSE json_object('bookId', 'book-' || (i % 10000), 'cfi', 'epubcfi(/6/' || (i % 40) || '!/4/2/1:' || "
      "(i % 977) || ')', 'percent', (i % 1000) / 10.0, 'chapterHref', 'chapter-' || (i % 40) || '.xhtml') END, "
      "'local', 'user', strftime('%Y-%m-%dT%H:%M:%fZ', (1767225600000 + i) / 1000.0, 'unixepoch') FROM n");
  return root;
}

void settle_rules_disk() { ::sync(); }

void BM_ExportWithTheOpensRules(benchmark::State& state) {
  const std::uint64_t file_bytes = rules_env_or("QM_BENCH_RULES_MB", 1000) * 1'000'000ull;
  const std::uint64_t events = rules_env_or("QM_BENCH_RULES_EVENTS", 1'000'000);
  const fs::path root = write_rules_library(file_bytes, events);
  const fs::path data = root / "data", out = root / "out";
  fs::create_directories(out);
  qm::sql::Connection conn = qm::db::open_database(data).connection;
  const qm::backup::BackupStaging staging(root / "staging");
  const qm::backup::BundledProgramSource programs{data / "bundled-plugins", true};
  Clock::time_point last_progress;
  const qm::backup::ProgressSink progress = [&](const std::string&) {
    last_progress = Clock::now();
    return true;
  };
  double exported = 0, checks = 0, capture = 0, tail = 0, database_mb = 0;
  for (auto _ : state) {
    qm::backup::BackupTasks tasks;
    qm::backup::BackupTaskGuard task = qm::backup::register_backup_task({tasks, "main", kRulesTaskId});
    settle_rules_disk();
    const auto t0 = Clock::now();
    std::unique_ptr<qm::backup::BackupSnapshot> snapshot =
        qm::backup::capture_backup_snapshot(conn, data, staging, programs, task, progress);
    const double captured = seconds_since(t0);
    tail += seconds_since(last_progress);
    settle_rules_disk();
    const auto t1 = Clock::now();
    qm::backup::write_backup_archive(*snapshot, qm::backup::Passphrase(std::string(kRulesPassphrase)),
                                     out / "library.qm", task);
    exported += captured + seconds_since(t1);
    capture += captured;

    // The checks the capture ran, again over the stage they judged, as it ran them.
    state.PauseTiming();
    const fs::path stage = snapshot->stage.directory();
    database_mb += static_cast<double>(fs::file_size(stage / "database.sqlite")) / 1e6;
    qm::sql::Connection staged = qm::sql::Connection::open((stage / "database.sqlite").string(), SQLITE_OPEN_READONLY);
    staged.exec("BEGIN");
    const auto t2 = Clock::now();
    qm::backup::check_export_manifest(snapshot->manifest);
    for (const qm::backup::CapturedFile& file : snapshot->manifest.files) qm::backup::check_archive_member_path(file.path);
    const qm::backup::DataRuleReading reading{qm::error_code::backup_incomplete, true,
                                              [&task] { qm::backup::backup_cancelled_error(task); }};
    const qm::backup::PreflightCounts counts =
        qm::backup::check_backup_data(staged, {snapshot->manifest.files, stage}, reading);
    checks += seconds_since(t2);
    if (counts.events != events || counts.blobs != kRulesBooks) state.SkipWithError("the checks read another library");
    staged.exec("COMMIT");
    staged = qm::sql::Connection();
    snapshot.reset();
    fs::remove(out / "library.qm");
    state.ResumeTiming();
  }
  const double n = static_cast<double>(state.iterations());
  state.counters["books"] = kRulesBooks;
  state.counters["events"] = static_cast<double>(events);
  state.counters["files_MB"] = static_cast<double>(file_bytes) / 1e6;
  state.counters["database_MB"] = database_mb / n;
  state.counters["capture_s"] = capture / n;
  state.counters["export_s"] = exported / n;
  state.counters["judging_tail_s"] = tail / n;
  state.counters["export_without_judging_s"] = (exported - tail) / n;
  state.counters["export_vs_without_judging"] = exported / (exported - tail);
  state.counters["checks_alone_s"] = checks / n;
  state.counters["export_vs_checks_in_line"] = (exported - tail + checks) / (exported - tail);
  conn = qm::sql::Connection();
  fs::remove_all(root);
}
BENCHMARK(BM_ExportWithTheOpensRules)->Unit(benchmark::kSecond)->Iterations(1)->UseRealTime();

}  // namespace
