// The library's two heavy paths against the least the same work could cost:
//   - library_load of 50,000 books (the book list query with each row converted and written into the
//     JSON reply) against a raw SQLite SELECT of the same 21 columns that steps every row and reads every
//     column; counters load_vs_raw (the time ratio) and peak_rss_bytes of the load;
//   - normalising a 4000 × 6000 JPEG cover (decode, Lanczos3 into 600 × 900, flatten, JPEG encode) against
//     a plain full decode of the same file with the same library; counters normalize_vs_decode and
//     peak_rss_over_rgba (the peak resident memory of the normalisation over the decoded RGBA size).
#include <benchmark/benchmark.h>
#include <sqlite3.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "bench_dir.h"
#include "bench_clock.h"
#include "covers/cover_normalization.h"
#include "covers/image_decoder.h"
#include "covers/jpeg_encoder.h"
#include "db/database.h"
#include "db/query.h"
#include "library/library_book_query.h"
#include "library/library_records.h"
#include "peak_rss.h"

namespace {

using qm::bench::seconds_since;
using qm::bench::Clock;
using qm::bench::peak_rss_bytes;
using qm::bench::reset_peak_rss;

constexpr int kBooks = 50'000;

// A library of kBooks books shaped like real ones: UUID-like ids, titles, a stored position, and a live
// cover blob for three books in four.
struct BenchLibrary {
  std::filesystem::path dir = qm::bench::bench_dir("library");
  qm::db::OpenedDatabase db = qm::db::open_database(dir / "data");

