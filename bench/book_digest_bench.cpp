// What the assistant records about books, against the least the same work could cost:
//   - book_digest_commit of one chapter digest on a book whose log already holds 10,000 digest events
//     (checks, revision, stamp look-up, append, apply, read-back) against append_and_apply_events of an
//     event of the same shape alone in a transaction of its own; counter commit_vs_append;
//   - book_context_snapshot of a book at the 8 MiB text budget (memories, annotations and digests)
//     against stepping the same three SELECTs raw; counter snapshot_vs_raw.
#include <benchmark/benchmark.h>
#include <sqlite3.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <span>
#include <string>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "bench_dir.h"
#include "bench_clock.h"
#include "raw_statement.h"
#include "core/transaction.h"
#include "db/database.h"
#include "db/query.h"
#include "events/event_log.h"
#include "assistant/book_context.h"
#include "assistant/book_digest.h"

namespace {

using qm::bench::seconds_since;
using qm::bench::Clock;
using Json = nlohmann::json;

constexpr int kDigestEvents = 10'000;
constexpr int kChapters = 100;

struct BenchBook {
  std::filesystem::path dir = qm::bench::bench_dir("book-digest");
  qm::db::OpenedDatabase db = qm::db::open_database(dir / "data");
  std::int64_t next_wall_ms = 1;

  explicit BenchBook(int digest_events) {
    qm::sql::Connection& conn = db.connection;
    conn.exec("INSERT INTO books (id, title, author, format, file_name, file_size, created_at, updated_at) VALUES "
              "('b1', 'T', 'A', 'epub', 'b.epub', 1, 't', 't')");
    conn.exec("INSERT INTO blob_objects (key, kind, sha256, storage_uri, created_at) VALUES ('bookfile:b1', "
              "'book_source', 'abc', 'blobs/b', 't')");
    std::vector<qm::events::EventRow> events;
    events.reserve(static_cast<std::size_t>(digest_events));
    for (int i = 0; i < digest_events; ++i) events.push_back(digest("seed-" + std::to_string(i), i % kChapters));
    qm::events::commit_events_tx(conn, events);
  }
  ~BenchBook() {
    db.connection = {};
    std::filesystem::remove_all(dir);
  }

