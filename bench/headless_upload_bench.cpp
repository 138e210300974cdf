// A 256 MiB upload through `quiremark --headless` as the web application makes it: blob_write_open, 64
// blob_write_chunk_raw requests of 4 MiB each (the raw body as "bodyBase64" on the JSON-lines protocol),
// each sent once the previous one is answered, then blob_write_commit; beside it `cp` and `sha256sum` of
// the same bytes as a file, the least a store of them could cost. The request lines are built before the
// clock starts and handed to the host's input without a copy; the child is started and answers one
// request before it. Counters: "upload_MBps",
// "cp_sha256sum_MBps", "upload_vs_cp_sha256sum" (their ratio; 1.0 means the upload costs no more than
// the baseline) and "peak_rss_vs_blob" (the host process's peak resident set over the blob's size). The
// upload flushes the blob to the disk at commit and `cp` does not: "upload_vs_synced_cp_sha256sum"
// compares with `cp`, `sync --data` of the copy and `sha256sum`. Each side starts with no dirty pages
// waiting (sync() before it, outside the clock). "peak_memory_vs_blob" adds the host's memory files
// before the commit (where a large session keeps its bytes, outside the resident set) to its peak
// resident set; "commit_share" is the part of the upload's time that its commit took (the write of the
// blob's file with its flush); "host_minor_faults" counts the host's page faults (dear on some virtual
// machines). Beside it the same blob as one put_blob request, with what its one long line costs in memory;
// what the host still holds once ordinary chunk lines have followed that line; and the same blob read
// back with get_blob, with what its one long reply costs in memory.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <sys/wait.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>
#include <span>
#include <stdexcept>
#include <string>
#include <vector>

#include "random_bytes.h"
#include "bench_clock.h"
#include "bench_dir.h"
#include "core/base64.h"
#include "core/hex.h"
#include "core/sha256.h"
#include "run_program.h"

namespace {

constexpr std::size_t kChunkSize = std::size_t{4} << 20;
constexpr std::size_t kChunks = 64;
constexpr std::size_t kBlobSize = kChunkSize * kChunks;
constexpr const char* kKey = "bookfile:bench-upload";

// `folder`, with whatever an earlier round left there removed.
std::filesystem::path emptied(std::filesystem::path folder) {
  std::filesystem::remove_all(folder);
  return folder;
}

// `quiremark --headless` on a data folder of its own, spoken to line by line.
class HeadlessChild {
 public:
  explicit HeadlessChild(const std::filesystem::path& root) {
    int in[2], out[2];
    if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, in[0], STDIN_FILENO);
    posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
    posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
    std::vector<std::string> env_text = {
        "XDG_DATA_HOME=" + (root / "data").string(), "XDG_STATE_HOME=" + (root / "state").string(),
        "XDG_CACHE_HOME=" + (root / "cache").string(), "XDG_CONFIG_HOME=" + (root / "config").string(),
        "HOME=" + root.string(), "PATH=/usr/bin:/bin"};
    std::vector<char*> env;
    for (auto& e : env_text) env.push_back(e.data());
    env.push_back(nullptr);
    std::string program = QM_BENCH_EXECUTABLE;
    std::string headless = "--headless";
    char* argv[] = {program.data(), headless.data(), nullptr};
    if (posix_spawn(&pid_, program.c_str(), &actions, nullptr, argv, env.data()) != 0)
      throw std::runtime_error("cannot start " + program);
    posix_spawn_file_actions_destroy(&actions);
    ::close(in[0]);
    ::close(out[1]);
    in_ = in[1];
    out_ = out[0];
  }
  ~HeadlessChild() {
    if (in_ >= 0) ::close(in_);
    if (out_ >= 0) ::close(out_);
    if (pid_ > 0 && !waited_) finish();
  }

  // Sends one request line and answers the reply that carries its id.
  nlohmann::json call(const std::string& line) {
    write_all(line);
    write_all("\n");
    for (;;) {
      nlohmann::json reply = nlohmann::json::parse(read_line());
      if (!reply.contains("event")) return reply;
    }
  }

