// The annotation reads against the least the same work could cost, on 50,000 annotations:
//   - annotations_search (the match expression built from the query, the FTS5 statement and the row
//     conversion) against the same statement with the same built expression stepped raw, every column
//     read in its stored class; counter search_vs_raw;
//   - one annotations_page of 100 rows (request checks, the keyset statement, the bounded row conversion
//     with its JSON measure and the next cursor) against stepping the same keyset SELECT raw; counter
//     page_vs_raw; reply_vs_raw adds the encoding of the page into the command's reply text.
#include <benchmark/benchmark.h>
#include <sqlite3.h>
#include <unistd.h>

#include <array>
#include <chrono>
#include <filesystem>
#include <string>

#include <fmt/format.h>

#include "bench_dir.h"
#include "bench_clock.h"
#include "raw_statement.h"
#include "db/database.h"
#include "reading/fts_segment.h"
#include "db/query.h"
#include "json/encode.h"
#include "reading/annotation_pages.h"
#include "reading/annotation_store.h"

namespace {

using qm::bench::seconds_since;
using qm::bench::Clock;

constexpr int kAnnotations = 50'000;

struct BenchAnnotations {
  // Declared before db, because members are initialised in this order and db opens a folder below
  // this path.
  std::filesystem::path dir = qm::bench::bench_dir("annotations");
  qm::db::OpenedDatabase db = qm::db::open_database(dir / "data");

  BenchAnnotations() {
    static constexpr std::array<std::string_view, 16> kWords = {
        "river", "light", "memory", "garden", "silence", "window", "letter", "winter",
        "harbour", "promise", "shadow", "morning", "journey", "stone", "mirror", "lantern"};
    static constexpr std::array<std::string_view, 4> kCjk = {"世界和平", "日本語の本", "한국어 문장", "春眠不觉晓"};
    qm::sql::Connection& conn = db.connection;
    // One transaction holds all the rows; otherwise every insert would commit on its own and slow
    // the set-up.
    conn.exec("BEGIN");
    auto st = qm::db::prepare_statement(
        conn,
        "INSERT INTO annotations (id, book_id, type, cfi_range, chapter_href, text, color, style, content, "
        "created_at, updated_at) VALUES (?1, ?2, ?3, ?4, ?5, ?6, 'yellow', 'highlight', ?7, ?8, ?8)");
    for (int i = 0; i < kAnnotations; ++i) {
      std::string text;
      for (int w = 0; w < 24; ++w) {
        // The step of 3 shares no factor with 16, so 24 words cover the whole list and repeat
        // eight of it. Every row therefore holds both "mirror" and "lantern", while the Chinese
        // word in the search query occurs only in every fourth row, where i % 4 is 0.
        text += kWords[(i * 7 + w * 3) % kWords.size()];
        text += ' ';
      }
      text += kCjk[i % kCjk.size()];
      // The unsigned product wraps at 2^32, so ids do not rise in insertion order: row 1 starts
      // with 9e3779b1, row 2 with 3c6ef362. The row number at the end keeps them unique.
      const std::string id = fmt::format("{:08x}-ann-{:06}", i * 2654435761u, i);
      // Days stop at 28, which is valid in every month. The stamp repeats after 24,780 rows, the
      // least common multiple of 12, 28, 60 and 59, so rows 0 and 24,780 tie on created_at and
      // only the id orders them.
      const std::string created = fmt::format("2024-{:02}-{:02}T10:{:02}:{:02}.000Z", i % 12 + 1, i % 28 + 1,
                                              i % 60, i % 59);
      qm::db::execute(st, {id, fmt::format("book-{}", i % 200), i % 3 == 0 ? "note" : "highlight",
                                fmt::format("epubcfi(/6/{}!/4/2/{})", i % 40, i % 300),
                                fmt::format("chapter{}.xhtml", i % 40), text,
                                i % 3 == 0 ? std::optional<std::string>("a note about the passage") : std::nullopt,
                                created});
    }
    conn.exec("COMMIT");
  }
  ~BenchAnnotations() {
    // Members are destroyed after this body, so the connection is emptied here, before its folder
    // is deleted.
    db.connection = {};
    std::filesystem::remove_all(dir);
  }
};

// Built on first use and shared by both benchmarks, so the inserts are paid for once and stay
// outside the timed loops.
BenchAnnotations& bench_annotations() {
  static BenchAnnotations annotations;
  return annotations;
}

using qm::bench::step_raw;

void BM_AnnotationsSearch50k(benchmark::State& state) {
  qm::sql::Connection& conn = bench_annotations().db.connection;
  const std::string query = "mirror lantern 世界";
  const std::string match = *qm::reading::segment_fts_text(query);
  // Prepared once, outside the loop: the raw side is timed for binding and stepping only, the
  // search for its whole call.
  qm::sql::Statement raw = conn.prepare(
      "SELECT a.* FROM annotations_fts JOIN annotations a ON a.id = annotations_fts.id WHERE annotations_fts "
      "MATCH ?1 ORDER BY bm25(annotations_fts)");
  double search_seconds = 0, raw_seconds = 0;
  std::size_t hits = 0;
  for (auto _ : state) {
    const auto t0 = Clock::now();
    const auto found = qm::reading::search_annotations(conn, query, std::nullopt, std::nullopt);
    const double s = seconds_since(t0);
    hits = found.size();
    benchmark::DoNotOptimize(found.data());
    const auto t1 = Clock::now();
    raw.bind(1, match);
    benchmark::DoNotOptimize(step_raw(raw));
    raw_seconds += seconds_since(t1);
    search_seconds += s;
    // Only the search counts as the reported time; the raw run in the same iteration feeds just
    // the ratio.
    state.SetIterationTime(s);
  }
  state.counters["search_vs_raw"] = search_seconds / raw_seconds;
  state.counters["hits"] = static_cast<double>(hits);
}
BENCHMARK(BM_AnnotationsSearch50k)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(20);

void BM_AnnotationsPage100(benchmark::State& state) {
  qm::sql::Connection& conn = bench_annotations().db.connection;
  qm::sql::Statement raw =
      conn.prepare("SELECT a.* FROM annotations a WHERE 1=1 ORDER BY a.created_at DESC, a.id DESC LIMIT 101");
  // The query never moves on, so each iteration asks for the same page. Its limit of 100 and the
  // raw statement's 101 belong together.
  qm::reading::AnnotationPageQuery query;
  query.limit = 100;
  double page_seconds = 0, reply_seconds = 0, raw_seconds = 0;
  for (auto _ : state) {
    const auto t0 = Clock::now();
    const qm::reading::AnnotationPage page = qm::reading::page_annotations(conn, query);
    const double s = seconds_since(t0);
    const std::string reply = qm::json::encode_json_text(page);
    // Also measured from t0, so it includes the page read: 2 ms for the page and 1 ms of encoding
    // give 3 ms here. The reported iteration time leaves the encoding out.
    const double r = seconds_since(t0);
    benchmark::DoNotOptimize(reply.data());
    const auto t1 = Clock::now();
    benchmark::DoNotOptimize(step_raw(raw));
    raw_seconds += seconds_since(t1);
    page_seconds += s;
    reply_seconds += r;
    state.SetIterationTime(s);
  }
  state.counters["page_vs_raw"] = page_seconds / raw_seconds;
  state.counters["reply_vs_raw"] = reply_seconds / raw_seconds;
}
BENCHMARK(BM_AnnotationsPage100)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(200);

}  // namespace
