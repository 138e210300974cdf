// Hostile inputs that are small on disk and were costly to read, each beside an ordinary input of the
// same kind, in one run:
//   BM_ComicCoverBomb: the import of a comic whose first page is a strip of 134,217,728 × 1 pixels (an
//     RLE8 BMP of about 1 KB, arg 0, or a 1-bit PNG of 16 KB, arg 1), against the import of the same
//     comic with a 1200 × 1800 JPEG page. Counters: bomb_ms, page_ms, bomb_vs_page (the bomb's time over
//     the ordinary page's) and bomb_peak_rss_MB, the peak resident memory the bomb's import adds.
//   BM_AttributeList: a FictionBook binary tag and an EPUB manifest item carrying N attributes (arg N:
//     20k, 40k, 80k, 160k) read by their readers, against the same attributes spread over N tags of one
//     attribute each. Counters: one_tag_ms, spread_ms, one_tag_vs_spread (flat across the args when the
//     walk is linear in the list) and ns_per_attribute.
//   BM_EpubSpineOfMisses: the import of an EPUB whose package document holds N manifest items and N spine
//     refs that match none of them (arg N: 12,000, and 48,766, as many as fit under the package
//     document's 2 MiB bound), against the import of the same book with the refs renamed to an element
//     the reader passes over (the same bytes to read, no spine). Counters: spine_ms, renamed_ms,
//     spine_vs_renamed (flat across the args when the cover search is linear in the spine) and
//     package_bytes.
// The two sides run in turn, iteration by iteration, so that a shared machine's load falls on both.
#include <benchmark/benchmark.h>
#include <png.h>

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "bench_clock.h"
#include "bench_dir.h"
#include "core/files.h"
#include "db/database.h"
#include "db/db.h"
#include "import/book_import.h"
#include "metadata/epub_metadata.h"
#include "metadata/epub_package.h"
#include "metadata/fictionbook_metadata.h"
#include "peak_rss.h"
#include "support/image_files.h"
#include "support/zip_writer.h"

