// The duplicate merge's two heavy paths against the least the same work could cost:
//   - merge_duplicate_books of a 1001-member group (the preview recomputed in the write transaction, the
//     revision, the event checks, the keeper's file check, the 1000 "book.merged" events appended and
//     applied, the aliases read back) against append_and_apply_events of the same 1000 events in one
//     transaction on the same database state; counter merge_vs_apply (the time ratio, goal at most 2);
//   - a page of page_duplicate_groups over 100,000 books (25,000 groups) against stepping
//     kDuplicateGroupsSql alone; counter page_vs_statement (goal at most 1.5).
// Each merge run starts from a fresh copy of one prepared database, made outside the timed part.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "bench_clock.h"
#include "bench_dir.h"
#include "blobs/blob_store.h"
#include "db/database.h"
#include "db/query.h"
#include "events/event_log.h"
#include "library/book_merge.h"
#include "library/library_listing_rows.h"

namespace {

using qm::bench::seconds_since;
using qm::bench::Clock;
namespace fs = std::filesystem;

using qm::bench::bench_dir;

// Fills books and blob_objects with one row each per index. digest_of alone decides the grouping:
// indexes for which it returns the same text become duplicates of each other. No file is written
// here, so storage_uri stays NULL.
void insert_books(qm::sql::Connection& conn, int count, const std::function<std::string(int)>& digest_of) {
  // A single transaction spans all the inserts; without it every row would commit by itself,
  // 200,000 commits for 100,000 books.
  conn.exec("BEGIN");
  auto book = qm::db::prepare_statement(
      conn,
      "INSERT INTO books (id, title, author, format, file_name, mime_type, file_size, created_at, updated_at, "
      "progress_percent, reading_status, progress_json) VALUES (?1, ?2, 'Author', 'epub', 'b.epub', "
      "'application/epub+zip', 1000, ?3, ?3, ?4, 'reading', json_object('progressPercent', ?4))");
  auto blob = qm::db::prepare_statement(
      conn,
      "INSERT INTO blob_objects (key, kind, mime_type, byte_size, sha256, storage_uri, created_at) "
      "VALUES ('bookfile:' || ?1, 'book_source', 'application/epub+zip', 1000, ?2, NULL, '2024-01-01')");
  for (int i = 0; i < count; ++i) {
    // The unsigned product wraps modulo 2^32, which scatters the leading digits so that ids do not
    // sort in insertion order: 1 gives 9e3779b1-..., 2 gives 3c6ef362-.... The last group is the
    // index itself, which keeps ids unique.
    const std::string id = fmt::format("{:08x}-5c1e-4b7a-9d2f-{:012x}", i * 2654435761u, i);
    // The index is read as milliseconds after midnight, so 61,234 becomes 00:01:01.234 and
    // creation times are distinct and rising within the first hour's 3,600,000 indexes.
    qm::db::execute(book, {id, fmt::format("Book {}", i), fmt::format("2024-01-01T00:{:02}:{:02}.{:03}Z", i / 60000 % 60, i / 1000 % 60, i % 1000),
                                static_cast<double>(i % 100)});
    qm::db::execute(blob, {id, digest_of(i)});
  }
  conn.exec("COMMIT");
}

// A database holding one group of 1001 books whose keeper has its file, plus reading time to merge.
struct MergeTemplate {
  // Declared first because the two paths below are initialised from it.
  fs::path root = bench_dir("merge");
  fs::path template_dir = root / "template";
  fs::path run_dir = root / "run";

  MergeTemplate() {
    fs::remove_all(root);
    // A local, so the database is closed when the constructor returns and fresh_copy copies files
    // that no connection is still writing.
    qm::db::OpenedDatabase db = qm::db::open_database(template_dir);
    insert_books(db.connection, 1001, [](int) { return std::string(64, 'a'); });
    // 'bookfile:' has 9 characters, so substr from position 10 yields the book id. Each of the
    // 1001 books gets a minute of reading time.
    db.connection.exec("INSERT INTO reading_time_totals (book_id, total_ms, first_started_at, last_read_at) "
                       "SELECT substr(key, 10), 60000, 1000, 2000 FROM blob_objects");
    const qm::library::BookSummary keeper = keeper_of(db.connection);
    // 1000 bytes, the size insert_books recorded for every book and blob.
    const std::string content(1000, 'x');
    qm::blobs::store_blob_bytes(db.connection, template_dir, "bookfile:" + keeper.id, "application/epub+zip",
                                std::span(reinterpret_cast<const std::uint8_t*>(content.data()), content.size()));
    // Puts all book blobs back on the shared digest, whatever the store recorded for the keeper's
    // real bytes; otherwise the keeper could drop out of the group.
    db.connection.exec(fmt::format("UPDATE blob_objects SET sha256 = '{}' WHERE key LIKE 'bookfile:%'", std::string(64, 'a')));
  }
  ~MergeTemplate() { fs::remove_all(root); }

  // Takes the first candidate row for the shared digest as the keeper. The digest must be the one
  // given to insert_books, since front() needs at least one row.
  static qm::library::BookSummary keeper_of(qm::sql::Connection& conn) {
    auto st = qm::db::prepare_statement(conn, qm::library::kMergeCandidatesSql);
    return qm::db::query_rows(st, {std::string(64, 'a')}, qm::library::map_merge_candidate_row).front();
  }