  // The peak resident set of the running host in bytes (VmHWM: the process's own memory since it
  // started the program; a child's rusage would also count the parent's memory it began with).
  long peak_resident_bytes() const {
    std::ifstream status("/proc/" + std::to_string(pid_) + "/status");
    for (std::string line; std::getline(status, line);)
      if (line.starts_with("VmHWM:")) return std::stol(line.substr(6)) * 1024L;
    throw std::runtime_error("no VmHWM for the host");
  }

  // The bytes of the host's memory files (a write session may keep its bytes in one): memory the
  // process holds that its resident set does not show.
  long memory_file_bytes() const {
    long bytes = 0;
    const std::filesystem::path fds = "/proc/" + std::to_string(pid_) + "/fd";
    for (const auto& entry : std::filesystem::directory_iterator(fds)) {
      std::error_code ec;
      const std::filesystem::path target = std::filesystem::read_symlink(entry.path(), ec);
      struct stat info {};
      if (!ec && target.string().starts_with("/memfd:") && ::stat(entry.path().c_str(), &info) == 0)
        bytes += static_cast<long>(info.st_blocks) * 512L;
    }
    return bytes;
  }

  // The resident set of the running host in bytes now (VmRSS).
  long resident_bytes() const {
    std::ifstream status("/proc/" + std::to_string(pid_) + "/status");
    for (std::string line; std::getline(status, line);)
      if (line.starts_with("VmRSS:")) return std::stol(line.substr(6)) * 1024L;
    throw std::runtime_error("no VmRSS for the host");
  }

  // Answers one request, so that what the host holds once it has started is in place: its resident set
  // then.
  long warm_up() {
    call(R"({"id":0,"cmd":"blob_write_abort","args":{"key":"warm-up"}})");
    return resident_bytes();
  }

  // The minor page faults of the host so far.
  long minor_faults() const {
    std::ifstream stat("/proc/" + std::to_string(pid_) + "/stat");
    std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
    // The fields after the command name, which ends with the last ')': state is field 3, minflt field 10.
    std::istringstream fields(text.substr(text.rfind(')') + 2));
    std::string field;
    for (int i = 3; i <= 10; ++i) fields >> field;
    return std::stol(field);
  }

  pid_t pid() const { return pid_; }

  // Closes the input; the host exits.
  void finish() {
    if (in_ >= 0) ::close(in_);
    in_ = -1;
    int status = 0;
    while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
    }
    waited_ = true;
  }

 private:
  // The line's pages are handed to the pipe (vmsplice) rather than copied into it, and the host reads
  // them as it would read copied bytes: a plain write of 358 MB of lines that the kernel has never read
  // costs this client a page fault per page on some virtual machines, a cost of the client, not of the
  // host. Every line given stays untouched until the end of the run.
  void write_all(std::string_view text) {
    while (!text.empty()) {
      iovec piece{const_cast<char*>(text.data()), text.size()};
      const ssize_t n = ::vmsplice(in_, &piece, 1, 0);
      if (n < 0) {
        if (errno == EINTR) continue;
        throw std::runtime_error("write to the host failed");
      }
      text.remove_prefix(static_cast<std::size_t>(n));
    }
  }
  // Only the bytes not searched yet are searched for the line end, so that a reply line of hundreds of
  // megabytes is read in linear time.
  std::string read_line() {
    std::size_t searched = 0;
    for (;;) {
      if (const auto end = buffer_.find('\n', searched); end != std::string::npos) {
        std::string line = buffer_.substr(0, end);
        buffer_.erase(0, end + 1);
        return line;
      }
      searched = buffer_.size();
      char chunk[64 * 1024];
      const ssize_t n = ::read(out_, chunk, sizeof chunk);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) throw std::runtime_error("the host's output ended");
      buffer_.append(chunk, static_cast<std::size_t>(n));
    }
  }

  pid_t pid_ = -1;
  int in_ = -1, out_ = -1;
  bool waited_ = false;
  std::string buffer_;
};

