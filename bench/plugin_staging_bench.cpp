// Staging a plugin zip of 10,000 entries (200 MB inflated) into a candidate, against plain libzip
// extraction of the same archive (each entry inflated into its file through a 256 KiB buffer, folders
// made as needed), in one run. The staging runs on the blocking pool; main_thread_freeze_s keeps the
// name it had while the staging held the main thread and is the longest staging of the run. Counters:
// staging_s, libzip_s, staging_vs_libzip (staging time over baseline time; goal <= 1.3) and
// main_thread_freeze_s (goal < 3).
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>
#include <zip.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include "bench_clock.h"
#include "bench_dir.h"
#include "plugins/plugin_staging.h"
#include "support/zip_writer.h"

namespace {

namespace fs = std::filesystem;
using qm::bench::Clock;

constexpr int kEntries = 10'000;
constexpr std::size_t kEntryBytes = 20'000;  // 10,000 x 20 kB = 200 MB

// Script-like text: words drawn at random, so that deflate has work to do on both sides.
std::string entry_text(std::mt19937_64& gen) {
  static const char* const kWords[] = {"function", "return", "const", "let", "this.", "plugin", "(", ")", "{", "}",
                                       ";\n", "=>", "await", "reader", "page", "  ", "if", "else", "0x", "1"};
  std::string text;
  text.reserve(kEntryBytes + 16);
  while (text.size() < kEntryBytes) {
    text += kWords[gen() % std::size(kWords)];
    text += ' ';
    text += static_cast<char>('a' + gen() % 26);
  }
  text.resize(kEntryBytes);
  return text;
}

void write_fixture(const fs::path& zip) {
  std::mt19937_64 gen(7);
  std::vector<qm::testing_support::ZipMember> members;
  members.reserve(kEntries);
  members.push_back({"bench/manifest.json", R"({"id":"bench","name":"Bench"})"});
  for (int i = 1; i < kEntries; ++i) {
    members.push_back({"bench/assets/" + std::to_string(i % 50) + "/file" + std::to_string(i) + ".js", entry_text(gen)});
  }
  qm::testing_support::write_zip(zip, members);
}

// The baseline: every file entry of the archive inflated into its place under `to`, nothing checked.
bool extract_with_libzip(const fs::path& zip_path, const fs::path& to) {
  int error = 0;
  zip_t* archive = zip_open(zip_path.c_str(), ZIP_RDONLY, &error);
  if (!archive) return false;
  std::vector<char> buffer(256 * 1024);
  const zip_int64_t n = zip_get_num_entries(archive, 0);
  for (zip_int64_t i = 0; i < n; ++i) {
    const std::string name = zip_get_name(archive, static_cast<zip_uint64_t>(i), 0);
    if (name.ends_with('/')) continue;
    const fs::path target = to / name;
    fs::create_directories(target.parent_path());
    const int out = ::open(target.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    zip_file_t* file = zip_fopen_index(archive, static_cast<zip_uint64_t>(i), 0);
    if (out < 0 || !file) return false;
    for (zip_int64_t got; (got = zip_fread(file, buffer.data(), buffer.size())) > 0;) {
      if (::write(out, buffer.data(), static_cast<std::size_t>(got)) != got) return false;
    }
    zip_fclose(file);
    ::close(out);
  }
  zip_discard(archive);
  return true;
}

void BM_StagePluginZip(benchmark::State& state) {
  const fs::path dir = qm::bench::bench_dir("plugin-staging");
  fs::create_directories(dir);
  const fs::path zip = dir / "plugin.zip";
  write_fixture(zip);

  double staging_seconds = 0, baseline_seconds = 0, longest = 0;
  for (auto _ : state) {
    const fs::path data = dir / "data";
    const fs::path plain = dir / "plain";
    const auto t0 = Clock::now();
    const auto staged = qm::plugins::stage_plugin_zip(data, zip);
    const auto t1 = Clock::now();
    if (!staged) state.SkipWithError(staged.error().c_str());
    if (!extract_with_libzip(zip, plain)) state.SkipWithError("libzip extraction failed");
    const auto t2 = Clock::now();
    const double s = std::chrono::duration<double>(t1 - t0).count();
    staging_seconds += s;
    baseline_seconds += std::chrono::duration<double>(t2 - t1).count();
    longest = std::max(longest, s);
    state.SetIterationTime(s);
    fs::remove_all(data);
    fs::remove_all(plain);
  }
  const double iterations = static_cast<double>(state.iterations());
  state.counters["staging_s"] = staging_seconds / iterations;
  state.counters["libzip_s"] = baseline_seconds / iterations;
  state.counters["staging_vs_libzip"] = staging_seconds / baseline_seconds;
  state.counters["main_thread_freeze_s"] = longest;
  fs::remove_all(dir);
}
BENCHMARK(BM_StagePluginZip)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);

}  // namespace
