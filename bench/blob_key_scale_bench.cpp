// The blob writes that ask the letter-case rule of blob keys, at 1,000, 100,000 and 1,000,000 blob rows
// (filled with SQL in one transaction, keys of mixed case as book ids give them): a 1 KiB put_blob, an
// upload's commit of 1 KiB, and an import of a small comic book whose first page becomes its cover.
// Each is measured beside the same steps without the lookup, in the same run and on the same database,
// taking turns: the baseline writes the staging file, flushes and renames it and registers the row as
// the store does, and the import's baseline hashes, copies and registers the book and reads, normalises
// and writes its cover the same way, asking neither the letter-case search nor the claims.
// Counters: with_lookup_ms and without_lookup_ms (medians of one operation), with_vs_without_lookup (the
// baseline's time over the operation's; 1.0 means the lookup costs nothing, 0.8 would be 25 % more),
// search_us (the letter-case search alone, for a key of the operation's shape), rows.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <random>
#include <span>
#include <string>
#include <variant>
#include <vector>

#include "bench_clock.h"
#include "bench_dir.h"
#include "blobs/blob_key.h"
#include "blobs/blob_key_rule.h"
#include "blobs/blob_sessions.h"
#include "blobs/blob_store.h"
#include "blobs/file_sha256.h"
#include "core/files.h"
#include "core/hex.h"
#include "core/sha256.h"
#include "core/unique_fd.h"
#include "covers/cover_blob.h"
#include "covers/cover_normalization.h"
#include "db/data_dir.h"
#include "db/database.h"
#include "db/db.h"
#include "db/query.h"
#include "import/book_import.h"
#include "import/selected_book_file.h"
#include "library/library_queries.h"
#include "metadata/metadata_readers.h"
#include "support/image_files.h"
#include "support/zip_writer.h"

namespace {

namespace fs = std::filesystem;
using qm::bench::Clock;
using qm::bench::seconds_since;

// `rows` live blob rows of 1 KiB, inserted directly in one transaction: ids of 26 letters and digits in
// both cases, under the prefixes a library holds (two thirds book files, one third covers).
void fill_blob_rows(qm::sql::Connection& conn, std::int64_t rows) {
  static constexpr std::string_view kAlphabet = "0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz";
  std::mt19937_64 gen(7);
  conn.exec("BEGIN");
  auto insert = qm::db::prepare_statement(
      conn,
      "INSERT INTO blob_objects (key, kind, byte_size, sha256, storage_uri, sync_required, created_at) "
      "VALUES (?1, ?2, 1024, ?3, ?4, 1, '2024-01-01T00:00:00.000Z')");
  const std::string digest(64, '0');
  for (std::int64_t i = 0; i < rows; ++i) {
    std::string id(26, '0');
    for (char& c : id) c = kAlphabet[gen() % kAlphabet.size()];
    const bool cover = i % 3 == 2;
    const std::string key = (cover ? "cover:" : "bookfile:") + id;
    qm::db::execute(insert, {key, cover ? "cover_image" : "book_source", digest,
                             qm::blobs::blob_storage_uri(qm::blobs::percent_encode_blob_key(key))});
  }
  conn.exec("COMMIT");
}

// A database of `rows` blob rows in a scratch folder of its own, which goes with it.
struct ScaleLibrary {
  ScaleLibrary(std::string_view name, std::int64_t rows)
      : dir(qm::bench::bench_dir(name)), opened(qm::db::open_database(dir / "data")), db(filled(opened, rows)) {}
  ~ScaleLibrary() { fs::remove_all(dir); }
  static qm::sql::Connection filled(qm::db::OpenedDatabase& opened, std::int64_t rows) {
    fill_blob_rows(opened.connection, rows);
    return std::move(opened.connection);
  }