  BenchLibrary() {
    qm::sql::Connection& conn = db.connection;
    conn.exec("BEGIN");
    auto book = qm::db::prepare_statement(
        conn,
        "INSERT INTO books (id, title, author, format, file_name, mime_type, file_size, created_at, updated_at, "
        "last_opened_at, progress_percent, reading_status, progress_json, starred, collection_id, cover_status, "
        "cover_blob_key) VALUES (?1, ?2, ?3, 'epub', ?4, 'application/epub+zip', ?5, ?6, ?6, ?6, ?7, 'reading', ?8, "
        "?9, ?10, ?11, ?12)");
    auto blob = qm::db::prepare_statement(
        conn,
        "INSERT INTO blob_objects (key, kind, mime_type, byte_size, sha256, storage_uri, created_at) "
        "VALUES (?1, 'cover_image', 'image/jpeg', 40000, ?2, ?3, '2024-01-01T00:00:00.000Z')");
    for (int i = 0; i < kBooks; ++i) {
      const std::string id = fmt::format("{:08x}-5c1e-4b7a-9d2f-{:012x}", i * 2654435761u, i);
      const std::string created = fmt::format("2024-{:02}-{:02}T10:{:02}:00.000Z", i % 12 + 1, i % 28 + 1, i % 60);
      const bool cover = i % 4 != 0;
      const std::string key = "cover:" + id;
      const std::string progress = fmt::format(
          R"j({{"cfi":"epubcfi(/6/{}!/4/2/{})","currentLocation":{},"href":"chapter{}.xhtml","progressPercent":{}.5,"totalLocations":2400}})j",
          i % 40, i % 300, i % 2400, i % 40, i % 100);
      qm::db::execute(book, {id, fmt::format("The Book Number {} of the Long Series", i),
                                  fmt::format("Author {}", i % 500), fmt::format("book-{}.epub", i),
                                  std::int64_t{100000 + i}, created, (i % 100) + 0.5, progress, i % 3 == 0,
                                  i % 7 == 0 ? std::optional<std::string>("shelf-1") : std::nullopt,
                                  cover ? "ready" : "unchecked",
                                  cover ? std::optional<std::string>(key) : std::nullopt});
      if (cover)
        qm::db::execute(blob, {key, fmt::format("{:064x}", i), "blobs/cover%3A" + id});
    }
    conn.exec("COMMIT");
  }
  ~BenchLibrary() {
    db.connection = {};
    std::filesystem::remove_all(dir);
  }
};

// The baseline: the same statement stepped to its end, every column read in its stored class. Kept out
// of line so that an instruction profile (callgrind --toggle-collect) can name both sides.
[[gnu::noinline]] std::size_t raw_select(qm::sql::Connection& conn) {
  qm::sql::Statement st = conn.prepare(qm::library::library_book_query);
  std::size_t bytes = 0;
  while (st.step()) {
    for (int c = 0; c < 21; ++c) {
      switch (st.column_type(c)) {
        case SQLITE_INTEGER: bytes += static_cast<std::size_t>(st.column_int64(c) & 1); break;
        case SQLITE_FLOAT: bytes += st.column_double(c) > 0 ? 1 : 0; break;
        case SQLITE_TEXT: bytes += st.column_text(c).size(); break;
        default: break;
      }
    }
  }
  return bytes;
}

void BM_LibraryLoad50k(benchmark::State& state) {
  static BenchLibrary library;
  qm::sql::Connection& conn = library.db.connection;
  double load_seconds = 0;
  double raw_seconds = 0;
  double peak = 0;
  std::size_t reply_bytes = 0;
  for (auto _ : state) {
    reset_peak_rss();
    const auto t0 = Clock::now();
    const std::string reply = qm::library::write_library_books_json(conn);
    const double s = seconds_since(t0);
    peak = std::max(peak, peak_rss_bytes());
    reply_bytes = reply.size();
    benchmark::DoNotOptimize(reply.data());
    const auto t1 = Clock::now();
    benchmark::DoNotOptimize(raw_select(conn));
    raw_seconds += seconds_since(t1);
    load_seconds += s;
    state.SetIterationTime(s);
  }
  state.counters["load_vs_raw"] = load_seconds / raw_seconds;
  state.counters["raw_ms"] = raw_seconds * 1000 / static_cast<double>(state.iterations());
  state.counters["reply_bytes"] = static_cast<double>(reply_bytes);
  state.counters["peak_rss_bytes"] =
      benchmark::Counter(peak, benchmark::Counter::kDefaults, benchmark::Counter::kIs1024);
}
BENCHMARK(BM_LibraryLoad50k)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(10);

// A 4000 × 6000 photograph-like JPEG at quality 85: smooth gradients with grain, so that it compresses
// like a scanned cover rather than a flat colour.
const std::vector<std::uint8_t>& large_jpeg() {
  static const std::vector<std::uint8_t> jpeg = [] {
    constexpr std::uint32_t w = 4000, h = 6000;
    std::vector<std::uint8_t> rgb(std::size_t{w} * h * 3);
    std::mt19937 gen(7);
    for (std::uint32_t y = 0; y < h; ++y)
      for (std::uint32_t x = 0; x < w; ++x) {
        const std::uint32_t grain = gen() & 15;
        std::uint8_t* p = rgb.data() + (std::size_t{y} * w + x) * 3;
        p[0] = static_cast<std::uint8_t>((x * 255 / w + grain) & 0xFF);
        p[1] = static_cast<std::uint8_t>((y * 255 / h + grain) & 0xFF);
        p[2] = static_cast<std::uint8_t>(((x + y) * 127 / (w + h) + 64 + grain) & 0xFF);
      }
    return *qm::covers::encode_jpeg(rgb, w, h, 85, 65'536);
  }();
  return jpeg;
}

void BM_NormalizeCoverJpeg4000x6000(benchmark::State& state) {
  const qm::covers::CoverImage input{large_jpeg(), "image/jpeg"};
  const double rgba_bytes = 4000.0 * 6000.0 * 4.0;
  double normalize_seconds = 0;
  double decode_seconds = 0;
  double peak = 0;
  std::size_t out_bytes = 0;
  for (auto _ : state) {
    reset_peak_rss();
    const auto t0 = Clock::now();
    const auto out = qm::covers::normalize_cover_image(input);
    const double s = seconds_since(t0);
    peak = std::max(peak, peak_rss_bytes());
    if (!out) state.SkipWithError("normalisation answered nothing");
    out_bytes = out ? out->bytes.size() : 0;
    const auto t1 = Clock::now();
    benchmark::DoNotOptimize(qm::covers::decode_jpeg(input.bytes));
    decode_seconds += seconds_since(t1);
    normalize_seconds += s;
    state.SetIterationTime(s);
  }
  state.counters["normalize_vs_decode"] = normalize_seconds / decode_seconds;
  state.counters["decode_ms"] = decode_seconds * 1000 / static_cast<double>(state.iterations());
  state.counters["input_bytes"] = static_cast<double>(input.bytes.size());
  state.counters["output_bytes"] = static_cast<double>(out_bytes);
  state.counters["peak_rss_bytes"] =
      benchmark::Counter(peak, benchmark::Counter::kDefaults, benchmark::Counter::kIs1024);
  state.counters["peak_rss_over_rgba"] = peak / rgba_bytes;
}
BENCHMARK(BM_NormalizeCoverJpeg4000x6000)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(5);

}  // namespace
