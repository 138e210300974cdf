// The EPUB metadata reader on a book made by pandoc, against the least any reader must do in the same
// run: reading the container and the package document with the zip layer and pulling both through the
// same XML reader (counter reader_vs_minimum, the reader's time over the baseline's). Then the worst case
// the limits allow: 8 spine pages of 2 MiB and 12 images of 20 MiB, none of them a usable cover, with the
// peak resident memory it costs.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <malloc.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <string>

#include <fmt/format.h>

#include "bench_clock.h"
#include "core/files.h"
#include "core/xml_pull_reader.h"
#include "core/zip_archive.h"
#include "metadata/epub_metadata.h"
#include "support/image_files.h"
#include "peak_rss.h"
#include "support/zip_writer.h"

namespace {

namespace fs = std::filesystem;
using qm::bench::Clock;

struct BenchDir {
  fs::path path = fs::temp_directory_path() / fmt::format("qm-bench-epub-{}", ::getpid());
  BenchDir() { fs::create_directories(path); }
  ~BenchDir() {
    std::error_code ec;
    fs::remove_all(path, ec);
  }
};

const BenchDir& bench_dir() {
  static const BenchDir dir;
  return dir;
}

// The EPUB 3 book of the reader tests' fixture script, with a 600 x 900 JPEG cover.
fs::path pandoc_book() {
  static const fs::path book = [] {
    const fs::path dir = bench_dir().path;
    qm::write_file_atomic(dir / "cover.jpg", std::string_view(qm::testing_support::jpeg_file(600, 900)));
    const std::string command = fmt::format("'{}/tests/support/make_pandoc_books.sh' '{}' '{}' >/dev/null 2>&1",
                                            QM_SOURCE_DIR, dir.string(), (dir / "cover.jpg").string());
    if (std::system(command.c_str()) != 0) return fs::path();
    return dir / "book-epub3.epub";
  }();
  return book;
}

bool pull_to_end(std::string_view text) {
  qm::xml::PullReader reader(text);
  while (true) {
    auto e = reader.next();
    if (!e) return false;
    if (e->kind == qm::xml::EventKind::end_of_document) return true;
  }
}

// The least work: open the archive, read and parse the container and the package document.
bool minimum_read(const fs::path& path) {
  auto archive = qm::ZipArchive::open(qm::UniqueFd(::open(path.c_str(), O_RDONLY | O_CLOEXEC)));
  if (!archive) return false;
  auto container = archive->read_string(archive->find("META-INF/container.xml").value());
  auto package = archive->read_string(archive->find("EPUB/content.opf").value());
  return container && package && pull_to_end(*container) && pull_to_end(*package);
}

void BM_EpubMetadataOfAPandocBook(benchmark::State& state) {
  const fs::path book = pandoc_book();
  if (book.empty()) {
    state.SkipWithError("pandoc could not make the book");
    return;
  }
  double reader_seconds = 0, minimum_seconds = 0;
  for (auto _ : state) {
    const auto t0 = Clock::now();
    auto metadata = qm::metadata::read_epub_metadata(book);
    const auto t1 = Clock::now();
    const bool ok = minimum_read(book);
    const auto t2 = Clock::now();
    if (!metadata || !metadata->cover || !ok) state.SkipWithError("the book did not read");
    benchmark::DoNotOptimize(metadata);
    reader_seconds += std::chrono::duration<double>(t1 - t0).count();
    minimum_seconds += std::chrono::duration<double>(t2 - t1).count();
    state.SetIterationTime(std::chrono::duration<double>(t1 - t0).count());
  }
  const double n = static_cast<double>(state.iterations());
  state.counters["reader_us"] = reader_seconds / n * 1e6;
  state.counters["minimum_us"] = minimum_seconds / n * 1e6;
  state.counters["reader_vs_minimum"] = reader_seconds / minimum_seconds;
}
BENCHMARK(BM_EpubMetadataOfAPandocBook)->UseManualTime()->Unit(benchmark::kMicrosecond);

// Every page and image the fallback search may read, each at its limit and none usable: pages of exactly
// 2 MiB whose image is a 100-pixel JPEG padded to 20 MiB.
fs::path worst_case_book() {
  static const fs::path book = [] {
    const std::string image_head = qm::testing_support::jpeg_file(100, 100);
    std::string image = image_head;
    image.resize(qm::metadata::kEpubImageLimit, '\0');
    std::string manifest, spine;
    std::vector<qm::testing_support::ZipMember> members = {
        {"mimetype", "application/epub+zip", true},
        {"META-INF/container.xml",
         "<container><rootfiles><rootfile full-path=\"OEBPS/content.opf\"/></rootfiles></container>"}};
    for (int i = 1; i <= 12; ++i) {
      manifest += fmt::format("<item id=\"img{}\" href=\"images/{}.jpg\" media-type=\"image/jpeg\"/>", i, i);
      members.push_back({fmt::format("OEBPS/images/{}.jpg", i), image});
    }
    for (int i = 1; i <= 8; ++i) {
      manifest += fmt::format("<item id=\"p{}\" href=\"text/{}.xhtml\" media-type=\"application/xhtml+xml\"/>", i, i);
      spine += fmt::format("<itemref idref=\"p{}\"/>", i);
      std::string page = "<html><body><p>";
      const std::string tail = fmt::format("</p><img src=\"../images/{}.jpg\"/></body></html>", i);
      page.append(qm::metadata::kEpubDocumentLimit - page.size() - tail.size(), 'w');
      page += tail;
      members.push_back({fmt::format("OEBPS/text/{}.xhtml", i), page});
    }
    members.push_back({"OEBPS/content.opf",
                       fmt::format("<package><metadata><dc:title>Worst</dc:title></metadata><manifest>{}</manifest>"
                                   "<spine>{}</spine></package>",
                                   manifest, spine)});
    const fs::path path = bench_dir().path / "worst.epub";
    qm::testing_support::write_zip(path, members);
    return path;
  }();
  return book;
}

void BM_EpubMetadataWorstCase(benchmark::State& state) {
  const fs::path book = worst_case_book();
  ::malloc_trim(0);  // what building the book freed does not count as resident
  const double rss_before = qm::bench::current_rss_bytes();
  qm::bench::reset_peak_rss();
  for (auto _ : state) {
    auto metadata = qm::metadata::read_epub_metadata(book);
    if (!metadata || metadata->cover) state.SkipWithError("the worst case should read without a cover");
    benchmark::DoNotOptimize(metadata);
  }
  const double peak = qm::bench::peak_rss_bytes();
  state.counters["peak_rss_MiB"] = peak / (1 << 20);
  state.counters["peak_rss_growth_MiB"] = (peak - rss_before) / (1 << 20);
}
BENCHMARK(BM_EpubMetadataWorstCase)->Unit(benchmark::kMillisecond)->Iterations(3);

}  // namespace