  // A digest of the chapter with a summary of a typical length, stamped after everything before it.
  qm::events::EventRow digest(std::string id, std::int64_t chapter) {
    qm::events::EventRow e;
    e.id = std::move(id);
    e.type = "book.chapterDigested";
    e.hlc = {next_wall_ms++, 0, "bench"};
    e.aggregate_type = "book";
    e.aggregate_id = "b1";
    e.payload = {{"bookId", "b1"},
                 {"chapterIndex", chapter},
                 {"flavor", "narrative"},
                 {"summary", std::string(600, 's')},
                 {"characters", {{{"name", "Ann"}, {"aliases", {"A"}}}, {{"name", "Bo"}}}},
                 {"relations", {{{"from", "Ann"}, {"kind", "sister"}, {"to", "Bo"}}}},
                 {"digestVersion", 1},
                 {"contentVersion", "sha256:abc"}};
    return e;
  }
};

void BM_BookDigestCommit10k(benchmark::State& state) {
  BenchBook book(kDigestEvents);
  qm::sql::Connection& conn = book.db.connection;
  double commit_seconds = 0, append_seconds = 0;
  int n = 0;
  for (auto _ : state) {
    const qm::events::EventRow e = book.digest(fmt::format("commit-{}", n), 7);
    const std::string revision = qm::assistant::inspect_book_digest(conn, "b1", 7)->revision;
    const auto t0 = Clock::now();
    benchmark::DoNotOptimize(qm::assistant::commit_book_digest(conn, e, revision));
    const double s = seconds_since(t0);
    const qm::events::EventRow alone = book.digest(fmt::format("append-{}", n++), 7);
    const auto t1 = Clock::now();
    qm::sql::in_immediate_transaction(
        conn, [&] { benchmark::DoNotOptimize(qm::events::append_and_apply_events(conn, std::span(&alone, 1))); });
    append_seconds += seconds_since(t1);
    commit_seconds += s;
    state.SetIterationTime(s);
  }
  state.counters["commit_vs_append"] = commit_seconds / append_seconds;
}
BENCHMARK(BM_BookDigestCommit10k)->UseManualTime()->Unit(benchmark::kMicrosecond)->Iterations(200);

using qm::bench::step_raw;

void BM_BookContextSnapshot8MiB(benchmark::State& state) {
  BenchBook book(0);
  qm::sql::Connection& conn = book.db.connection;
  // 8 MiB of text in all: 1000 memories of 1 KiB, 3100 annotations of 2 KiB (quote and note) and 1000
  // digests of summary, characters and relations together just below 1 KiB.
  conn.exec(
      "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 1000) "
      "INSERT INTO memories (id, scope, kind, content, importance, evidence_count, created_at, updated_at) "
      "SELECT printf('m%05d', i), 'book:b1', 'fact', substr(hex(zeroblob(512)), 1, 1024), 0.5, 1, 't', 't' FROM n");
  conn.exec(
      "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 3100) "
      "INSERT INTO annotations (id, book_id, type, chapter_href, text, content, created_at, updated_at) "
      "SELECT printf('a%05d', i), 'b1', 'note', 'c.xhtml', hex(zeroblob(512)), hex(zeroblob(512)), 't', 't' FROM n");
  conn.exec(
      "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 1000) "
      "INSERT INTO chapter_digests (book_id, chapter_index, chapter_href, summary, characters_json, relations_json, "
      "flavor, updated_at, content_version) SELECT 'b1', i, 'c.xhtml', substr(hex(zeroblob(480)), 1, 960), "
      "'[{\"name\":\"Ann\"}]', '[]', 'narrative', 't', 'sha256:abc' FROM n");
  const auto usage = qm::assistant::measure_book_context(conn, "book:b1", "b1", "sha256:abc");
  qm::sql::Statement memories = conn.prepare(
      "SELECT id,kind,content FROM memories WHERE scope=?1 AND status='active' ORDER BY id COLLATE BINARY");
  qm::sql::Statement annotations = conn.prepare(
      "SELECT id,type,chapter_href,text,content FROM annotations WHERE book_id=?1 ORDER BY id COLLATE BINARY");
  qm::sql::Statement digests = conn.prepare(
      "SELECT chapter_index,chapter_href,flavor,summary,characters_json,relations_json,digest_version FROM "
      "chapter_digests WHERE book_id=?1 AND content_version=?2 ORDER BY chapter_index");
  double snapshot_seconds = 0, raw_seconds = 0;
  for (auto _ : state) {
    const auto t0 = Clock::now();
    const std::string snapshot = qm::assistant::read_book_context(conn, "b1", std::nullopt);
    const double s = seconds_since(t0);
    benchmark::DoNotOptimize(snapshot.data());
    const auto t1 = Clock::now();
    qm::sql::in_rolled_back_transaction(conn, [&] {
      memories.bind(1, std::string_view("book:b1"));
      annotations.bind(1, std::string_view("b1"));
      digests.bind(1, std::string_view("b1"));
      digests.bind(2, std::string_view("sha256:abc"));
      benchmark::DoNotOptimize(step_raw(memories) + step_raw(annotations) + step_raw(digests));
    });
    raw_seconds += seconds_since(t1);
    snapshot_seconds += s;
    state.SetIterationTime(s);
  }
  state.counters["snapshot_vs_raw"] = snapshot_seconds / raw_seconds;
  state.counters["rows"] = static_cast<double>(usage.rows);
  state.counters["bytes"] = static_cast<double>(usage.bytes);
}
BENCHMARK(BM_BookContextSnapshot8MiB)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(20);

}  // namespace