  // A fresh copy of the template, opened.
  qm::db::OpenedDatabase fresh_copy() {
    // Deletes the previous run's directory, so the database returned by an earlier call must be
    // closed before the next call.
    fs::remove_all(run_dir);
    fs::copy(template_dir, run_dir, fs::copy_options::recursive);
    return qm::db::open_database(run_dir);
  }
};

// Each iteration runs the merge on one copy and the plain apply on another, with the same events.
// Both sides sit in their own block so that the first database is closed before fresh_copy removes
// its directory.
void BM_MergeCommit1001Members(benchmark::State& state) {
  static MergeTemplate data;
  double merge_seconds = 0;
  double apply_seconds = 0;
  std::vector<qm::events::EventRow> events;
  for (auto _ : state) {
    std::string revision;
    std::string keep_id;
    {
      qm::db::OpenedDatabase db = data.fresh_copy();
      // The revision and keeper come from the same copy that is merged below, so the merge finds
      // the state the preview described.
      const auto preview = qm::library::preview_book_merge(db.connection, MergeTemplate::keeper_of(db.connection).id);
      revision = preview->revision;
      keep_id = preview->keep.id;
      events.clear();
      // One event per member other than the keeper, 1000 for the group of 1001. The clock rises by
      // one with each event, ending at 1'700'000'000'999, so their order is strict.
      for (std::size_t i = 0; i < preview->merged.size(); ++i) {
        qm::events::EventRow e;
        e.id = fmt::format("merge-{}", i);
        e.type = "book.merged";
        e.hlc = {1'700'000'000'000 + static_cast<std::int64_t>(i), 0, "bench-device"};
        e.aggregate_type = "book";
        e.aggregate_id = keep_id;
        e.payload = {{"keepId", keep_id}, {"mergedId", preview->merged[i].id}};
        events.push_back(std::move(e));
      }
      // Copying, opening, the preview and building the events are all done by now; only the merge
      // call is timed.
      const auto t0 = Clock::now();
      const auto result = qm::library::merge_duplicate_books(db.connection, db.data_dir.path(), keep_id, revision, events);
      const double s = seconds_since(t0);
      // SkipWithError marks the run as failed but does not leave the loop body, so the baseline
      // below still runs in this iteration.
      if (result.redirects.size() != 1000) state.SkipWithError("the merge did not merge 1000 books");
      merge_seconds += s;
      state.SetIterationTime(s);
    }
    {
      // The merge has already changed the first copy, so the baseline needs an untouched one to
      // apply the same events to.
      qm::db::OpenedDatabase db = data.fresh_copy();
      const auto t1 = Clock::now();
      // The transaction is opened and committed inside the timed span, because the merge's time
      // includes its own transaction too.
      db.connection.exec("BEGIN IMMEDIATE");
      const auto report = qm::events::append_and_apply_events(db.connection, events);
      db.connection.exec("COMMIT");
      apply_seconds += seconds_since(t1);
      if (report.applied != 1000) state.SkipWithError("the baseline did not apply 1000 events");
    }
  }
  // A ratio of the sums over all iterations, not a mean of per-iteration ratios.
  state.counters["merge_vs_apply"] = merge_seconds / apply_seconds;
  state.counters["apply_ms"] = apply_seconds * 1000 / static_cast<double>(state.iterations());
}
// With manual time the reported figure is only what SetIterationTime received, the merge. The
// fixed count also bounds the untimed copying to two copies per iteration.
BENCHMARK(BM_MergeCommit1001Members)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(5);

// 100,000 books: 25,000 pairs sharing a digest and 50,000 books of their own.
struct GroupsLibrary {
  fs::path dir = bench_dir("groups");
  // Clears leftovers before opening, which relies on dir being declared, and so initialised, above
  // db.
  qm::db::OpenedDatabase db = [this] {
    fs::remove_all(dir);
    return qm::db::open_database(dir);
  }();
  GroupsLibrary() {
    // Indexes 0 and 1 share digest 0, and 49,998 and 49,999 share 24,999. From 50,000 on the
    // digest is the index itself, which is above every paired value, so those books match nothing.
    insert_books(db.connection, 100'000, [](int i) { return fmt::format("{:064x}", i < 50'000 ? i / 2 : i); });
  }
  ~GroupsLibrary() {
    // Closes the connection before its files are deleted.
    db.connection = {};
    fs::remove_all(dir);
  }
};

// Steps the statement through all its rows without reading a column. Preparing it is part of the
// cost, since the caller times the whole call.
std::size_t step_statement(qm::sql::Connection& conn) {
  qm::sql::Statement st = conn.prepare(qm::library::kDuplicateGroupsSql);
  std::size_t rows = 0;
  while (st.step()) ++rows;
  return rows;
}

void BM_DuplicateGroupsPage100k(benchmark::State& state) {
  static GroupsLibrary library;
  qm::sql::Connection& conn = library.db.connection;
  double page_seconds = 0;
  double statement_seconds = 0;
  for (auto _ : state) {
    const auto t0 = Clock::now();
    const qm::library::DuplicateGroupPage page = qm::library::page_duplicate_groups(conn, 12'000, 50);
    // Encoding the reply counts towards the page's time, while the baseline has no such step.
    const std::string reply = qm::library::encode_duplicate_groups_json(page);
    const double s = seconds_since(t0);
    benchmark::DoNotOptimize(reply.data());
    // Checked after the clock is read. 50,000 paired books make 25,000 groups, so a page of 50
    // asked for at 12,000 must come back full.
    if (page.total != 25'000 || page.groups.size() != 50) state.SkipWithError("unexpected page");
    const auto t1 = Clock::now();
    benchmark::DoNotOptimize(step_statement(conn));
    statement_seconds += seconds_since(t1);
    page_seconds += s;
    state.SetIterationTime(s);
  }
  // Both sums cover the same iterations on the same connection, the page running first each time.
  state.counters["page_vs_statement"] = page_seconds / statement_seconds;
  state.counters["statement_ms"] = statement_seconds * 1000 / static_cast<double>(state.iterations());
}
BENCHMARK(BM_DuplicateGroupsPage100k)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(10);

}  // namespace
