// The full backup export (the capture, `capture_backup_snapshot`, then the write, `write_backup_archive`,
// timed as the program runs them) with the capture's judging of its snapshot by the open's rules against
// the same export without it (SnapshotJudging::none, what the export did before it judged), side by side
// in one process over one library, the two alternating round after round so that a machine busy with
// other work weighs on both alike. Two libraries:
//   - shape 0, many books with files: 10,000 books, each with its file (1 GB together, sizes from 20 KB
//     to 180 KB), and 1,000,000 events;
//   - shape 1, the events alone: 1,000,000 events beside 100 books of 20 KB files (2 MB), where no file
//     copying hides the reading of the events.
// The second argument picks the side: 0 without the judging, 1 with it, 2 both side by side, which reports
// "export_with_s" and "export_without_s" (the medians of the rounds), "capture_with_s",
// "capture_without_s", and "export_ratio", the first over the second (the goal: at most 1.1), with
// "export_ratio_of_fastest", the ratio of each side's fastest round. Sides 0 and 1 time one export, for a
// profiler (`--benchmark_filter=BM_ExportJudging/1/1`).
// QM_BENCH_RULES_MB sets the size of the first library's book files in MB (1000 by default),
// QM_BENCH_RULES_EVENTS the number of events, QM_BENCH_RULES_ROUNDS the rounds of side 2 (3).
#include <benchmark/benchmark.h>

#include <sqlite3.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "backup/backup_archive.h"
#include "backup/backup_snapshot.h"
#include "backup/backup_tasks.h"
#include "bench_clock.h"
#include "bench_dir.h"
#include "db/database.h"
#include "db/query.h"
#include "export_library.h"
#include "random_bytes.h"

