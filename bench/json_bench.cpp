// Throughput of the JSON core: the strict reader streaming a large document element by element from a
// file (with the peak resident memory that costs), and the canonical re-encoding plus SHA-256 of a large
// request, the work behind every request digest.
#include <benchmark/benchmark.h>

#include <nlohmann/json.hpp>

#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>

#include "core/sha256.h"
#include "json/reader.h"
#include "json/value.h"
#include "json/writer.h"
#include "peak_rss.h"

namespace {

// One event-shaped element of the generated documents, about 400 bytes.
std::string event_text(std::size_t i) {
  std::string id = std::to_string(i);
  return R"({"id":"evt-)" + id + R"(","type":"book.sessionRecorded","hlc":{"wallMs":)" +
         std::to_string(1700000000000 + i) + R"(,"counter":)" + std::to_string(i % 7) +
         R"(,"deviceId":"3f2c9a64-8a1b-4c55-9d2e-1b7e5d0c9f11"},"schemaVersion":1,"aggregateType":"book",)"
         R"("aggregateId":"book-)" + std::to_string(i % 977) +
         R"(","actorId":"local","origin":"user","createdAt":"2024-05-01T12:00:00.000Z","payload":{"bookId":"book-)" +
         std::to_string(i % 977) + R"(","durationMs":)" + std::to_string(i * 13 % 100000) +
         R"(,"progress":0.)" + std::to_string(i % 1000) +
         R"(,"note":"caf\u00e9 \"quoted\" line\nbreak","tags":["a","b",null,true,-12]}})";
}

// Stops after the first element that reaches the target, so the text overshoots by less than one
// element plus the closing bracket and newline.
std::string array_document(std::size_t target_bytes) {
  std::string doc = "[";
  for (std::size_t i = 0; doc.size() < target_bytes; ++i) {
    if (i) doc += ',';
    doc += event_text(i);
  }
  doc += "]\n";
  return doc;
}

// The 96 MiB document, written once to a temporary file and removed at exit.
struct LargeDocumentFile {
  std::filesystem::path path;
  std::uintmax_t size = 0;
  LargeDocumentFile() {
    path = std::filesystem::temp_directory_path() / ("qm-json-bench-" + std::to_string(::getpid()) + ".json");
    std::ofstream out(path, std::ios::binary);
    out << '[';
    std::string chunk;
    // Starts at 1 for the bracket already written.
    std::size_t written = 1;
    for (std::size_t i = 0; written < (96u << 20); ++i) {
      chunk.clear();
      if (i) chunk += ',';
      chunk += event_text(i);
      out << chunk;
      written += chunk.size();
    }
    out << "]\n";
    // Closing flushes the stream's buffer; measured earlier, the size could miss the last bytes.
    out.close();
    size = std::filesystem::file_size(path);
  }
  ~LargeDocumentFile() {
    // The error_code overload keeps a failed removal from throwing out of the destructor.
    std::error_code ec;
    std::filesystem::remove(path, ec);
  }
};

using qm::bench::peak_rss_bytes;
using qm::bench::reset_peak_rss;

void BM_JsonReaderStream96MiB(benchmark::State& state) {
  // Static, so repeated calls share one file. It is built before the peak is reset, which keeps
  // the generation out of the memory figure.
  static const LargeDocumentFile file;
  reset_peak_rss();
  std::size_t elements = 0;
  for (auto _ : state) {
    std::FILE* f = std::fopen(file.path.c_str(), "rb");
    qm::json::FileByteSource source(f);
    qm::json::Reader r(source);
    if (r.peek_value_start() != '[') state.SkipWithError("not an array");
    r.begin_nested();
    // Restarted on each pass, so the counter reports one document's elements, not the sum over the
    // iterations.
    elements = 0;
    for (bool first = true; r.next_element(first);) {
      // Each value dies at the end of its turn, so the parsed trees never pile up with the length
      // of the array.
      nlohmann::json v = r.read_value<nlohmann::json>();
      benchmark::DoNotOptimize(v);
      ++elements;
    }
    r.end_seq();
    r.end_nested();
    r.finish();
    std::fclose(f);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * file.size));
  state.counters["elements"] = static_cast<double>(elements);
  state.counters["peak_rss_bytes"] = benchmark::Counter(peak_rss_bytes(), benchmark::Counter::kDefaults,
                                                        benchmark::Counter::kIs1024);
}
BENCHMARK(BM_JsonReaderStream96MiB)->Unit(benchmark::kMillisecond)->Iterations(3);

void BM_JsonReaderWholeDocument8MiB(benchmark::State& state) {
  const std::string doc = array_document(8u << 20);
  // Here the text and its whole parsed tree are in memory together, unlike in the streaming
  // benchmark.
  for (auto _ : state) benchmark::DoNotOptimize(qm::json::parse_json(doc));
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * doc.size()));
}
BENCHMARK(BM_JsonReaderWholeDocument8MiB)->Unit(benchmark::kMillisecond)->Iterations(5);

void BM_JsonReencodeSha256Request8MiB(benchmark::State& state) {
  // The newline that array_document leaves before the closing brace is plain JSON whitespace.
  const std::string text = R"({"events":)" + array_document(8u << 20) + "}";
  // Parsed once outside the loop, so only writing and hashing are timed.
  const nlohmann::json request = qm::json::parse_json(text);
  for (auto _ : state) {
    const std::string canonical = qm::json::write_json(request);
    benchmark::DoNotOptimize(qm::sha256_hex(canonical));
  }
  // Throughput counts the bytes of the input text, not of the canonical form that is hashed.
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_JsonReencodeSha256Request8MiB)->Unit(benchmark::kMillisecond);

}  // namespace