  fs::path dir;
  qm::db::OpenedDatabase opened;
  qm::db::Db db;
};

// The store's file steps and registration without the lookup: the blob folder made and opened without
// following links, a stale staging file removed and a new one filled with the pieces and flushed, renamed
// into place, and the row registered with the digest given.
void write_blob_without_lookup(qm::sql::Connection& conn, const fs::path& data_dir, const std::string& key,
                               std::optional<std::string_view> mime, std::span<const std::span<const std::uint8_t>> pieces,
                               std::string_view sha256, benchmark::State& state) {
  qm::blobs::refuse_unstorable_blob_key(key);
  const std::string name = qm::blobs::percent_encode_blob_key(key);
  const std::string tmp = name + std::string(qm::blobs::kStagingSuffix);
  qm::create_private_directories(qm::blobs::blob_dir(data_dir));
  const qm::UniqueFd data(::open(data_dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  const qm::UniqueFd blobs(::openat(data.get(), "blobs", O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  (void)::unlinkat(blobs.get(), tmp.c_str(), 0);
  qm::UniqueFd f(::openat(blobs.get(), tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644));
  std::int64_t size = 0;
  bool ok = f.get() >= 0;
  for (const auto piece : pieces) {
    ok = ok && ::write(f.get(), piece.data(), piece.size()) == static_cast<ssize_t>(piece.size());
    size += static_cast<std::int64_t>(piece.size());
  }
  ok = ok && ::fsync(f.get()) == 0 && f.close() == 0;
  ok = ok && ::renameat(blobs.get(), tmp.c_str(), blobs.get(), name.c_str()) == 0;
  if (!ok) state.SkipWithError("the baseline's file steps failed");
  qm::blobs::register_blob_object(conn, key, mime, size, sha256, name);
}

// The letter-case search alone, timed apart from the operations: its mean in microseconds.
double search_microseconds(qm::db::Db& db, const std::string& key) {
  constexpr int kRounds = 200;
  const auto t0 = Clock::now();
  db.with([&](qm::sql::Connection& conn) {
    for (int i = 0; i < kRounds; ++i) benchmark::DoNotOptimize(qm::blobs::query_blob_key_case_twin(conn, key));
  });
  return seconds_since(t0) / kRounds * 1e6;
}

// The seconds of each round's two sides.
struct SideTimes {
  std::vector<double> with;
  std::vector<double> without;
};

// Runs both sides of one round, the one with the lookup first in even rounds and second in odd ones, so
// that neither always meets the disk as the other left it; keeps each side's seconds and answers the
// seconds of the side with the lookup.
template <class With, class Without>
double run_both_sides(std::int64_t round, With with, Without without, SideTimes& times) {
  if (round % 2 == 0) {
    times.with.push_back(with());
    times.without.push_back(without());
  } else {
    times.without.push_back(without());
    times.with.push_back(with());
  }
  return times.with.back();
}

double median_of(std::vector<double> seconds) {
  if (seconds.empty()) return 0;
  std::nth_element(seconds.begin(), seconds.begin() + static_cast<std::ptrdiff_t>(seconds.size() / 2), seconds.end());
  return seconds[seconds.size() / 2];
}

// Medians, not means: a flush on a shared disk now and then takes many times its usual time, on either
// side, and would decide a mean alone.
void report_lookup_cost(benchmark::State& state, const SideTimes& times, double search_us) {
  const double with = median_of(times.with);
  const double without = median_of(times.without);
  state.counters["rows"] = static_cast<double>(state.range(0));
  state.counters["search_us"] = search_us;
  state.counters["with_lookup_ms"] = with * 1e3;
  state.counters["without_lookup_ms"] = without * 1e3;
  state.counters["with_vs_without_lookup"] = without / with;
}

void BM_PutBlob1KiBAtScale(benchmark::State& state) {
  ScaleLibrary library("blob-scale-put", state.range(0));
  qm::db::Db& db = library.db;
  const qm::db::DataDir& data = library.opened.data_dir;
  const std::vector<std::uint8_t> bytes(1024, 0x5A);
  SideTimes times;
  std::int64_t i = 0;
  for (auto _ : state) {
    const std::string key = "misc:Put-" + std::to_string(i);
    const std::string other = "misc:Base-" + std::to_string(i);
    const auto with = [&] {
      const auto t0 = Clock::now();
      db.with([&](qm::sql::Connection& conn) {
        benchmark::DoNotOptimize(qm::blobs::store_blob_bytes(conn, data.path(), key, std::nullopt, bytes));
      });
      return seconds_since(t0);
    };
    const auto without = [&] {
      const auto t0 = Clock::now();
      db.with([&](qm::sql::Connection& conn) {
        const std::span<const std::uint8_t> whole[] = {bytes};
        write_blob_without_lookup(conn, data.path(), other, std::nullopt, whole, qm::hex_lower(qm::sha256(bytes)), state);
      });
      return seconds_since(t0);
    };
    state.SetIterationTime(run_both_sides(i++, with, without, times));
  }
  report_lookup_cost(state, times, search_microseconds(db, "misc:Put-search"));
}

void BM_UploadCommit1KiBAtScale(benchmark::State& state) {
  ScaleLibrary library("blob-scale-commit", state.range(0));
  qm::db::Db& db = library.db;
  const qm::db::DataDir& data = library.opened.data_dir;
  qm::blobs::BlobWriteSessions writes;
  const std::vector<std::uint8_t> bytes(1024, 0xA5);
  SideTimes times;
  std::int64_t i = 0;
  for (auto _ : state) {
    const std::string key = "cover:Upload-" + std::to_string(i);
    const std::string other = "cover:Base-" + std::to_string(i);
    const auto with = [&] {
      qm::blobs::blob_write_open_blocking(writes, key);
      qm::blobs::blob_write_chunk_raw_blocking(writes, key, bytes);
      const auto t0 = Clock::now();
      benchmark::DoNotOptimize(qm::blobs::blob_write_commit_blocking(writes, db, data, key, "image/png"));
      return seconds_since(t0);
    };
    const auto without = [&] {
      qm::blobs::blob_write_open_blocking(writes, other);
      qm::blobs::blob_write_chunk_raw_blocking(writes, other, bytes);
      const auto t0 = Clock::now();
      qm::blobs::BlobWriteBuffer buffer = qm::blobs::take_write_session(writes, "blob_write_commit", other);
      const std::string digest = buffer.finish_sha256_hex();
      db.with([&](qm::sql::Connection& conn) {
        write_blob_without_lookup(conn, data.path(), other, "image/png", buffer.pieces(), digest, state);
      });
      return seconds_since(t0);
    };
    state.SetIterationTime(run_both_sides(i++, with, without, times));
  }
  report_lookup_cost(state, times, search_microseconds(db, "cover:Upload-search"));
}

// A path import needs neither resources nor the import cache.
class ScaleBenchSources final : public qm::import::ImportSources {
 public:
  qm::UniqueFd take_resource(std::string_view) override { std::abort(); }
  fs::path local_data_dir() override { std::abort(); }
};

void BM_ImportWithCoverAtScale(benchmark::State& state) {
  ScaleLibrary library("blob-scale-import", state.range(0));
  qm::db::Db& db = library.db;
  const fs::path data_dir = library.opened.data_dir.path();
  const fs::path& dir = library.dir;
  ScaleBenchSources sources;
  SideTimes times;
  std::int64_t i = 0;
  bool failed = false;
  const auto fail = [&](const char* why) {
    if (!failed) state.SkipWithError(why);
    failed = true;
    return 0.0;
  };
  for (auto _ : state) {
    // Each book its own bytes, so that no import finds a duplicate; the baseline imports a copy of it.
    const fs::path book = dir / ("comic-" + std::to_string(i) + ".cbz");
    qm::testing_support::write_zip(book, {{"page1.png", qm::testing_support::png_file(400, 600)},
                                          {"notes.txt", "book " + std::to_string(i)}});
    const std::string id = "Bench-" + std::to_string(i);
    const std::string other = "Base-" + std::to_string(i);
    const fs::path copy = dir / ("copy-" + other + ".cbz");
    fs::copy_file(book, copy);
    const auto with = [&] {
      const qm::import::StageImportRequest request{id, "cbz", std::nullopt, std::nullopt,
                                                   qm::import::PathSource{book.string()}};
      ::sync();
      const auto t0 = Clock::now();
      benchmark::DoNotOptimize(qm::import::run_book_import(db, data_dir, request, sources));
      return seconds_since(t0);
    };
    const auto without = [&] {
      ::sync();
      const auto t0 = Clock::now();
      const qm::import::StagedBookFile staged = qm::import::open_selected_book_file(copy.string());
      const qm::blobs::FileSha256 digest = qm::blobs::hash_file_sha256(staged.fd());
      benchmark::DoNotOptimize(db.with([&](qm::sql::Connection& conn) {
        return qm::library::query_duplicate_book_by_sha256(conn, digest.sha256, other);
      }));
      const std::string key = "bookfile:" + other;
      const qm::blobs::CopiedBookFile copied =
          qm::blobs::install_book_file_copy(
              qm::blobs::stage_book_file_copy(data_dir, key, staged.fd(), copy.string()), {});
      db.with([&](qm::sql::Connection& conn) {
        qm::blobs::register_blob_object(conn, key, std::nullopt, static_cast<std::int64_t>(copied.bytes_copied),
                                        digest.sha256, copied.file_name);
      });
      const qm::metadata::ReaderChoice choice = qm::metadata::metadata_reader_for_format("cbz");
      const auto* reader = std::get_if<qm::metadata::MetadataReader>(&choice);
      if (reader == nullptr) return fail("no cbz reader");
      qm::metadata::MetadataResult read = (*reader)(qm::blobs::blob_file_path(data_dir, copied.file_name));
      if (!read || !read->cover) return fail("the comic gave no cover");
      const std::optional<qm::covers::CoverImage> cover = qm::covers::normalize_cover_image(*read->cover);
      if (!cover) return fail("the cover did not normalise");
      db.with([&](qm::sql::Connection& conn) {
        const std::span<const std::uint8_t> whole[] = {cover->bytes};
        write_blob_without_lookup(conn, data_dir, qm::covers::cover_blob_key(other), cover->mime, whole,
                                  qm::hex_lower(qm::sha256(cover->bytes)), state);
      });
      return seconds_since(t0);
    };
    state.SetIterationTime(run_both_sides(i++, with, without, times));
    if (failed) break;
  }
  report_lookup_cost(state, times, search_microseconds(db, "bookfile:Bench-search"));
}

BENCHMARK(BM_PutBlob1KiBAtScale)->Arg(1'000)->Arg(100'000)->Arg(1'000'000)->Iterations(300)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_UploadCommit1KiBAtScale)->Arg(1'000)->Arg(100'000)->Arg(1'000'000)->Iterations(300)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ImportWithCoverAtScale)->Arg(1'000)->Arg(100'000)->Arg(1'000'000)->Iterations(150)->UseManualTime()->Unit(benchmark::kMillisecond);

}  // namespace