namespace {

namespace fs = std::filesystem;
using qm::backup::SnapshotJudging;
using qm::bench::Clock;
using qm::bench::seconds_since;

constexpr std::string_view kRulesTaskId = "0f8fad5b-d9cb-469f-a165-70867728950e";
constexpr std::string_view kRulesPassphrase = "correct horse battery";

std::uint64_t rules_env_or(const char* name, std::uint64_t fallback) {
  const char* value = std::getenv(name);
  return value ? std::strtoull(value, nullptr, 10) : fallback;
}

std::uint64_t rules_events() { return rules_env_or("QM_BENCH_RULES_EVENTS", 1'000'000); }

// The books of a shape, and their files in bytes.
int shape_books(int shape) { return shape == 0 ? 10'000 : 100; }
std::uint64_t shape_file_bytes(int shape) {
  return shape == 0 ? rules_env_or("QM_BENCH_RULES_MB", 1000) * 1'000'000ull : 100 * 20'000;
}

// The data folder: the books with their files and registered rows, the events (a reader's progress, notes
// and highlights, in the shapes the page sends), the shipped plugins and one installed plugin.
fs::path write_rules_library(int shape) {
  const std::uint64_t file_bytes = shape_file_bytes(shape);
  const fs::path root = qm::bench::bench_dir("backup-export-rules-" + std::to_string(shape));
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
  const int books = shape_books(shape);
  const std::uint64_t average = file_bytes / static_cast<std::uint64_t>(books);
  for (int i = 0; i < books; ++i) {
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
      "WITH RECURSIVE n(i) AS (SELECT 0 UNION ALL SELECT i + 1 FROM n WHERE i < " + std::to_string(rules_events()) +
      " - 1) "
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

// The libraries of this run, each written once and removed at the end of the process.
class RulesLibraries {
 public:
  ~RulesLibraries() {
    for (const auto& [shape, root] : roots_) {
      std::error_code ec;
      fs::remove_all(root, ec);
    }
  }
  const fs::path& of(int shape) {
    auto it = roots_.find(shape);
    if (it == roots_.end()) it = roots_.emplace(shape, write_rules_library(shape)).first;
    return it->second;
  }

 private:
  std::map<int, fs::path> roots_;
};

RulesLibraries& libraries() {
  static RulesLibraries all;
  return all;
}

struct ExportTimes {
  double capture_s = 0;
  double export_s = 0;
};

// One full export of the library at `root`, timed; the archive is removed after it.
ExportTimes time_export(const fs::path& root, qm::sql::Connection& conn, SnapshotJudging judging) {
  const fs::path data = root / "data", out = root / "out";
  fs::create_directories(out);
  const qm::backup::BackupStaging staging(root / "staging");
  const qm::backup::BundledProgramSource programs{data / "bundled-plugins", true};
  const qm::backup::ProgressSink progress = [](const std::string&) { return true; };
  qm::backup::BackupTasks tasks;
  qm::backup::BackupTaskGuard task = qm::backup::register_backup_task({tasks, "main", kRulesTaskId});
  // Both sides start from a disk with nothing left to write back.
  ::sync();
  const auto t0 = Clock::now();
  std::unique_ptr<qm::backup::BackupSnapshot> snapshot =
      qm::backup::capture_backup_snapshot(conn, data, staging, programs, task, progress, judging);
  ExportTimes times;
  times.capture_s = seconds_since(t0);
  qm::backup::write_backup_archive(*snapshot, qm::backup::Passphrase(std::string(kRulesPassphrase)),
                                   out / "library.qm", task);
  times.export_s = seconds_since(t0);
  snapshot.reset();
  fs::remove(out / "library.qm");
  return times;
}

double median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  const std::size_t n = values.size();
  return n % 2 == 1 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
}

void BM_ExportJudging(benchmark::State& state) {
  const int shape = static_cast<int>(state.range(0));
  const int side = static_cast<int>(state.range(1));
  const fs::path& root = libraries().of(shape);
  qm::sql::Connection conn = qm::db::open_database(root / "data").connection;
  const int rounds = side == 2 ? static_cast<int>(rules_env_or("QM_BENCH_RULES_ROUNDS", 3)) : 1;
  std::vector<double> with_export, without_export, with_capture, without_capture;
  for (auto _ : state) {
    for (int round = 0; round < rounds; ++round) {
      // Each round alternates which side goes first.
      const bool judged_first = round % 2 == 1;
      for (const bool judged : {judged_first, !judged_first}) {
        if ((side == 0 && judged) || (side == 1 && !judged)) continue;
        const ExportTimes t =
            time_export(root, conn, judged ? SnapshotJudging::by_the_opens_rules : SnapshotJudging::none);
        (judged ? with_export : without_export).push_back(t.export_s);
        (judged ? with_capture : without_capture).push_back(t.capture_s);
      }
    }
  }
  state.counters["books"] = shape_books(shape);
  state.counters["events"] = static_cast<double>(rules_events());
  state.counters["files_MB"] = static_cast<double>(shape_file_bytes(shape)) / 1e6;
  const fs::path database = root / "data" / std::string(qm::db::kDatabaseFileName);
  state.counters["database_MB"] = static_cast<double>(fs::file_size(database)) / 1e6;
  if (!with_export.empty()) {
    state.counters["export_with_s"] = median(with_export);
    state.counters["capture_with_s"] = median(with_capture);
  }
  if (!without_export.empty()) {
    state.counters["export_without_s"] = median(without_export);
    state.counters["capture_without_s"] = median(without_capture);
  }
  if (!with_export.empty() && !without_export.empty()) {
    state.counters["export_ratio"] = median(with_export) / median(without_export);
    state.counters["export_ratio_of_fastest"] = *std::min_element(with_export.begin(), with_export.end()) /
                                                *std::min_element(without_export.begin(), without_export.end());
  }
}
BENCHMARK(BM_ExportJudging)
    ->ArgsProduct({{0, 1}, {2, 0, 1}})
    ->ArgNames({"shape", "side"})
    ->Unit(benchmark::kSecond)
    ->Iterations(1)
    ->UseRealTime();

}  // namespace