void BM_HeadlessUpload256MiB(benchmark::State& state) {
  const auto root = qm::bench::bench_dir("upload");
  std::filesystem::create_directories(root);
  const std::vector<std::uint8_t> content = qm::bench::random_bytes(kBlobSize, 7);
  const std::string expected_sha = qm::hex_lower(qm::sha256(content));
  const auto source = root / "source.bin";
  {
    std::ofstream out(source, std::ios::binary);
    out.write(reinterpret_cast<const char*>(content.data()), static_cast<std::streamsize>(content.size()));
  }
  std::vector<std::string> chunk_lines;
  for (std::size_t i = 0; i < kChunks; ++i) {
    const std::span<const std::uint8_t> chunk(content.data() + i * kChunkSize, kChunkSize);
    chunk_lines.push_back(R"({"id":)" + std::to_string(i + 10) +
                          R"(,"cmd":"blob_write_chunk_raw","headers":{"x-blob-key":")" + kKey +
                          R"("},"bodyBase64":")" + qm::base64_encode(chunk) + R"("})");
  }
  const std::string open_line = std::string(R"({"id":1,"cmd":"blob_write_open","args":{"key":")") + kKey + R"("}})";
  const std::string commit_line =
      std::string(R"({"id":2,"cmd":"blob_write_commit","args":{"key":")") + kKey + R"(","mimeType":null}})";

  using qm::bench::Clock;
  double upload_seconds = 0;
  double baseline_seconds = 0;
  double synced_baseline_seconds = 0;
  double commit_seconds = 0;
  long peak_rss = 0;
  long peak_memory = 0;
  long minor_faults = 0;
  for (auto _ : state) {
    HeadlessChild host(emptied(root / "host"));
    host.warm_up();
    ::sync();
    const auto t0 = Clock::now();
    host.call(open_line);
    for (const std::string& line : chunk_lines) {
      const nlohmann::json reply = host.call(line);
      if (!reply.contains("ok")) state.SkipWithError(("chunk refused: " + reply.dump()).c_str());
    }
    const long session_file_bytes = host.memory_file_bytes();
    const auto t_commit = Clock::now();
    const nlohmann::json digest = host.call(commit_line);
    const auto t1 = Clock::now();
    commit_seconds += std::chrono::duration<double>(t1 - t_commit).count();
    if (digest.value("ok", nlohmann::json()).value("sha256", "") != expected_sha)
      state.SkipWithError(("wrong digest: " + digest.dump()).c_str());
    peak_rss = std::max(peak_rss, host.peak_resident_bytes());
    peak_memory = std::max(peak_memory, host.peak_resident_bytes() + session_file_bytes);
    minor_faults = std::max(minor_faults, host.minor_faults());
    host.finish();
    upload_seconds += std::chrono::duration<double>(t1 - t0).count();

    const auto copy = root / "copy.bin";
    ::sync();
    baseline_seconds += qm::bench::run_program({"cp", source.string(), copy.string()});
    baseline_seconds += qm::bench::run_program({"sha256sum", copy.string()});
    std::filesystem::remove(copy);
    ::sync();
    synced_baseline_seconds += qm::bench::run_program({"cp", source.string(), copy.string()});
    synced_baseline_seconds += qm::bench::run_program({"sync", "--data", copy.string()});
    synced_baseline_seconds += qm::bench::run_program({"sha256sum", copy.string()});
    std::filesystem::remove(copy);
    state.SetIterationTime(std::chrono::duration<double>(t1 - t0).count());
  }
  const double mb = static_cast<double>(kBlobSize) / 1e6 * static_cast<double>(state.iterations());
  state.counters["upload_MBps"] = mb / upload_seconds;
  state.counters["cp_sha256sum_MBps"] = mb / baseline_seconds;
  state.counters["upload_vs_cp_sha256sum"] = baseline_seconds / upload_seconds;
  state.counters["upload_vs_synced_cp_sha256sum"] = synced_baseline_seconds / upload_seconds;
  state.counters["commit_share"] = commit_seconds / upload_seconds;
  state.counters["peak_rss_vs_blob"] = static_cast<double>(peak_rss) / static_cast<double>(kBlobSize);
  state.counters["peak_rss_MiB"] = static_cast<double>(peak_rss) / (1 << 20);
  state.counters["peak_memory_vs_blob"] = static_cast<double>(peak_memory) / static_cast<double>(kBlobSize);
  state.counters["host_minor_faults"] = static_cast<double>(minor_faults);
  std::filesystem::remove_all(root);
}
BENCHMARK(BM_HeadlessUpload256MiB)->UseManualTime()->Iterations(1)->Unit(benchmark::kMillisecond);

// The put_blob line of `content` under `key`.
std::string put_blob_line(const std::vector<std::uint8_t>& content, const char* key) {
  return std::string(R"({"id":1,"cmd":"put_blob","headers":{"x-blob-key":")") + key + R"("},"bodyBase64":")" +
         qm::base64_encode(content) + R"("})";
}

