// The FictionBook reader on a 96 MiB document whose cover binary comes first, against reading the same
// bytes with read(2) and running the same XML reader to the same stop point, in one run (counter
// reader_vs_read_parse, the reader's time over the baseline's), with the peak resident memory the reader
// costs: bounded by the input, not a multiple of it.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <malloc.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>

#include <fmt/format.h>

#include "bench_clock.h"
#include "core/base64.h"
#include "core/unique_fd.h"
#include "core/xml_pull_reader.h"
#include "metadata/fictionbook_metadata.h"
#include "support/image_files.h"
#include "peak_rss.h"

namespace {

namespace fs = std::filesystem;
using qm::bench::Clock;

struct LargeFictionBook {
  fs::path path = fs::temp_directory_path() / fmt::format("qm-bench-fb2-{}.fb2", ::getpid());
  std::size_t size = 0;

  LargeFictionBook() {
    std::ofstream out(path, std::ios::binary);
    out << "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
           "<FictionBook xmlns=\"http://www.gribuser.ru/xml/fictionbook/2.0\" xmlns:l=\"http://www.w3.org/1999/xlink\">"
           "<description><title-info><author><first-name>Ada</first-name><last-name>Lovelace</last-name></author>"
           "<book-title>The Long Harbour</book-title><coverpage><image l:href=\"#cover.jpg\"/></coverpage>"
           "</title-info></description><body>";
    for (int i = 0; i < 2000; ++i)
      out << "<section><p>It was a calm morning at the harbour, and the boats lay still in the water.</p></section>";
    out << "</body>";
    const std::string cover = qm::testing_support::jpeg_file(600, 900);
    out << "<binary id=\"cover.jpg\" content-type=\"image/jpeg\">"
        << qm::base64_encode(qm::as_bytes(cover)) << "</binary>";
    // Further binaries up to just under the size limit; the reader must never parse them.
    std::string chunk(3 << 20, '\0');
    std::mt19937_64 gen(7);
    for (auto& c : chunk) c = static_cast<char>(gen());
    const std::string encoded = qm::base64_encode(qm::as_bytes(chunk));
    std::size_t written = static_cast<std::size_t>(out.tellp());
    for (int i = 0; written + 200 < qm::metadata::kFictionBookSizeLimit; ++i) {
      const std::string open = fmt::format("<binary id=\"b{}\" content-type=\"image/jpeg\">", i);
      const std::size_t room = qm::metadata::kFictionBookSizeLimit - written - open.size() - 100;
      const std::string_view body = std::string_view(encoded).substr(0, std::min(encoded.size(), room / 4 * 4));
      out << open << body << "</binary>";
      written += open.size() + body.size() + 9;
    }
    out << "</FictionBook>";
    out.close();
    size = fs::file_size(path);
  }
  ~LargeFictionBook() {
    std::error_code ec;
    fs::remove(path, ec);
  }
};

// read(2) of the whole file, then the XML reader up to the text of the first binary: where the reader
// stops once it has decoded the cover.
bool read_and_parse(const fs::path& path) {
  qm::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  std::string bytes(fs::file_size(path), '\0');
  std::size_t got = 0;
  while (got < bytes.size()) {
    const ssize_t n = ::read(fd.get(), bytes.data() + got, bytes.size() - got);
    if (n <= 0) return false;
    got += static_cast<std::size_t>(n);
  }
  qm::xml::PullReader reader(bytes);
  bool in_binary = false;
  while (true) {
    auto e = reader.next();
    if (!e || e->kind == qm::xml::EventKind::end_of_document) return false;
    if (e->kind == qm::xml::EventKind::start_tag && qm::xml::local_name(e->name) == "binary") in_binary = true;
    if (in_binary && e->kind == qm::xml::EventKind::text) return true;
  }
}

void BM_FictionBookMetadata96MiB(benchmark::State& state) {
  static const LargeFictionBook book;
  double reader_seconds = 0, baseline_seconds = 0;
  double growth = 0;
  for (auto _ : state) {
    ::malloc_trim(0);
    const double rss_before = qm::bench::current_rss_bytes();
    qm::bench::reset_peak_rss();
    const auto t0 = Clock::now();
    auto metadata = qm::metadata::read_fictionbook_metadata(book.path);
    const auto t1 = Clock::now();
    if (!metadata || !metadata->cover || metadata->title != "The Long Harbour") state.SkipWithError("the book did not read");
    benchmark::DoNotOptimize(metadata);
    metadata = {};
    // The reader's own peak, taken before the baseline runs.
    growth = std::max(growth, qm::bench::peak_rss_bytes() - rss_before);
    const auto t2 = Clock::now();
    if (!read_and_parse(book.path)) state.SkipWithError("the baseline did not reach the cover");
    const auto t3 = Clock::now();
    reader_seconds += std::chrono::duration<double>(t1 - t0).count();
    baseline_seconds += std::chrono::duration<double>(t3 - t2).count();
    state.SetIterationTime(std::chrono::duration<double>(t1 - t0).count());
  }
  const double n = static_cast<double>(state.iterations());
  state.SetBytesProcessed(static_cast<std::int64_t>(book.size) * state.iterations());
  state.counters["reader_ms"] = reader_seconds / n * 1e3;
  state.counters["read_parse_ms"] = baseline_seconds / n * 1e3;
  state.counters["reader_vs_read_parse"] = reader_seconds / baseline_seconds;
  state.counters["input_MiB"] = static_cast<double>(book.size) / (1 << 20);
  state.counters["peak_rss_growth_MiB"] = growth / (1 << 20);
}
BENCHMARK(BM_FictionBookMetadata96MiB)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(5);

}  // namespace
