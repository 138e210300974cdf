// The whole restore apply against what the same data costs with plain tools, in the same run: a backup
// of QM_BENCH_APPLY_BYTES of blob files (2 GB unless set) in QM_BENCH_APPLY_FILES files (1,000) and
// QM_BENCH_APPLY_ROWS collection rows (1,000,000) is opened (staged without an archive), planned against
// an empty library, every row and file chosen from the backup and checked, outside the timing; then
// `apply_backup_restore` is timed. The baseline is `cp` of the blob files twice (the copies before and
// after a user would make by hand) plus the rows inserted into a fresh copy of the schema with one
// prepared statement in one transaction. Counters: ratio (baseline seconds over ours; the goal is at
// least 0.5), write_lock_s (how long another connection's "BEGIN IMMEDIATE" is refused, sampled every
// 5 ms), inside the lock as the restore's named points show (timed through its crash hook): checks_s
// (from BEGIN to the first journal copy: the target checks, the staged members, programs, blob choices,
// credentials), prepare_s (from the first journal copy to the published manifest), rows_s (the rows, the
// restore facts, private blobs, plugin data and settings, the book file check), install_s (the files put
// in place), commit_s (the COMMIT); peak_rss_bytes of the apply, and the sizes run. A profiler sees the
// apply alone (bench/profile_window.h).
#include <benchmark/benchmark.h>
#include <sqlite3.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "annotation_log.h"
#include "backup/capture_fixtures.h"
#include "bench_clock.h"
#include "bench_dir.h"
#include "bench_setting.h"
#include "blobs/blob_key.h"
#include "blobs/blob_store.h"
#include "core/sha256.h"
#include "db/database.h"
#include "events/event_log.h"
#include "events/log_transaction.h"
#include "events/projection_rebuild.h"
#include "json/decode.h"
#include "peak_rss.h"
#include "profile_window.h"
#include "random_bytes.h"
#include "restore/5_apply/import_apply.h"
#include "restore/base/plan_side_databases.h"
#include "restore/base/planned_restore.h"
#include "restore/base/row_policy.h"
#include "restore/3_check/row_check.h"
#include "restore/files/crash_points.h"
#include "restore/1_plan/import_plan.h"
#include "restore/2_review/review_pages.h"
#include "restore/2_review/row_choices.h"
#include "restore_bench_task.h"
#include "run_program.h"
#include "support/opened_backup_fixture.h"
#include "support/zip_writer.h"