// The same 256 MiB as one put_blob request: a single line of 358 MB whose "bodyBase64" is the whole
// blob. Beside `cp` and `sha256sum` of the bytes ("put_blob_vs_cp_sha256sum", 1.0 meaning no dearer than
// the baseline), what it costs in memory: the host's peak resident set above what it held before the
// line ("peak_added_MiB"), over the line's size ("peak_added_vs_line"), and over the bound of the line
// plus 64 MiB ("peak_added_vs_line_plus_64MiB", under 1.0 within it).
void BM_HeadlessPutBlob256MiB(benchmark::State& state) {
  const auto root = qm::bench::bench_dir("put-blob");
  std::filesystem::create_directories(root);
  const std::vector<std::uint8_t> content = qm::bench::random_bytes(kBlobSize, 11);
  const std::string expected_sha = qm::hex_lower(qm::sha256(content));
  const auto source = root / "source.bin";
  {
    std::ofstream out(source, std::ios::binary);
    out.write(reinterpret_cast<const char*>(content.data()), static_cast<std::streamsize>(content.size()));
  }
  const std::string line = put_blob_line(content, kKey);

  using qm::bench::Clock;
  double put_seconds = 0;
  double baseline_seconds = 0;
  long peak_added = 0;
  for (auto _ : state) {
    HeadlessChild host(emptied(root / "host"));
    const long before = host.warm_up();
    ::sync();
    const auto t0 = Clock::now();
    const nlohmann::json digest = host.call(line);
    const auto t1 = Clock::now();
    if (digest.value("ok", nlohmann::json()).value("sha256", "") != expected_sha)
      state.SkipWithError(("wrong digest: " + digest.dump().substr(0, 300)).c_str());
    peak_added = std::max(peak_added, host.peak_resident_bytes() - before);
    host.finish();
    put_seconds += std::chrono::duration<double>(t1 - t0).count();

    const auto copy = root / "copy.bin";
    ::sync();
    baseline_seconds += qm::bench::run_program({"cp", source.string(), copy.string()});
    baseline_seconds += qm::bench::run_program({"sha256sum", copy.string()});
    std::filesystem::remove(copy);
    state.SetIterationTime(std::chrono::duration<double>(t1 - t0).count());
  }
  const double mb = static_cast<double>(kBlobSize) / 1e6 * static_cast<double>(state.iterations());
  const auto line_bytes = static_cast<double>(line.size());
  state.counters["put_blob_MBps"] = mb / put_seconds;
  state.counters["put_blob_vs_cp_sha256sum"] = baseline_seconds / put_seconds;
  state.counters["line_MiB"] = line_bytes / (1 << 20);
  state.counters["peak_added_MiB"] = static_cast<double>(peak_added) / (1 << 20);
  state.counters["peak_added_vs_line"] = static_cast<double>(peak_added) / line_bytes;
  state.counters["peak_added_vs_line_plus_64MiB"] = static_cast<double>(peak_added) / (line_bytes + (64 << 20));
  std::filesystem::remove_all(root);
}
BENCHMARK(BM_HeadlessPutBlob256MiB)->UseManualTime()->Iterations(1)->Unit(benchmark::kMillisecond);

