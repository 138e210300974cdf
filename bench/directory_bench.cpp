// Directory grants and image previews through the commands, each against the least the system itself
// does with the same input, in one run:
//   BM_DirectoryListPage: one `resource_list_directory` page (dispatch, storage executor, the grant
//     table's lock, the folder opened beneath the grant, the enumeration, filtering, sorting and the
//     digest over all 5000 entries, the reply) against opendir/readdir plus fstatat of every entry of the
//     same folder. Counters: list_us, baseline_us, list_vs_baseline (time of the page over the time of
//     the baseline; the bound is 3).
//   BM_ImagePreview: `resource_image_preview` of a 4000 × 4000 PNG (the resource handed over, the guarded
//     decode, the box filter to 2048 × 2048, the PNG encoding, the raw reply) against reading and
//     decoding the same file alone. Counters: preview_ms, decode_ms, preview_vs_decode (the bound is 2).
// The two sides run in turn, so that a shared machine's load falls on both.
#include <benchmark/benchmark.h>
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "bench_clock.h"
#include "core/files.h"
#include "covers/image_decoder.h"
#include "covers/png_encoder.h"
#include "resource_bench_app.h"

namespace {

using qm::bench::seconds_since;
using qm::bench::Clock;

using Bench = ResourceBenchApp;

// What the system does to see every entry with its size: readdir and one fstatat each.
std::size_t readdir_and_stat(const std::filesystem::path& folder) {
  DIR* dir = ::opendir(folder.c_str());
  std::size_t n = 0;
  std::uint64_t bytes = 0;
  for (const dirent* e; (e = ::readdir(dir)) != nullptr;) {
    struct stat info {};
    if (::fstatat(::dirfd(dir), e->d_name, &info, AT_SYMLINK_NOFOLLOW) == 0) bytes += static_cast<std::uint64_t>(info.st_size);
    ++n;
  }
  ::closedir(dir);
  benchmark::DoNotOptimize(bytes);
  return n;
}

void BM_DirectoryListPage(benchmark::State& state) {
  Bench b("qm-bench-directory-list");
  const auto folder = b.root / "comics";
  std::filesystem::create_directories(folder);
  for (int i = 0; i < 5000; ++i) {
    if (i % 10 == 0) {
      std::filesystem::create_directories(folder / ("volume " + std::to_string(i)));
    } else {
      std::ofstream(folder / ("page-" + std::to_string(i) + ".png")) << std::string(static_cast<std::size_t>(i % 97), 'x');
    }
  }
  const std::string id = b.ok("resource_open_directory", {{"path", folder.string()}}).get<std::string>();
  const nlohmann::json query = {{"limit", 100}};
  readdir_and_stat(folder);

  double list_seconds = 0, baseline_seconds = 0;
  for (auto _ : state) {
    const auto t0 = Clock::now();
    const qm::shell::Reply page = b.call("resource_list_directory", {{"id", id}, {"query", query}});
    const double l = seconds_since(t0);
    benchmark::DoNotOptimize(std::get<qm::shell::OkJson>(page).json.size());
    const auto t1 = Clock::now();
    benchmark::DoNotOptimize(readdir_and_stat(folder));
    baseline_seconds += seconds_since(t1);
    list_seconds += l;
    state.SetIterationTime(l);
  }
  const double n = static_cast<double>(state.iterations());
  state.counters["list_us"] = list_seconds / n * 1e6;
  state.counters["baseline_us"] = baseline_seconds / n * 1e6;
  state.counters["list_vs_baseline"] = list_seconds / baseline_seconds;
}
BENCHMARK(BM_DirectoryListPage)->Iterations(200)->UseManualTime()->Unit(benchmark::kMicrosecond);

// A 4000 × 4000 picture with gradients and fine detail, so that its PNG stays under the 16 MiB limit
// while decoding it is real work.
std::vector<std::uint8_t> picture_png() {
  qm::covers::RgbaImage image;
  image.width = image.height = 4000;
  image.pixels.resize(static_cast<std::size_t>(4000) * 4000 * 4);
  for (std::uint32_t y = 0; y < 4000; ++y)
    for (std::uint32_t x = 0; x < 4000; ++x) {
      std::uint8_t* p = image.pixels.data() + (static_cast<std::size_t>(y) * 4000 + x) * 4;
      p[0] = static_cast<std::uint8_t>(x * 255 / 3999);
      p[1] = static_cast<std::uint8_t>(y * 255 / 3999);
      p[2] = static_cast<std::uint8_t>(((x / 7) ^ (y / 5)) & 0xFF);
      p[3] = 255;
    }
  return *qm::covers::encode_png_rgba(image);
}

void BM_ImagePreview(benchmark::State& state) {
  Bench b("qm-bench-image-preview");
  const auto path = b.root / "picture.png";
  const std::vector<std::uint8_t> png = picture_png();
  qm::write_file_atomic(path, png);
  const std::string id = b.ok("resource_open_file", {{"path", path.string()}})["id"];

  double preview_seconds = 0, decode_seconds = 0;
  for (auto _ : state) {
    const auto t0 = Clock::now();
    const qm::shell::Reply preview = b.call("resource_image_preview", {{"id", id}});
    const double p = seconds_since(t0);
    benchmark::DoNotOptimize(std::get<qm::shell::OkBytes>(preview).bytes.size());
    const auto t1 = Clock::now();
    const std::string bytes = qm::read_file(path);
    benchmark::DoNotOptimize(qm::covers::decode_png(
        std::span(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size())));
    decode_seconds += seconds_since(t1);
    preview_seconds += p;
    state.SetIterationTime(p);
  }
  const double n = static_cast<double>(state.iterations());
  state.counters["png_MB"] = static_cast<double>(png.size()) / 1e6;
  state.counters["preview_ms"] = preview_seconds / n * 1e3;
  state.counters["decode_ms"] = decode_seconds / n * 1e3;
  state.counters["preview_vs_decode"] = preview_seconds / decode_seconds;
}
BENCHMARK(BM_ImagePreview)->Iterations(8)->UseManualTime()->Unit(benchmark::kMillisecond);

}  // namespace