namespace {

namespace fs = std::filesystem;
using qm::bench::Clock;

constexpr std::uint32_t kStripWidth = 134'217'728;

void put_le(std::string& out, std::uint64_t value, int bytes) {
  for (int i = 0; i < bytes; ++i) out += static_cast<char>((value >> (8 * i)) & 0xFF);
}

// An RLE8 bitmap of width × 1 whose pixel data is only the end-of-bitmap escape (every pixel left
// transparent): headers, a 256-entry palette and two bytes.
std::string rle8_strip(std::uint32_t width) {
  std::string b = "BM";
  const std::uint32_t pixel_offset = 14 + 40 + 256 * 4;
  put_le(b, pixel_offset + 2, 4);
  put_le(b, 0, 4);
  put_le(b, pixel_offset, 4);
  put_le(b, 40, 4);
  put_le(b, width, 4);
  put_le(b, 1, 4);
  put_le(b, 1, 2);   // planes
  put_le(b, 8, 2);   // bits per pixel
  put_le(b, 1, 4);   // RLE8
  put_le(b, 2, 4);
  put_le(b, 2835, 4);
  put_le(b, 2835, 4);
  put_le(b, 0, 4);
  put_le(b, 0, 4);
  b.append(256 * 4, '\0');
  b += std::string("\0\1", 2);
  return b;
}

void append_png(png_structp png, png_bytep data, png_size_t n) {
  static_cast<std::string*>(png_get_io_ptr(png))->append(reinterpret_cast<const char*>(data), n);
}
void flush_png(png_structp) {}

// A 1-bit grey PNG of width × 1 in zeros, compressed hard.
std::string grey1_strip(std::uint32_t width) {
  std::string out;
  png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
  png_infop info = png_create_info_struct(png);
  const std::vector<png_byte> row((width + 7) / 8, 0);
  if (setjmp(png_jmpbuf(png)) == 0) {
    png_set_write_fn(png, &out, &append_png, &flush_png);
    png_set_user_limits(png, PNG_UINT_31_MAX, PNG_UINT_31_MAX);  // wider than libpng's default cap
    png_set_compression_level(png, 9);
    png_set_IHDR(png, info, width, 1, 1, PNG_COLOR_TYPE_GRAY, PNG_INTERLACE_NONE, PNG_COMPRESSION_TYPE_DEFAULT,
                 PNG_FILTER_TYPE_DEFAULT);
    png_write_info(png, info);
    png_write_row(png, row.data());
    png_write_end(png, nullptr);
  } else {
    out.clear();
  }
  png_destroy_write_struct(&png, &info);
  return out;
}

// A path import needs neither resources nor the import cache.
class PathOnlySources final : public qm::import::ImportSources {
 public:
  qm::UniqueFd take_resource(std::string_view) override { std::abort(); }
  fs::path local_data_dir() override { std::abort(); }
};

double elapsed_s(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

void BM_ComicCoverBomb(benchmark::State& state) {
  const bool png = state.range(0) == 1;
  const fs::path dir = qm::bench::bench_dir(png ? "cover-bomb-png" : "cover-bomb-bmp");
  fs::create_directories(dir);
  auto opened = qm::db::open_database(dir / "data");
  qm::db::Db db(std::move(opened.connection));
  const std::string strip = png ? grey1_strip(kStripWidth) : rle8_strip(kStripWidth);
  const std::string later_pages = qm::testing_support::jpeg_file(1200, 1800);
  const fs::path bomb = dir / "bomb.cbz";
  const fs::path page = dir / "page.cbz";
  qm::testing_support::write_zip(bomb, {{png ? "001.png" : "001.bmp", strip}, {"002.jpg", later_pages}});
  qm::testing_support::write_zip(page, {{"001.jpg", later_pages}, {"002.jpg", later_pages}});
  PathOnlySources sources;

  double bomb_s = 0, page_s = 0, peak_rss = 0;
  std::int64_t n = 0;
  for (auto _ : state) {
    // Fresh book ids, so that neither import finds the other as its duplicate.
    const qm::import::StageImportRequest bomb_request{fmt::format("bomb-{}", n), "cbz", std::nullopt, std::nullopt,
                                                      qm::import::PathSource{bomb.string()}};
    const qm::import::StageImportRequest page_request{fmt::format("page-{}", n), "cbz", std::nullopt, std::nullopt,
                                                      qm::import::PathSource{page.string()}};
    qm::bench::reset_peak_rss();
    const double rss_before = qm::bench::current_rss_bytes();
    const auto t0 = Clock::now();
    const auto bomb_result = qm::import::run_book_import(db, dir / "data", bomb_request, sources);
    const auto t1 = Clock::now();
    peak_rss = std::max(peak_rss, qm::bench::peak_rss_bytes() - rss_before);
    const auto page_result = qm::import::run_book_import(db, dir / "data", page_request, sources);
    const auto t2 = Clock::now();
    if (bomb_result.cover != qm::import::StagedCoverState::none ||
        page_result.cover != qm::import::StagedCoverState::ready) {
      state.SkipWithError("the strip was taken as a cover, or the ordinary page was not");
      break;
    }
    bomb_s += elapsed_s(t1 - t0);
    page_s += elapsed_s(t2 - t1);
    state.SetIterationTime(elapsed_s(t1 - t0));
    ++n;
  }
  fs::remove_all(dir);
  if (n == 0) return;
  state.counters["bomb_ms"] = bomb_s / static_cast<double>(n) * 1e3;
  state.counters["page_ms"] = page_s / static_cast<double>(n) * 1e3;
  state.counters["bomb_vs_page"] = bomb_s / page_s;
  state.counters["bomb_peak_rss_MB"] = peak_rss / 1e6;
  state.counters["bomb_file_bytes"] = static_cast<double>(strip.size());
}
BENCHMARK(BM_ComicCoverBomb)->Arg(0)->Arg(1)->Iterations(3)->UseManualTime()->Unit(benchmark::kMillisecond);

// A three-character name for each number below 62^3, the shortest that keeps 48,766 of them apart.
std::string short_name(int n) {
  static constexpr std::string_view kDigits = "0123456789abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ";
  std::string out(3, '0');
  for (int i = 2; i >= 0; --i, n /= 62) out[static_cast<std::size_t>(i)] = kDigits[static_cast<std::size_t>(n % 62)];
  return out;
}

// An EPUB whose package holds `count` manifest items ("i" and a name) and `count` spine refs ("r" and a
// name) under the element name `ref`: "itemref" for the refs, another one for the same bytes and no spine.
std::string spine_of_misses_package(int count, std::string_view ref) {
  std::string manifest, spine;
  for (int i = 0; i < count; ++i) {
    const std::string name = short_name(i);
    manifest += fmt::format("<item id=\"i{}\"/>", name);
    spine += fmt::format("<{} idref=\"r{}\"/>", ref, name);
  }
  return fmt::format("<package><metadata><dc:title>Misses</dc:title></metadata><manifest>{}</manifest>"
                     "<spine>{}</spine></package>",
                     manifest, spine);
}

void write_epub(const fs::path& path, std::string package) {
  qm::testing_support::write_zip(
      path, {{"mimetype", "application/epub+zip", true},
             {"META-INF/container.xml",
              "<container><rootfiles><rootfile full-path=\"content.opf\"/></rootfiles></container>"},
             {"content.opf", std::move(package)}});
}

void BM_EpubSpineOfMisses(benchmark::State& state) {
  const int count = static_cast<int>(state.range(0));
  const fs::path dir = qm::bench::bench_dir(fmt::format("epub-spine-{}", count));
  fs::create_directories(dir);
  auto opened = qm::db::open_database(dir / "data");
  qm::db::Db db(std::move(opened.connection));
  const std::string package = spine_of_misses_package(count, "itemref");
  const std::string renamed = spine_of_misses_package(count, "itemrex");
  if (package.size() > qm::metadata::kEpubDocumentLimit || renamed.size() != package.size()) {
    state.SkipWithError("the package document does not fit its bound");
    return;
  }
  const fs::path spine_book = dir / "spine.epub";
  const fs::path renamed_book = dir / "renamed.epub";
  write_epub(spine_book, package);
  write_epub(renamed_book, renamed);
  PathOnlySources sources;

  double spine_s = 0, renamed_s = 0;
  std::int64_t n = 0;
  for (auto _ : state) {
    const qm::import::StageImportRequest spine_request{fmt::format("spine-{}", n), "epub", std::nullopt, std::nullopt,
                                                       qm::import::PathSource{spine_book.string()}};
    const qm::import::StageImportRequest renamed_request{fmt::format("renamed-{}", n), "epub", std::nullopt,
                                                         std::nullopt, qm::import::PathSource{renamed_book.string()}};
    const auto t0 = Clock::now();
    const auto spine_result = qm::import::run_book_import(db, dir / "data", spine_request, sources);
    const auto t1 = Clock::now();
    const auto renamed_result = qm::import::run_book_import(db, dir / "data", renamed_request, sources);
    const auto t2 = Clock::now();
    if (spine_result.metadata_deferred || renamed_result.metadata_deferred || spine_result.title != "Misses" ||
        renamed_result.title != "Misses" || spine_result.cover != qm::import::StagedCoverState::none) {
      state.SkipWithError("a book did not read, or found a cover");
      break;
    }
    spine_s += elapsed_s(t1 - t0);
    renamed_s += elapsed_s(t2 - t1);
    state.SetIterationTime(elapsed_s(t1 - t0));
    ++n;
  }
  fs::remove_all(dir);
  if (n == 0) return;
  state.counters["spine_ms"] = spine_s / static_cast<double>(n) * 1e3;
  state.counters["renamed_ms"] = renamed_s / static_cast<double>(n) * 1e3;
  state.counters["spine_vs_renamed"] = spine_s / renamed_s;
  state.counters["package_bytes"] = static_cast<double>(package.size());
}
BENCHMARK(BM_EpubSpineOfMisses)
    ->Arg(12'000)
    ->Arg(48'766)
    ->Iterations(10)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);

// N attributes, each written ` aI="v"`.
std::string attribute_list(int count) {
  std::string out;
  out.reserve(static_cast<std::size_t>(count) * 12);
  for (int i = 0; i < count; ++i) out += fmt::format(" a{}=\"v\"", i);
  return out;
}

std::string fictionbook_with(std::string_view binaries) {
  return fmt::format(
      "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
      "<FictionBook xmlns=\"http://www.gribuser.ru/xml/fictionbook/2.0\" xmlns:l=\"http://www.w3.org/1999/xlink\">"
      "<description><title-info><book-title>T</book-title><coverpage><image l:href=\"#c\"/></coverpage>"
      "</title-info></description><body><p>x</p></body>{}</FictionBook>",
      binaries);
}

std::string package_with(std::string_view items) {
  return fmt::format(
      "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<package xmlns=\"http://www.idpf.org/2007/opf\" version=\"3.0\">"
      "<metadata xmlns:dc=\"http://purl.org/dc/elements/1.1/\"><dc:title>T</dc:title></metadata>"
      "<manifest>{}</manifest></package>",
      items);
}

// Both readers over a document with all N attributes in one tag of each kind, against the same N
// attributes one a tag.
void BM_AttributeList(benchmark::State& state) {
  const int count = static_cast<int>(state.range(0));
  const std::string list = attribute_list(count);
  std::string spread_binaries, spread_items;
  for (int i = 0; i < count; ++i) {
    spread_binaries += fmt::format("<binary a{}=\"v\" content-type=\"text/plain\">x</binary>", i);
    spread_items += fmt::format("<item a{}=\"v\" id=\"i{}\" href=\"h\"/>", i, i);
  }
  const std::string one_fb2 = fictionbook_with(fmt::format("<binary{} content-type=\"text/plain\">x</binary>", list));
  const std::string spread_fb2 = fictionbook_with(spread_binaries);
  const std::string one_opf = package_with(fmt::format("<item{} id=\"i\" href=\"h\"/>", list));
  const std::string spread_opf = package_with(spread_items);

  double one_s = 0, spread_s = 0;
  std::int64_t n = 0;
  for (auto _ : state) {
    const auto t0 = Clock::now();
    auto a = qm::metadata::fictionbook_metadata_from_bytes(one_fb2);
    auto b = qm::metadata::read_epub_package(one_opf);
    const auto t1 = Clock::now();
    auto c = qm::metadata::fictionbook_metadata_from_bytes(spread_fb2);
    auto d = qm::metadata::read_epub_package(spread_opf);
    const auto t2 = Clock::now();
    if (!a || !b || !c || !d) {
      state.SkipWithError("a reader failed");
      break;
    }
    benchmark::DoNotOptimize(a);
    benchmark::DoNotOptimize(b);
    benchmark::DoNotOptimize(c);
    benchmark::DoNotOptimize(d);
    one_s += elapsed_s(t1 - t0);
    spread_s += elapsed_s(t2 - t1);
    state.SetIterationTime(elapsed_s(t1 - t0));
    ++n;
  }
  if (n == 0) return;
  state.counters["one_tag_ms"] = one_s / static_cast<double>(n) * 1e3;
  state.counters["spread_ms"] = spread_s / static_cast<double>(n) * 1e3;
  state.counters["one_tag_vs_spread"] = one_s / spread_s;
  // Two documents of `count` attributes each per iteration.
  state.counters["ns_per_attribute"] = one_s / static_cast<double>(n) / (2.0 * count) * 1e9;
}
BENCHMARK(BM_AttributeList)
    ->Arg(20'000)
    ->Arg(40'000)
    ->Arg(80'000)
    ->Arg(160'000)
    ->Iterations(5)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);

}  // namespace