namespace qm::bench::restore_apply {
namespace {

namespace fs = std::filesystem;
using qm::bench::Clock;
using qm::bench::bench_setting;
using qm::bench::kRestoreBenchOwner;
using qm::bench::kRestoreBenchTask;
using qm::bench::seconds_since;

void write_bench_file(const fs::path& path, const std::vector<std::uint8_t>& bytes) {
  std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

// The source library: the rows and the registered blob files.
void fill_source(qm::sql::Connection& conn, const fs::path& data, std::uint64_t rows, std::uint64_t files,
                 std::uint64_t each) {
  conn.exec("BEGIN");
  qm::bench::insert_bench_collections(conn, rows);
  fs::create_directories(data / "blobs");
  auto insert = conn.prepare(
      "INSERT INTO blob_objects (key, kind, mime_type, byte_size, sha256, storage_uri, sync_required, created_at) "
      "VALUES (?1, 'font_face', 'font/woff2', ?2, ?3, ?4, 0, '2024-01-01T00:00:00.000Z')");
  for (std::uint64_t i = 0; i < files; ++i) {
    const std::string key = "font:bench" + std::to_string(i);
    const std::string name = qm::blobs::percent_encode_blob_key(key);
    const auto bytes = qm::bench::random_bytes(each, i + 7);
    write_bench_file(data / "blobs" / name, bytes);
    insert.reset();
    insert.bind(1, key);
    insert.bind(2, static_cast<std::int64_t>(each));
    insert.bind(3, qm::Sha256().update(bytes).finish_hex());
    insert.bind(4, "blobs/" + name);
    insert.run();
  }
  conn.exec("COMMIT");
}

// Takes the planned task out, hands its restore to `f`, and parks it again.
template <class F>
void with_plan(const qm::backup::BackupTasks& tasks, F&& f) {
  auto guard = qm::backup::checkout_backup_task({tasks, kRestoreBenchOwner, kRestoreBenchTask},
                                                qm::backup::BackupTaskPhase::ImportPlanned);
  auto state = guard.take_state();
  f(state->contents_as<qm::restore::PlannedRestore>(), guard);
  qm::backup::park_backup_task(std::move(guard), std::move(*state));
}

// "source" for every selectable row, in batches of 100 as the page sends them; answers the revision.
std::string choose_every_source_row(const qm::backup::BackupTasks& tasks) {
  std::vector<qm::restore::RowChoiceEdit> edits;
  std::string revision;
  with_plan(tasks, [&](qm::restore::PlannedRestore& plan, const qm::backup::BackupTaskGuard&) {
    revision = qm::restore::query_row_decision_revision(plan.plan);
    auto st = plan.plan.prepare("SELECT table_name, entry_id, policy, source_digest, target_digest FROM row_matches");
    while (st.step()) {
      const auto policy = qm::restore::parse_row_policy(st.column_text(2));
      std::optional<std::string> source, target;
      if (st.column_type(3) != SQLITE_NULL) source = std::string(st.column_text(3));
      if (st.column_type(4) != SQLITE_NULL) target = std::string(st.column_text(4));
      if (qm::restore::row_selectable(policy, source, target))
        edits.push_back({std::string(st.column_text(0)), st.column_int64(1), qm::restore::RowChoice::source});
    }
  });
  for (std::size_t at = 0; at < edits.size(); at += 100) {
    qm::restore::RowChoiceRequest request{revision, {edits.begin() + static_cast<std::ptrdiff_t>(at),
                                                     edits.begin() + static_cast<std::ptrdiff_t>(std::min(at + 100, edits.size()))}};
    revision =
        qm::restore::set_backup_row_choices({tasks, kRestoreBenchOwner, kRestoreBenchTask}, request).revision;
  }
  return revision;
}

// The request: the checked revision, every differing blob from the backup, the shipped programs kept.
qm::restore::RestoreRequest restore_request(const qm::backup::BackupTasks& tasks, const std::string& revision) {
  qm::restore::RestoreRequest request;
  request.row_revision = revision;
  with_plan(tasks, [&](qm::restore::PlannedRestore& plan, const qm::backup::BackupTaskGuard& guard) {
    for (const auto& [path, entry] : plan.files)
      if (entry.policy == qm::restore::FilePolicy::Blob && entry.source && entry.kind != qm::restore::FileMatchKind::Same)
        request.files[path] = qm::restore::Side::source;
    std::optional<std::string> after;
    for (;;) {
      const auto page = qm::restore::page_backup_review_entries(plan.plan, "programs", after, 100, guard);
      for (const auto& entry : page.entries) {
        const nlohmann::json* chosen = nullptr;
        for (const auto& candidate : entry["candidates"])
          if (candidate["side"] == "target") chosen = &candidate;
        if (chosen == nullptr) continue;
        const qm::restore::ProgramRef ref{qm::restore::Side::target, (*chosen)["root"].get<std::string>(),
                                          (*chosen)["sha256"].get<std::string>()};
        const std::string id = entry["id"].get<std::string>();
        request.programs[id] = {ref, qm::restore::Side::target};
        request.program_results[id] = {ref, false, std::nullopt, false, std::nullopt};
      }
      if (!page.next_after) break;
      after = page.next_after;
    }
  });
  return request;
}

// The points of the restore's file protocol, timed.
std::map<std::string, Clock::time_point>* point_times = nullptr;
void time_point(std::string_view point) {
  if (point_times != nullptr) point_times->try_emplace(std::string(point), Clock::now());
}

// Samples another connection's "BEGIN IMMEDIATE" every 5 ms while running: the span in which it was
// refused.
struct WriteLockWatch {
  fs::path database;
  std::atomic<bool> stop{false};
  double first_refused = -1, last_refused = -1;
  Clock::time_point t0 = Clock::now();
  std::thread thread{[this] {
    auto conn = qm::sql::Connection::open(database.string(), SQLITE_OPEN_READWRITE);
    while (!stop.load()) {
      const double at = seconds_since(t0);
      if (sqlite3_exec(conn.handle(), "BEGIN IMMEDIATE", nullptr, nullptr, nullptr) == SQLITE_OK) {
        sqlite3_exec(conn.handle(), "ROLLBACK", nullptr, nullptr, nullptr);
      } else {
        if (first_refused < 0) first_refused = at;
        last_refused = at;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
  }};
  explicit WriteLockWatch(fs::path db) : database(std::move(db)) {}
  double finish() {
    stop = true;
    thread.join();
    return first_refused < 0 ? 0 : last_refused - first_refused;
  }
};

// An empty library in `target_dir` (which must not exist) with the backup of the library in `source_dir` opened (staged
// without an archive), planned, every row chosen from the backup and checked: the request takes every
// differing blob from the backup and keeps the shipped programs.
struct PlannedTarget {
  fs::path dir;
  qm::db::OpenedDatabase target;
  qm::backup::BackupStaging staging;
  qm::backup::BackupTasks tasks;
  qm::restore::RestoreRequest request;

  PlannedTarget(const fs::path& source_dir, const fs::path& target_dir)
      : dir(target_dir),
        target(qm::db::open_database(target_dir)),
        staging(target_dir / "backup-staging-v1") {
    const fs::path shipped = qm::backup::testing::write_shipped_plugins(target_dir);
    const qm::backup::BundledProgramSource shipped_source{shipped, true};
    {
      qm::db::OpenedDatabase source = qm::db::open_database(source_dir);
      auto staged = qm::restore::testing::stage_library_backup(source.connection, source_dir, shipped_source, staging);
      qm::restore::testing::park_opened_backup(tasks, kRestoreBenchOwner, kRestoreBenchTask, std::move(staged));
    }
    (void)qm::restore::stage_backup_restore({tasks, kRestoreBenchOwner, kRestoreBenchTask}, target.connection,
                                            target_dir, shipped, staging, [](const std::string&) { return true; });
    const std::string chosen = choose_every_source_row(tasks);
    const auto checked = qm::restore::check_row_structure({tasks, kRestoreBenchOwner, kRestoreBenchTask}, chosen);
    request = restore_request(tasks, checked.revision);
  }

  // `apply_backup_restore` of the request, as the apply command's body runs it.
  void apply() {
    benchmark::DoNotOptimize(qm::restore::apply_backup_restore({tasks, kRestoreBenchOwner, kRestoreBenchTask},
                                                               target.connection, dir, request,
                                                               [](const std::string&) { return true; }));
  }
};

void BM_RestoreApply(benchmark::State& state) {
  const std::uint64_t rows = bench_setting("QM_BENCH_APPLY_ROWS", 1'000'000);
  const std::uint64_t files = bench_setting("QM_BENCH_APPLY_FILES", 1'000);
  const std::uint64_t total = bench_setting("QM_BENCH_APPLY_BYTES", 2'000'000'000);
  const std::uint64_t each = total / files;
  const fs::path root = qm::bench::bench_dir("restore-apply");
  const fs::path source_dir = root / "source";
  {
    qm::db::OpenedDatabase source = qm::db::open_database(source_dir);
    fill_source(source.connection, source_dir, rows, files, each);
  }
  double ours = 0, baseline = 0, lock = 0, prepare = 0, install = 0, peak = 0, checks = 0, rows_step = 0, commit = 0;
  for (auto _ : state) {
    state.PauseTiming();
    const fs::path target_dir = root / "target";
    fs::remove_all(target_dir);
    PlannedTarget planned(source_dir, target_dir);
    std::map<std::string, Clock::time_point> points;
    point_times = &points;
    qm::restore::set_restore_crash_hook(&time_point);
    state.ResumeTiming();

    qm::bench::reset_peak_rss();
    WriteLockWatch watch(target_dir / "quire-mark.db");
    const auto t0 = Clock::now();
    {
      const qm::bench::ProfileWindow profiled;
      planned.apply();
    }
    const double s = seconds_since(t0);
    lock += watch.finish();
    peak = std::max(peak, qm::bench::peak_rss_bytes());
    ours += s;
    state.SetIterationTime(s);
    qm::restore::set_restore_crash_hook(nullptr);
    point_times = nullptr;
    const auto span = [&](const char* from, const char* to) {
      const auto a = points.find(from), b = points.find(to);
      return a == points.end() || b == points.end() ? 0.0 : std::chrono::duration<double>(b->second - a->second).count();
    };
    // The preparation begins at its first journal copy ("before N.before" or "before N.after"); the named
    // points of the apply itself come earlier.
    std::optional<Clock::time_point> first_copy;
    for (const auto& [name, at] : points) {
      const bool copy = name.starts_with("before ") && (name.ends_with(".before") || name.ends_with(".after"));
      if (copy && (!first_copy || at < *first_copy)) first_copy = at;
    }
    if (first_copy && points.contains("after ready.json")) {
      prepare += std::chrono::duration<double>(points["after ready.json"] - *first_copy).count();
      if (points.contains("after begin"))
        checks += std::chrono::duration<double>(*first_copy - points["after begin"]).count();
    }
    rows_step += span("after ready.json", "after rows");
    install += span("before install 0", "before retire rename");
    commit += span("after marker", "after commit");

    state.PauseTiming();
    // The baseline: the files copied twice, the rows inserted into a fresh schema.
    const fs::path copy = root / "copy";
    fs::remove_all(copy);
    fs::create_directories(copy);
    const fs::path rows_dir = root / "rows";
    fs::remove_all(rows_dir);
    { qm::db::OpenedDatabase fresh = qm::db::open_database(rows_dir); }
    const auto t1 = Clock::now();
    qm::bench::run_program({"cp", "-r", (source_dir / "blobs").string(), (copy / "before").string()});
    qm::bench::run_program({"cp", "-r", (source_dir / "blobs").string(), (copy / "after").string()});
    {
      auto from = qm::sql::Connection::open((source_dir / "quire-mark.db").string(), SQLITE_OPEN_READONLY);
      auto to = qm::sql::Connection::open((rows_dir / "quire-mark.db").string(), SQLITE_OPEN_READWRITE);
      auto read = from.prepare("SELECT id, name, created_at FROM collections");
      to.exec("BEGIN");
      auto insert = to.prepare("INSERT INTO collections(id,name,created_at) VALUES (?1,?2,?3)");
      while (read.step()) {
        insert.reset();
        for (int c = 0; c < 3; ++c) insert.bind(c + 1, read.column_value(c));
        insert.run();
      }
      to.exec("COMMIT");
    }
    baseline += seconds_since(t1);
    fs::remove_all(copy);
    fs::remove_all(rows_dir);
    state.ResumeTiming();
  }
  const double n = static_cast<double>(state.iterations());
  state.counters["rows"] = static_cast<double>(rows);
  state.counters["files"] = static_cast<double>(files);
  state.counters["MB"] = static_cast<double>(each * files) / 1e6;
  state.counters["ratio"] = baseline / ours;
  state.counters["apply_s"] = ours / n;
  state.counters["baseline_s"] = baseline / n;
  state.counters["write_lock_s"] = lock / n;
  state.counters["prepare_s"] = prepare / n;
  state.counters["install_s"] = install / n;
  state.counters["checks_s"] = checks / n;
  state.counters["rows_s"] = rows_step / n;
  state.counters["commit_s"] = commit / n;
  state.counters["peak_rss_bytes"] = peak;
  fs::remove_all(root);
}
BENCHMARK(BM_RestoreApply)->UseManualTime()->Unit(benchmark::kSecond)->Iterations(1);

// A small EPUB of its own for book `i`: the container, the package and one chapter.
std::vector<std::uint8_t> small_epub(std::uint64_t i, const fs::path& scratch) {
  const std::string title = "Book " + std::to_string(i);
  std::string chapter = "<html xmlns=\"http://www.w3.org/1999/xhtml\"><head><title>" + title + "</title></head><body>";
  for (int p = 0; p < 12; ++p)
    chapter += "<p>Paragraph " + std::to_string(p) + " of " + title + ": the river light on the winter garden.</p>";
  chapter += "</body></html>";
  const std::string container =
      "<?xml version=\"1.0\"?>"
      "<container version=\"1.0\" xmlns=\"urn:oasis:names:tc:opendocument:xmlns:container\"><rootfiles>"
      "<rootfile full-path=\"OEBPS/content.opf\" media-type=\"application/oebps-package+xml\"/>"
      "</rootfiles></container>";
  const std::string package =
      "<?xml version=\"1.0\"?>"
      "<package xmlns=\"http://www.idpf.org/2007/opf\" version=\"3.0\" unique-identifier=\"id\">"
      "<metadata xmlns:dc=\"http://purl.org/dc/elements/1.1/\"><dc:identifier id=\"id\">book-" +
      std::to_string(i) + "</dc:identifier><dc:title>" + title +
      "</dc:title><dc:language>en</dc:language></metadata>"
      "<manifest><item id=\"c1\" href=\"chapter1.xhtml\" media-type=\"application/xhtml+xml\"/></manifest>"
      "<spine><itemref idref=\"c1\"/></spine></package>";
  const fs::path path = scratch / "book.epub";
  qm::testing_support::write_zip(path, {{"mimetype", "application/epub+zip", true},
                                        {"META-INF/container.xml", container},
                                        {"OEBPS/content.opf", package},
                                        {"OEBPS/chapter1.xhtml", chapter}});
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// The restore of an annotated library into an empty one: QM_BENCH_RESTORE_BOOKS books (2,000 unless
// set), each a small EPUB in the blob store and its "book.imported" event, and QM_BENCH_RESTORE_ANNOTATIONS
// annotation events (50,000) over them, a third each highlights, notes and asks. Planned, every row
// and book file chosen from the backup and checked outside the timing; then `apply_backup_restore`,
// which runs while its command body holds `Db`: db_held_s. The baseline, in the same run: a rebuild of
// the projections of the restored library (`rebuild_projections_tx`) plus a `cp -r` of its blob files and
// a `sync` of the copies. Counters: ratio (baseline over the apply; the goal is an apply of at most 3
// times the baseline, a ratio of at least 0.33), db_held_s, rebuild_s and copy_s of the baseline, the
// sizes run, and apply_rss_growth_mb, how far the resident set grew over the apply.
void BM_RestoreApplyOfAnAnnotatedLibrary(benchmark::State& state) {
  const std::uint64_t books = bench_setting("QM_BENCH_RESTORE_BOOKS", 2'000);
  const std::uint64_t annotations = bench_setting("QM_BENCH_RESTORE_ANNOTATIONS", 50'000);
  const fs::path root = qm::bench::bench_dir("restore-annotated");
  const fs::path source_dir = root / "source";
  {
    qm::db::OpenedDatabase source = qm::db::open_database(source_dir);
    qm::sql::Connection& conn = source.connection;
    fs::create_directories(root / "scratch");
    std::int64_t at = 0;
    qm::events::in_log_transaction(conn, [&] {
      for (std::uint64_t i = 0; i < books; ++i) {
        const std::string id = "book-" + std::to_string(i);
        const std::string key = "bookfile:" + id;
        const auto digest =
            qm::blobs::store_blob_bytes(conn, source_dir, key, "application/epub+zip", small_epub(i, root / "scratch"));
        qm::events::EventRow e;
        e.id = "book-event-" + std::to_string(i);
        e.type = "book.imported";
        e.hlc = {1600000000000 + at++, 0, "bench-device"};
        e.aggregate_type = "book";
        e.aggregate_id = id;
        e.payload = {{"bookId", id}, {"title", "Book " + std::to_string(i)}, {"author", "Bench"}, {"format", "epub"},
                     {"fileName", id + ".epub"}, {"mimeType", "application/epub+zip"},
                     {"fileSize", digest.byte_size}, {"sourceBlobKey", key}, {"sourceSha256", digest.sha256}};
        qm::events::insert_domain_event(conn, e, false, std::nullopt);
      }
      for (std::uint64_t i = 0; i < annotations; ++i)
        qm::events::insert_domain_event(conn, qm::bench::annotation_event(i, "book-" + std::to_string(i % books)),
                                        false, std::nullopt);
    });
    qm::events::rebuild_projections_tx(conn);
  }

  double apply = 0, rebuild = 0, copy = 0, rss_growth = 0;
  for (auto _ : state) {
    const fs::path target_dir = root / "target";
    fs::remove_all(target_dir);
    PlannedTarget planned(source_dir, target_dir);
    const double rss_before = qm::bench::current_rss_bytes();
    qm::bench::reset_peak_rss();
    const auto t0 = Clock::now();
    {
      const qm::bench::ProfileWindow profiled;
      planned.apply();
    }
    const double s = seconds_since(t0);
    rss_growth = std::max(rss_growth, qm::bench::peak_rss_bytes() - rss_before);
    apply += s;
    state.SetIterationTime(s);

    // The baseline on the restored library.
    const auto t1 = Clock::now();
    benchmark::DoNotOptimize(qm::events::rebuild_projections_tx(planned.target.connection));
    rebuild += seconds_since(t1);
    const fs::path copied = root / "copied";
    fs::remove_all(copied);
    const auto t2 = Clock::now();
    qm::bench::run_program({"cp", "-r", (target_dir / "blobs").string(), copied.string()});
    std::vector<std::string> sync_args = {"sync"};
    for (const fs::directory_entry& entry : fs::recursive_directory_iterator(copied))
      if (entry.is_regular_file()) sync_args.push_back(entry.path().string());
    qm::bench::run_program(sync_args);
    copy += seconds_since(t2);
    fs::remove_all(copied);
  }
  const double n = static_cast<double>(state.iterations());
  state.counters["books"] = static_cast<double>(books);
  state.counters["annotations"] = static_cast<double>(annotations);
  state.counters["db_held_s"] = apply / n;
  state.counters["rebuild_s"] = rebuild / n;
  state.counters["copy_s"] = copy / n;
  state.counters["ratio"] = (rebuild + copy) / apply;
  state.counters["apply_rss_growth_mb"] = rss_growth / 1e6;
  fs::remove_all(root);
}
BENCHMARK(BM_RestoreApplyOfAnAnnotatedLibrary)->UseManualTime()->Unit(benchmark::kSecond)->Iterations(1);

}  // namespace
}  // namespace qm::bench::restore_apply
