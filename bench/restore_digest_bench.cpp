// The target database digest over about a gigabyte of library rows, against the least the same reading
// could cost: `digest_target_database` of 1,000,000 rows (about 1 KB each, in a table with an INTEGER
// PRIMARY KEY and one without) against, in the same run, a "SELECT *" of the same tables that feeds
// every value's bytes to SHA-256 with no markers, no key order and no checkpoint. Counters: ratio
// (baseline time over digest time; the goal is at least 0.7) and rows_per_second of the digest.
#include <benchmark/benchmark.h>
#include <sqlite3.h>

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <string>

#include "bench_clock.h"
#include "bench_dir.h"
#include "restore/base/target_digest.h"
#include "core/sha256.h"
#include "core/sqlite.h"

namespace {

using qm::bench::Clock;
using qm::bench::seconds_since;

constexpr std::int64_t kRowsPerTable = 500'000;
constexpr std::int64_t kRows = 2 * kRowsPerTable;

struct DigestDatabase {
  std::filesystem::path dir = qm::bench::bench_dir("restore-digest");
  qm::sql::Connection conn;

  DigestDatabase() {
    std::filesystem::create_directories(dir);
    conn = qm::sql::Connection::open((dir / "library.sqlite").string(), SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE);
    conn.exec("PRAGMA journal_mode=OFF; PRAGMA synchronous=OFF;");
    conn.exec("CREATE TABLE notes(id INTEGER PRIMARY KEY, title TEXT, body BLOB, n INTEGER, r REAL);"
              "CREATE TABLE events(k TEXT, payload BLOB, n INTEGER);"
              "CREATE INDEX events_k ON events(k);");
    const std::string fill = std::to_string(kRowsPerTable);
    conn.exec("BEGIN");
    conn.exec("WITH RECURSIVE s(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM s WHERE i < " + fill +
              ") INSERT INTO notes SELECT i, hex(randomblob(200)), randomblob(560), i * 7, i / 3.0 FROM s");
    conn.exec("WITH RECURSIVE s(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM s WHERE i < " + fill +
              ") INSERT INTO events SELECT printf('e%08d', i), randomblob(960), i FROM s");
    conn.exec("COMMIT");
    conn.exec("PRAGMA cache_size=-65536");
  }
  ~DigestDatabase() {
    conn = {};
    std::filesystem::remove_all(dir);
  }
};

// What the digest could cost at least: every value of every row read with "SELECT *" and its bytes fed
// to SHA-256 as SQLite holds them.
std::string plain_scan(qm::sql::Connection& conn) {
  qm::Sha256 hasher;
  for (const char* sql : {"SELECT * FROM events", "SELECT * FROM notes"}) {
    qm::sql::Statement st = conn.prepare(sql);
    sqlite3_stmt* h = st.handle();
    const int columns = st.column_count();
    while (st.step()) {
      for (int c = 0; c < columns; ++c) {
        switch (sqlite3_column_type(h, c)) {
          case SQLITE_INTEGER: {
            const std::int64_t v = sqlite3_column_int64(h, c);
            hasher.update(std::span(reinterpret_cast<const std::uint8_t*>(&v), sizeof v));
            break;
          }
          case SQLITE_FLOAT: {
            const double v = sqlite3_column_double(h, c);
            hasher.update(std::span(reinterpret_cast<const std::uint8_t*>(&v), sizeof v));
            break;
          }
          case SQLITE_TEXT:
            hasher.update(std::span(sqlite3_column_text(h, c), static_cast<std::size_t>(sqlite3_column_bytes(h, c))));
            break;
          case SQLITE_BLOB:
            hasher.update(std::span(static_cast<const std::uint8_t*>(sqlite3_column_blob(h, c)),
                                    static_cast<std::size_t>(sqlite3_column_bytes(h, c))));
            break;
          default:
            break;
        }
      }
    }
  }
  return hasher.finish_hex();
}

void BM_TargetDatabaseDigest1M(benchmark::State& state) {
  DigestDatabase db;
  // A checkpoint as cheap as the program's when nothing is cancelled: one relaxed load.
  std::atomic<bool> cancelled{false};
  auto checkpoint = [&] {
    if (cancelled.load(std::memory_order_relaxed)) throw qm::CommandError::backup_cancelled("Backup task cancelled");
  };
  benchmark::DoNotOptimize(plain_scan(db.conn));  // warm the file cache for both sides
  double digest_seconds = 0, scan_seconds = 0;
  for (auto _ : state) {
    const auto t0 = Clock::now();
    benchmark::DoNotOptimize(qm::restore::digest_target_database(db.conn, checkpoint));
    const double s = seconds_since(t0);
    const auto t1 = Clock::now();
    benchmark::DoNotOptimize(plain_scan(db.conn));
    scan_seconds += seconds_since(t1);
    digest_seconds += s;
    state.SetIterationTime(s);
  }
  state.counters["ratio"] = scan_seconds / digest_seconds;
  state.counters["rows_per_second"] = static_cast<double>(kRows) * static_cast<double>(state.iterations()) / digest_seconds;
}
BENCHMARK(BM_TargetDatabaseDigest1M)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(3);

}  // namespace
