// Covers and cached web images as the page fetches and stores them, each against the least the system
// could do with the same bytes, in one run:
//   BM_ServeCover: a qmblob request for a 300 KB cover (path check, the two lookups under `Db`, the
//     file read, the response) against open(2) + read(2) of the same file into a buffer.
//     Counters: serve_us, read_us, serve_vs_read.
//   BM_WebImageCachePut: the body of web_image_cache_put for a 4 MiB image (under the cache's lock:
//     checks, temporary file, rename, prune of a folder of 31 entries) against writing the same bytes to
//     a new file and closing it. Counters: put_ms, write_ms, put_vs_write.
// The two sides run in turn, request by request, so that a shared machine's load falls on both.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "bench_clock.h"
#include "bench_dir.h"
#include "blobs/blob_store.h"
#include "commands/cover_commands.h"
#include "core/files.h"
#include "core/unique_fd.h"
#include "resource_bench_app.h"
#include "web_images/web_image_cache.h"

namespace {

using qm::bench::Clock;

double seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

std::vector<std::uint8_t> patterned(std::size_t size) {
  std::vector<std::uint8_t> bytes(size);
  for (std::size_t i = 0; i < size; ++i) bytes[i] = static_cast<std::uint8_t>(i * 131 + 7);
  return bytes;
}

std::vector<std::uint8_t> read_whole(const std::filesystem::path& path) {
  qm::UniqueFd in(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  std::vector<std::uint8_t> out;
  std::uint8_t buf[65536];
  for (ssize_t n; (n = ::read(in.get(), buf, sizeof buf)) > 0;) out.insert(out.end(), buf, buf + n);
  return out;
}

void BM_ServeCover(benchmark::State& state) {
  ResourceBenchApp b("qm-bench-cover-serve");
  // A PNG-labelled cover of 300 KB, stored as the blob store stores it and marked ready on its book.
  std::vector<std::uint8_t> cover = patterned(300'000);
  const std::uint8_t png_magic[] = {0x89, 'P', 'N', 'G', 0x0D, 0x0A, 0x1A, 0x0A};
  std::copy(std::begin(png_magic), std::end(png_magic), cover.begin());
  auto& db = b.app->state<qm::db::Db>();
  const auto& data_dir = b.app->state<qm::db::DataDir>();
  db.with([&](qm::sql::Connection& conn) {
    (void)qm::blobs::store_blob_bytes(conn, data_dir.path(), "cover:book-1", "image/png", cover);
    conn.exec("INSERT INTO books (id, title, author, format, file_name, file_size, created_at, updated_at, "
              "cover_status, cover_blob_key) VALUES ('book-1', 'T', 'A', 'epub', 'f', 1, 'c', 'u', 'ready', "
              "'cover:book-1')");
  });
  const std::filesystem::path file = data_dir.path() / "blobs" / "cover%3Abook-1";
  qm::shell::SchemeRequest request;
  request.uri = "qmblob://localhost/cover/book-1";

  double serve_s = 0, read_s = 0;
  std::int64_t n = 0;
  for (auto _ : state) {
    const auto t0 = Clock::now();
    qm::shell::SchemeResponse r = qm::commands::serve_cover_scheme_request(*b.app, request);
    benchmark::DoNotOptimize(r.body.data());
    const auto t1 = Clock::now();
    std::vector<std::uint8_t> baseline = read_whole(file);
    benchmark::DoNotOptimize(baseline.data());
    const auto t2 = Clock::now();
    if (r.status != 200 || r.body.size() != baseline.size()) {
      state.SkipWithError("the cover was not served");
      break;
    }
    serve_s += seconds(t1 - t0);
    read_s += seconds(t2 - t1);
    ++n;
  }
  if (n == 0) return;
  state.counters["serve_us"] = serve_s / static_cast<double>(n) * 1e6;
  state.counters["read_us"] = read_s / static_cast<double>(n) * 1e6;
  state.counters["serve_vs_read"] = serve_s / read_s;
}
BENCHMARK(BM_ServeCover)->Unit(benchmark::kMicrosecond);

void BM_WebImageCachePut(benchmark::State& state) {
  const std::filesystem::path root = qm::bench::bench_dir("web-images");
  const std::filesystem::path dir = root / "web-images";
  const std::filesystem::path plain = root / "plain";
  std::filesystem::create_directories(plain);
  const std::vector<std::uint8_t> image = patterned(qm::web_images::kMaxImageBytes);

  double put_s = 0, write_s = 0;
  std::int64_t n = 0;
  for (auto _ : state) {
    // Keys cycle through 40, so that the folder stays at the 31 entries the size limit leaves.
    char key[65];
    std::snprintf(key, sizeof key, "%064llx", static_cast<unsigned long long>(n % 40));
    const auto t0 = Clock::now();
    qm::web_images::web_image_cache_lock().with(
        [&](std::monostate&) { qm::web_images::write_web_image_cache(dir, key, "image/jpeg", image); });
    const auto t1 = Clock::now();
    {
      qm::UniqueFd out(::open((plain / key).c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
      (void)qm::write_all(out.get(), image);
    }
    const auto t2 = Clock::now();
    put_s += seconds(t1 - t0);
    write_s += seconds(t2 - t1);
    ++n;
  }
  std::error_code ec;
  std::filesystem::remove_all(root, ec);
  if (n == 0) return;
  state.counters["put_ms"] = put_s / static_cast<double>(n) * 1e3;
  state.counters["write_ms"] = write_s / static_cast<double>(n) * 1e3;
  state.counters["put_vs_write"] = put_s / write_s;
}
BENCHMARK(BM_WebImageCachePut)->Unit(benchmark::kMillisecond);

}  // namespace