// What a long line leaves behind: the host's resident set before a 256 MiB put_blob, and after it and
// then 96 blob_write_chunk_raw lines of 1 MiB each (into a session of another key). "rss_added_MiB" is
// the difference at the end, "rss_added_vs_64MiB" over 64 MiB (under 1.0 within it); "rss_added_after_put_MiB"
// is the difference right after the put_blob.
void BM_HeadlessChunkLinesAfterAPutBlob256MiB(benchmark::State& state) {
  constexpr std::size_t kSmallChunk = std::size_t{1} << 20;
  constexpr int kSmallChunks = 96;
  const auto root = qm::bench::bench_dir("chunks-after-put");
  std::filesystem::create_directories(root);
  const std::string put_line = put_blob_line(qm::bench::random_bytes(kBlobSize, 13), kKey);
  const std::vector<std::uint8_t> chunk = qm::bench::random_bytes(kSmallChunk, 17);
  std::vector<std::string> chunk_lines;
  for (int i = 0; i < kSmallChunks; ++i) {
    chunk_lines.push_back(R"({"id":)" + std::to_string(i + 10) + R"(,"cmd":"blob_write_chunk_raw",)" +
                          R"("headers":{"x-blob-key":"bookfile:bench-chunks"},"bodyBase64":")" +
                          qm::base64_encode(chunk) + R"("})");
  }
  long added_after_put = 0;
  long added = 0;
  for (auto _ : state) {
    HeadlessChild host(emptied(root / "host"));
    const long before = host.warm_up();
    const auto t0 = qm::bench::Clock::now();
    if (!host.call(put_line).contains("ok")) state.SkipWithError("put_blob refused");
    added_after_put = std::max(added_after_put, host.resident_bytes() - before);
    host.call(R"({"id":2,"cmd":"blob_write_open","args":{"key":"bookfile:bench-chunks"}})");
    for (const std::string& line : chunk_lines) {
      const nlohmann::json reply = host.call(line);
      if (!reply.contains("ok")) state.SkipWithError(("chunk refused: " + reply.dump()).c_str());
    }
    added = std::max(added, host.resident_bytes() - before);
    const auto t1 = qm::bench::Clock::now();
    host.finish();
    state.SetIterationTime(std::chrono::duration<double>(t1 - t0).count());
  }
  state.counters["rss_added_after_put_MiB"] = static_cast<double>(added_after_put) / (1 << 20);
  state.counters["rss_added_MiB"] = static_cast<double>(added) / (1 << 20);
  state.counters["rss_added_vs_64MiB"] = static_cast<double>(added) / (64 << 20);
  std::filesystem::remove_all(root);
}
BENCHMARK(BM_HeadlessChunkLinesAfterAPutBlob256MiB)->UseManualTime()->Iterations(1)->Unit(benchmark::kMillisecond);

// A 256 MiB blob read back whole with get_blob: its bytes and its reply line of 358 MB. The blob is
// stored by another host on the same data folder first, so that the reading host's peak is its own.
// "peak_added_MiB" is the host's peak resident set above what it held before the request,
// "peak_added_vs_blob" that over the blob's size (the bytes and one Base64 text of them are 2.33).
void BM_HeadlessGetBlob256MiB(benchmark::State& state) {
  const auto root = qm::bench::bench_dir("get-blob");
  std::filesystem::create_directories(root);
  const std::vector<std::uint8_t> content = qm::bench::random_bytes(kBlobSize, 19);
  const std::string expected_sha = qm::hex_lower(qm::sha256(content));
  const auto child_root = root / "host";
  {
    HeadlessChild writer(child_root);
    if (!writer.call(put_blob_line(content, kKey)).contains("ok")) throw std::runtime_error("put_blob refused");
    writer.finish();
  }
  const std::string get_line = std::string(R"({"id":3,"cmd":"get_blob","args":{"key":")") + kKey + R"("}})";
  long peak_added = 0;
  for (auto _ : state) {
    HeadlessChild host(child_root);
    const long before = host.warm_up();
    const auto t0 = qm::bench::Clock::now();
    const nlohmann::json reply = host.call(get_line);
    const auto t1 = qm::bench::Clock::now();
    peak_added = std::max(peak_added, host.peak_resident_bytes() - before);
    host.finish();
    const auto bytes = qm::base64_decode(reply.value("okBase64", ""));
    if (!bytes || qm::hex_lower(qm::sha256(*bytes)) != expected_sha)
      state.SkipWithError(("wrong bytes: " + reply.dump().substr(0, 300)).c_str());
    state.SetIterationTime(std::chrono::duration<double>(t1 - t0).count());
  }
  state.counters["peak_added_MiB"] = static_cast<double>(peak_added) / (1 << 20);
  state.counters["peak_added_vs_blob"] = static_cast<double>(peak_added) / static_cast<double>(kBlobSize);
  std::filesystem::remove_all(root);
}
BENCHMARK(BM_HeadlessGetBlob256MiB)->UseManualTime()->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace
