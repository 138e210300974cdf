// The EPUB reader on real files: books made by pandoc, and archives the tests build to break each rule
// (size limits, container and package failures, escaping hrefs, the bounded cover search).
#include "metadata/epub_metadata.h"

#include <fcntl.h>
#include <gtest/gtest.h>

#include <cstdlib>

#include "core/files.h"
#include "metadata/metadata_text.h"
#include "support/temp_dir.h"
#include "support/image_files.h"
#include "support/zip_writer.h"

namespace qm::metadata {
namespace {

using testing_support::jpeg_file;
using testing_support::png_file;
using testing_support::set_declared_size;
using testing_support::write_zip;
using testing_support::ZipMember;

// The argument is inserted as markup without escaping, so callers can pass none, one or several
// rootfile elements, or broken ones.
std::string container_xml(std::string_view rootfiles) {
  return fmt::format(
      "<?xml version=\"1.0\"?>\n<container version=\"1.0\" "
      "xmlns=\"urn:oasis:names:tc:opendocument:xmlns:container\"><rootfiles>{}</rootfiles></container>",
      rootfiles);
}

std::string rootfile(std::string_view path) {
  return fmt::format("<rootfile full-path=\"{}\" media-type=\"application/oebps-package+xml\"/>", path);
}

// Metadata, manifest and spine are also raw markup. The dc prefix is bound on the metadata
// element, so callers can write dc:title and dc:creator directly.
std::string package_xml(std::string_view metadata, std::string_view manifest, std::string_view spine = "") {
  return fmt::format(
      "<?xml version=\"1.0\" encoding=\"UTF-8\"?><package xmlns=\"http://www.idpf.org/2007/opf\" version=\"2.0\">"
      "<metadata xmlns:dc=\"http://purl.org/dc/elements/1.1/\">{}</metadata><manifest>{}</manifest>"
      "<spine>{}</spine></package>",
      metadata, manifest, spine);
}

// The doctype and the &amp; entity stand before the image on purpose: the page scan has to get
// past both to reach the img element.
std::string page_with_image(std::string_view src) {
  return fmt::format(
      "<?xml version=\"1.0\" encoding=\"utf-8\"?><!DOCTYPE html><html xmlns=\"http://www.w3.org/1999/xhtml\">"
      "<body><p>Text &amp; more</p><img alt=\"\" src=\"{}\"/></body></html>",
      src);
}

// There is no properties attribute here, so tests that need cover-image write the item element out
// themselves.
std::string item(std::string_view id, std::string_view href, std::string_view type) {
  return fmt::format("<item id=\"{}\" href=\"{}\" media-type=\"{}\"/>", id, href, type);
}

// A known title lets tests show that the book itself was read even when they expect no cover.
constexpr std::string_view kTitled = "<dc:title>Harbour</dc:title><dc:creator>Ada</dc:creator>";

// book() puts a valid container around a package, for tests about the package and its cover.
// archive() writes just the members it is given, for tests that need a broken or missing
// container.
class EpubMetadataTest : public ::testing::Test {
 protected:
  // An EPUB whose container points at OEBPS/content.opf, with the package and the other members given.
  std::filesystem::path book(const std::string& package, std::vector<ZipMember> members = {},
                             std::string_view opf_path = "OEBPS/content.opf") {
    // The fixed members go in front because the EPUB format wants mimetype as the first entry.
    // opf_path is used both in the rootfile and as the member name, so container and archive agree
    // about where the package is.
    members.insert(members.begin(), {{"mimetype", "application/epub+zip", true},
                                     {"META-INF/container.xml", container_xml(rootfile(opf_path))},
                                     {std::string(opf_path), package}});
    return archive(std::move(members));
  }
  std::filesystem::path archive(const std::vector<ZipMember>& members) {
    const auto path = dir_.path() / fmt::format("book{}.epub", ++count_);
    write_zip(path, members);
    return path;
  }
  std::filesystem::path dir() const { return dir_.path(); }

 private:
  desktop::testing::TempDir dir_;
  int count_ = 0;
};

// The covers of both books must equal the input file byte for byte, so the reader hands out the
// stored image without re-encoding it.
TEST_F(EpubMetadataTest, PandocBooksGiveTitleAuthorAndTheSniffedCover) {
  const std::string cover = jpeg_file(600, 900);
  write_file_atomic(dir() / "cover.jpg", std::string_view(cover));
  const std::string script = std::string(QM_TEST_SOURCE_DIR) + "/support/make_pandoc_books.sh";
  // The script receives the folder to write to and the cover to embed. Its exit status is asserted
  // first, because a failed run would otherwise show up as confusing open errors in the loop.
  ASSERT_EQ(std::system(fmt::format("'{}' '{}' '{}'", script, dir().string(), (dir() / "cover.jpg").string()).c_str()), 0);
  for (const auto* name : {"book-epub2.epub", "book-epub3.epub"}) {
    const auto metadata = read_epub_metadata(dir() / name);
    ASSERT_TRUE(metadata) << name << ": " << metadata.error();
    EXPECT_EQ(metadata->title, "The Quiet Harbour") << name;
    EXPECT_EQ(metadata->author, "Ada Lovelace") << name;
    ASSERT_TRUE(metadata->cover) << name;
    EXPECT_EQ(metadata->cover->mime, "image/jpeg") << name;
    EXPECT_EQ(std::string(metadata->cover->bytes.begin(), metadata->cover->bytes.end()), cover) << name;
  }
}

TEST_F(EpubMetadataTest, TheContainerIsReadUpToItsLimitAndNoFurther) {
  const std::string head = container_xml(rootfile("content.opf"));
  // The 7 is the length of the comment's own marks, four characters to open and three to close, so
  // the result is exactly size bytes. The size must be at least head.size() + 7, or the unsigned
  // subtraction wraps round.
  auto padded = [&](std::size_t size) { return head + "<!--" + std::string(size - head.size() - 7, 'x') + "-->"; };
  const std::string package = package_xml(kTitled, "");
  {
    // 2,097,152 is 2 * 1024 * 1024. A container of exactly that size is parsed, and one byte more
    // is refused with an error that names the entry and the limit.
    const auto path = archive({{"META-INF/container.xml", padded(2'097'152)}, {"content.opf", package}});
    const auto metadata = read_epub_metadata(path);
    ASSERT_TRUE(metadata) << metadata.error();
    EXPECT_EQ(metadata->title, "Harbour");
  }
  const auto path = archive({{"META-INF/container.xml", padded(2'097'153)}, {"content.opf", package}});
  EXPECT_EQ(read_epub_metadata(path).error(),
            "EPUB entry META-INF/container.xml exceeds the 2097152-byte safety limit");
}

TEST_F(EpubMetadataTest, DeclaredSizesThatLieNeitherPassTheLimitNorInflateMore) {
  const std::string package = package_xml(kTitled, item("cover", "c.jpg", "image/jpeg"));
  // The ids and paths stay the same in all three blocks; only the package text and the one
  // falsified size differ, so each result can be traced to a single entry.
  auto members = [&](std::string opf) {
    return std::vector<ZipMember>{{"META-INF/container.xml", container_xml(rootfile("content.opf"))},
                                  {"content.opf", std::move(opf)},
                                  {"c.jpg", jpeg_file(300, 400)}};
  };
  {
    // A container declaring almost 4 GiB is refused on its declaration, before anything is inflated.
    const auto path = archive(members(package));
    // The real container is tiny, so this refusal can come only from the declared number.
    set_declared_size(path, "META-INF/container.xml", 0xFFFFFFF0);
    EXPECT_EQ(read_epub_metadata(path).error(),
              "EPUB entry META-INF/container.xml exceeds the 2097152-byte safety limit");
  }
  {
    // A package declaring 1,000 bytes that would inflate to 10 MB: the read stops one byte past the
    // declaration.
    const auto path = archive(members(package + "<!--" + std::string(10'000'000, 'x') + "-->"));
    // The small declaration is what the reader trusts at first, so the error has to arise while
    // the data is inflated. A package is essential, so the whole read fails.
    set_declared_size(path, "content.opf", 1'000);
    EXPECT_EQ(read_epub_metadata(path).error(), "Zip entry content.opf holds more data than its declared size");
  }
  {
    // A cover that understates its size only costs the cover.
    const auto path = archive(members(package));
    // The same lie that fails the read for the package is tolerated here, because a book without a
    // cover is still a usable result.
    set_declared_size(path, "c.jpg", 100);
    const auto metadata = read_epub_metadata(path);
    ASSERT_TRUE(metadata) << metadata.error();
    EXPECT_EQ(metadata->title, "Harbour");
    EXPECT_FALSE(metadata->cover);
  }
}

TEST_F(EpubMetadataTest, ATruncatedBookFailsWithTheZipReadersText) {
  const std::string whole = [&] {
    const auto path = book(package_xml(kTitled, item("cover", "c.jpg", "image/jpeg")), {{"OEBPS/c.jpg", jpeg_file(300, 400)}});
    // The archive is built by the normal path and read back whole, so the half kept below is the
    // start of a valid book and differs only in being cut.
    return read_file(path);
  }();
  const auto cut = dir() / "cut.epub";
  // A zip archive keeps its central directory at the end. Cutting off the second half removes it,
  // so the file is no longer recognised as a zip at all, although its first entries are intact.
  write_file_atomic(cut, std::string_view(whole).substr(0, whole.size() / 2));
  const auto metadata = read_epub_metadata(cut);
  ASSERT_FALSE(metadata);
  EXPECT_EQ(metadata.error(), "Not a zip archive");
}

// Without a readable container and package there is no result, so each case returns an error. The
// positions can be checked by hand: the opening container tag is 11 bytes, so the bad byte is at
// index 11; with the 11 bytes of rootfiles, the wrong end tag starts at column 23. The last case
// shows that a full-path is looked up literally: "./p.opf" does not find p.opf, whereas manifest
// hrefs are normalised.
TEST_F(EpubMetadataTest, ContainerAndPackageFailuresAreTheReadersFailures) {
  struct Case {
    std::string_view rule;
    std::vector<ZipMember> members;
    std::string error;
  } cases[] = {
      {"no rootfile", {{"META-INF/container.xml", container_xml("")}}, "EPUB container has no package document"},
      {"no container", {{"content.opf", package_xml(kTitled, "")}},
       "EPUB entry META-INF/container.xml is missing: No such file"},
      {"container not UTF-8", {{"META-INF/container.xml", "<container>\xFF</container>"}},
       "invalid utf-8 sequence from index 11"},
      {"container malformed", {{"META-INF/container.xml", "<container><rootfiles></container>"}},
       "XML error at line 1, column 23: end tag </container> does not match the start tag <rootfiles>"},
      {"package missing", {{"META-INF/container.xml", container_xml(rootfile("OEBPS/content.opf"))}},
       "EPUB entry OEBPS/content.opf is missing: No such file"},
      {"package names nbsp",
       {{"META-INF/container.xml", container_xml(rootfile("p.opf"))}, {"p.opf", package_xml("<dc:title>a&nbsp;b</dc:title>", "")}},
       "Unsupported XML entity &nbsp;"},
      {"package path used unchanged",
       {{"META-INF/container.xml", container_xml(rootfile("./p.opf"))}, {"p.opf", package_xml(kTitled, "")}},
       "EPUB entry ./p.opf is missing: No such file"},
  };
  for (auto& c : cases) EXPECT_EQ(read_epub_metadata(archive(c.members)).error(), c.error) << c.rule;

  const auto not_zip = dir() / "plain.epub";
  write_file_atomic(not_zip, std::string_view("just some text, not a zip archive"));
  EXPECT_EQ(read_epub_metadata(not_zip).error(), "Not a zip archive");
  // The open error names the path and the system's reason, and is distinct from the text for a
  // file that opens but is no zip.
  EXPECT_EQ(read_epub_metadata(dir() / "absent.epub").error(),
            "Failed to open EPUB " + (dir() / "absent.epub").string() + ": No such file or directory (os error 2)");
}

// The first rootfile has no full-path attribute. It is skipped and does not count as a failure, so
// b.opf is used.
TEST_F(EpubMetadataTest, TheFirstRootfileWithAFullPathCounts) {
  const auto path = archive({{"META-INF/container.xml", container_xml("<rootfile/>" + rootfile("b.opf"))},
                             {"b.opf", package_xml(kTitled, "")}});
  EXPECT_EQ(read_epub_metadata(path).value().title, "Harbour");
}

TEST_F(EpubMetadataTest, TitleAndAuthorAreBoundedAtACharacterBoundary) {
  std::string long_text;
  while (long_text.size() < 600'000) long_text += "\xE2\x82\xAC";  // three bytes a character
  // Both texts are 600,000 bytes, far over the limit. The reader shortens them and still succeeds,
  // and each is bounded on its own.
  const auto metadata = read_epub_metadata(
      book(package_xml("<dc:title>" + long_text + "</dc:title><dc:creator>" + long_text + "</dc:creator>", "")));
  ASSERT_TRUE(metadata) << metadata.error();
  // Dividing and multiplying by 3 rounds down to whole characters: 21,845 * 3 = 65,535. Cutting
  // inside a character would leave invalid UTF-8 at the end.
  const std::size_t whole = kMaxMetadataTextBytes / 3 * 3;  // 65,535: the last character that fits
  EXPECT_EQ(metadata->title, long_text.substr(0, whole));
  EXPECT_EQ(metadata->author, long_text.substr(0, whole));
}

// The href loses its query and fragment, backslashes become slashes, percent escapes are decoded,
// and the rest is joined to the folder of the base. Empty and "." parts vanish and ".." removes
// one folder. For example, "../img/./a.png?v=2" from OEBPS/text/ch1.xhtml climbs to OEBPS and
// gives OEBPS/img/a.png.
TEST(ResolveEpubHref, ResolvesAgainstTheDocumentsFolderAndNeverLeavesTheArchive) {
  // Incomplete escapes stay as written: "100%25%zz%4" becomes "100%%zz%4", where only %25 is
  // decoded. A decoded byte that is not valid UTF-8 becomes the replacement character. An empty
  // href or a bare fragment gives the folder itself.
  struct Case {
    std::string_view base, href;
    std::string want;  // an error text when it begins with "!"
  } cases[] = {
      {"OEBPS/content.opf", "images/cover%20art.jpg#x", "OEBPS/images/cover art.jpg"},
      {"OEBPS/content.opf", "../cover.jpg", "cover.jpg"},
      {"OEBPS/content.opf", "../../cover.jpg", "!EPUB manifest path escapes the archive root"},
      {"OEBPS/content.opf", "images\\c.jpg", "OEBPS/images/c.jpg"},
      {"OEBPS/content.opf", "\\c.jpg", "!Absolute EPUB manifest paths are not supported"},
      {"OEBPS/content.opf", "/c.jpg", "!Absolute EPUB manifest paths are not supported"},
      {"content.opf", "images/c.jpg", "images/c.jpg"},
      {"OEBPS/text/ch1.xhtml", "../img/./a.png?v=2", "OEBPS/img/a.png"},
      {"OEBPS/content.opf", "", "OEBPS"},
      {"OEBPS/content.opf", "#frag", "OEBPS"},
      {"OEBPS//a/content.opf", "x//y.png", "OEBPS/a/x/y.png"},
      {"OEBPS/content.opf", "100%25%zz%4", "OEBPS/100%%zz%4"},
      {"OEBPS/content.opf", "caf%C3%A9.png", "OEBPS/caf\xC3\xA9.png"},
      {"OEBPS/content.opf", "bad%FF.png", "OEBPS/bad\xEF\xBF\xBD.png"},
      // The base document's folder is normalised with the href: what the two climb together counts.
      {"a/../OEBPS/content.opf", "img.jpg", "OEBPS/img.jpg"},
      {"./OEBPS/content.opf", "img.jpg", "OEBPS/img.jpg"},
      {"OEBPS/./text/../content.opf", "../c.jpg", "c.jpg"},
      {"../x/content.opf", "a.png", "!EPUB manifest path escapes the archive root"},
      {"../x/content.opf", "../../etc/a.png", "!EPUB manifest path escapes the archive root"},
      {"x/../../content.opf", "a.png", "!EPUB manifest path escapes the archive root"},
      {"x/../content.opf", "../a.png", "!EPUB manifest path escapes the archive root"},
  };
  for (const auto& c : cases) {
    const auto got = resolve_epub_href(c.base, c.href);
    // The exclamation mark keeps errors and paths apart in one string, so a path can never pass
    // for an expected error.
    const std::string answer = got ? *got : "!" + got.error();
    EXPECT_EQ(answer, c.want) << c.base << " + " << c.href;
  }
}

// The first img or image with a usable reference wins. An empty src, or one with an undefined
// entity such as &nbsp;, is passed over, while the same entity in the text does no harm. Element
// names are case-sensitive, so IMG does not count. If an attribute is repeated, its first value is
// used.
TEST(FindPageImageRef, FindsTheFirstImageOfAPage) {
  struct Case {
    std::string_view page;
    std::optional<std::string> want;
  } cases[] = {
      {"<html><body><img src=\"a.jpg\"/><img src=\"b.jpg\"/></body></html>", "a.jpg"},
      {"<svg xmlns:xlink=\"x\"><image width=\"1\" xlink:href=\"cover.png\"/></svg>", "cover.png"},
      {"<html><img src=\"\"/><img src=\"second.png\"/></html>", "second.png"},
      {"<html><img alt=\"none\"/><IMG src=\"caps.png\"/></html>", std::nullopt},
      {"<html><img src=\"a b\" src=\"c\"/><img src=\"ok.png\"/></html>", "a b"},
      {"<html><img src=\"x&nbsp;\"/><img src=\"ok.png\"/></html>", "ok.png"},
      {"<html><br><p>text</p></html><img src=\"late.png\"/>", std::nullopt},
      {"<html><p>&nbsp;</p><img src=\"after-entity.png\"/></html>", "after-entity.png"},
  };
  for (const auto& c : cases) EXPECT_EQ(find_page_image_ref(c.page), c.want) << c.page;
}

// An item singled out as the cover must have a valid path, or the read fails. An item met only
// while searching for any usable image is skipped instead, so one bad entry does not cost the
// book.
TEST_F(EpubMetadataTest, EscapingHrefsFailAsThePrimaryCandidateAndAreSkippedInTheSearch) {
  const std::string big = jpeg_file(600, 800);
  {
    // No x.jpg is in the archive. A missing primary image is not an error; it only sends the
    // reader on to the search, where the escaping item is skipped and nothing is left.
    const auto path = book(package_xml(kTitled, item("c", "../../cover.jpg", "image/jpeg") +
                                                    "<item id=\"p\" href=\"x.jpg\" media-type=\"image/jpeg\" properties=\"cover-image\"/>"));
    // The property rule picks x.jpg; the escaping item is only met in the search.
    EXPECT_FALSE(read_epub_metadata(path).value().cover);
  }
  {
    // Here the escaping path belongs to the item marked as cover-image, so the error is returned
    // and even the title is lost.
    const auto path = book(package_xml(kTitled, "<item id=\"p\" href=\"../../cover.jpg\" media-type=\"image/jpeg\" "
                                                "properties=\"cover-image\"/>"));
    EXPECT_EQ(read_epub_metadata(path).error(), "EPUB manifest path escapes the archive root");
  }
  {
    // Neither id marks a cover, so both items are met only in the search: the first is skipped for
    // its path and the second becomes the cover.
    const auto path = book(package_xml(kTitled, item("a", "../../a.jpg", "image/jpeg") + item("b", "b.jpg", "image/jpeg")),
                           {{"OEBPS/b.jpg", big}});
    const auto metadata = read_epub_metadata(path);
    ASSERT_TRUE(metadata) << metadata.error();
    ASSERT_TRUE(metadata->cover);
    EXPECT_EQ(metadata->cover->bytes.size(), big.size());
  }
  {
    // One step up from OEBPS is the archive root, which is still inside. Only climbing above it is
    // refused.
    const auto path = book(package_xml(kTitled, item("a", "../cover.jpg", "image/jpeg")), {{"cover.jpg", big}});
    EXPECT_EQ(read_epub_metadata(path).value().cover->mime, "image/jpeg");
  }
}

// Twelve images of 8 by 8 pixels are too small to use, but each still costs one try. The search
// then ends although image 13 would pass, which bounds the work on a book with very many images.
TEST_F(EpubMetadataTest, TheSearchTriesOnlyTwelveImages) {
  std::string manifest;
  std::vector<ZipMember> members;
  for (int i = 1; i <= 20; ++i) {
    manifest += item(fmt::format("i{}", i), fmt::format("img/p{}.png", i), "image/png");
    // The thirteenth image would be a fine cover: the budget is spent before it.
    members.push_back({fmt::format("OEBPS/img/p{}.png", i), i == 13 ? png_file(600, 800) : png_file(8, 8)});
  }
  const auto metadata = read_epub_metadata(book(package_xml(kTitled, manifest), members));
  ASSERT_TRUE(metadata) << metadata.error();
  EXPECT_EQ(metadata->title, "Harbour");
  EXPECT_FALSE(metadata->cover);
}

// The first spine ref names no item and is passed over, so ch1 counts as the first page. Its image
// path is resolved against the page's own folder, OEBPS/text, not the package's, and leads to
// OEBPS/images/art.bin.
TEST_F(EpubMetadataTest, AnImageOnTheFirstSpinePageBecomesTheCover) {
  const std::string jpeg = jpeg_file(600, 800);
  // The picture is declared as octet-stream, so the search through manifest images does not offer
  // it. The cover can come only through the page, and its image/jpeg type from the bytes.
  const std::string manifest = item("nav", "nav.xhtml", "application/xhtml+xml") +
                               item("ch1", "text/ch1.xhtml", "application/xhtml+xml") +
                               item("pic", "images/art.bin", "application/octet-stream");
  const auto path = book(package_xml(kTitled, manifest, "<itemref idref=\"missing\"/><itemref idref=\"ch1\"/>"),
                         {{"OEBPS/text/ch1.xhtml", page_with_image("../images/art.bin")}, {"OEBPS/images/art.bin", jpeg}});
  const auto metadata = read_epub_metadata(path);
  ASSERT_TRUE(metadata) << metadata.error();
  ASSERT_TRUE(metadata->cover);
  EXPECT_EQ(metadata->cover->mime, "image/jpeg");
  EXPECT_EQ(metadata->cover->bytes.size(), jpeg.size());
}

// A spine ref names the first manifest item of its id; only a ref to a page spends the page budget, so
// refs that name nothing never stop the search, while a ninth page is never read.
TEST_F(EpubMetadataTest, TheSpineSearchReadsTheFirstItemOfEachIdAndAtMostEightPages) {
  // The two pictures have different dimensions so that the byte count of the cover tells which
  // page it came from.
  const std::string first = jpeg_file(600, 800), second = jpeg_file(640, 960);
  std::string pages, refs_to_pages, misses;
  for (int i = 1; i <= 9; ++i) {
    pages += item(fmt::format("p{}", i), fmt::format("p{}.xhtml", i), "application/xhtml+xml");
    refs_to_pages += fmt::format("<itemref idref=\"p{}\"/>", i);
  }
  // Fifty refs without an item are far more than the budget of eight. If they were counted, the
  // eighth page in the third case would never be reached.
  for (int i = 0; i < 50; ++i) misses += fmt::format("<itemref idref=\"none{}\"/>", i);
  // These images are not listed in the manifest, so only a page that refers to them can lead to
  // them.
  const std::vector<ZipMember> images = {{"OEBPS/first.bin", first}, {"OEBPS/second.bin", second}};
  // In the first case the id ch means style.css, which is no page, so ch.xhtml is never opened and
  // the next ref supplies the cover. In the last two cases the earlier pages are in the manifest
  // but not in the archive. They still use up the budget: seven absent pages leave room for p8,
  // eight leave none for p9.
  const struct {
    const char* rule;
    std::string manifest;
    std::string spine;
    std::vector<ZipMember> members;
    std::optional<std::size_t> cover_size;
  } cases[] = {
      {"a second item of an id is never the ref's",
       item("ch", "style.css", "text/css") + item("ch", "ch.xhtml", "application/xhtml+xml") +
           item("next", "next.xhtml", "application/xhtml+xml"),
       "<itemref idref=\"ch\"/><itemref idref=\"next\"/>",
       {{"OEBPS/ch.xhtml", page_with_image("first.bin")}, {"OEBPS/next.xhtml", page_with_image("second.bin")}},
       second.size()},
      {"the first item of an id is", item("ch", "ch.xhtml", "application/xhtml+xml") + item("ch", "style.css", "text/css"),
       "<itemref idref=\"ch\"/>", {{"OEBPS/ch.xhtml", page_with_image("first.bin")}}, first.size()},
      {"refs to nothing, then the eighth page", pages, misses + refs_to_pages,
       {{"OEBPS/p8.xhtml", page_with_image("first.bin")}}, first.size()},
      {"the ninth page", pages, refs_to_pages, {{"OEBPS/p9.xhtml", page_with_image("first.bin")}}, std::nullopt},
  };
  for (const auto& c : cases) {
    std::vector<ZipMember> members = c.members;
    members.insert(members.end(), images.begin(), images.end());
    const auto metadata = read_epub_metadata(book(package_xml(kTitled, c.manifest, c.spine), members));
    ASSERT_TRUE(metadata) << c.rule << ": " << metadata.error();
    // Both sides are optional sizes, so a missing cover and a cover of the wrong size are caught
    // by the same comparison.
    EXPECT_EQ(metadata->cover ? std::optional(metadata->cover->bytes.size()) : std::nullopt, c.cover_size) << c.rule;
  }
}

// Being named as the cover is enough for a small or unrecognised image to be accepted. An image
// found only by searching must also be large enough to look like a cover.
TEST_F(EpubMetadataTest, ThePrimaryCandidateIsTakenAsItIsWhileTheSearchIsChoosy) {
  const std::string small = png_file(50, 70);
  {
    // The id "cover" makes this item the primary candidate, so its 50 by 70 pixels are not held
    // against it.
    const auto path = book(package_xml(kTitled, item("cover", "c.png", "image/png")), {{"OEBPS/c.png", small}});
    const auto cover = read_epub_metadata(path).value().cover;
    ASSERT_TRUE(cover);
    EXPECT_EQ(cover->mime, "image/png");
  }
  {
    // The same bytes under the id "art" are reached only by the search, which rejects them for
    // their size.
    const auto path = book(package_xml(kTitled, item("art", "c.png", "image/png")), {{"OEBPS/c.png", small}});
    EXPECT_FALSE(read_epub_metadata(path).value().cover);
  }
  {
    // Bytes that are no known image keep the type the manifest declares.
    const auto path = book(package_xml(kTitled, item("cover", "c.dat", "image/x-odd")), {{"OEBPS/c.dat", "not an image"}});
    const auto cover = read_epub_metadata(path).value().cover;
    ASSERT_TRUE(cover);
    EXPECT_EQ(cover->mime, "image/x-odd");
  }
  {
    // A page candidate whose image is not recognised gives no primary cover; the search finds nothing usable.
    const auto path = book(package_xml(kTitled, item("cover", "cover.xhtml", "application/xhtml+xml")),
                           {{"OEBPS/cover.xhtml", page_with_image("odd.dat")}, {"OEBPS/odd.dat", "not an image"}});
    EXPECT_FALSE(read_epub_metadata(path).value().cover);
  }
  {
    // A page candidate whose image reference escapes fails the reader.
    const auto path = book(package_xml(kTitled, item("cover", "cover.xhtml", "application/xhtml+xml")),
                           {{"OEBPS/cover.xhtml", page_with_image("../../x.png")}});
    EXPECT_EQ(read_epub_metadata(path).error(), "EPUB manifest path escapes the archive root");
  }
}

// Too large a primary candidate is treated like a missing one: no error, and the search takes over
// and finds b.jpg.
TEST_F(EpubMetadataTest, AnOversizedCandidateIsNeverReadAndTheSearchSkipsItToo) {
  const std::string jpeg = jpeg_file(600, 800);
  // The zeros are no known image. Had they been read, they would have become a cover of 25,000,000
  // bytes with the declared type, so the size check below would notice it.
  const auto path = book(package_xml(kTitled, item("cover", "huge.jpg", "image/jpeg") + item("b", "b.jpg", "image/jpeg")),
                         {{"OEBPS/huge.jpg", std::string(25'000'000, '\0')}, {"OEBPS/b.jpg", jpeg}});
  const auto metadata = read_epub_metadata(path);
  ASSERT_TRUE(metadata) << metadata.error();
  ASSERT_TRUE(metadata->cover);
  EXPECT_EQ(metadata->cover->bytes.size(), jpeg.size());
}

TEST_F(EpubMetadataTest, APackageAtTheRootResolvesAgainstTheRoot) {
  const std::string jpeg = jpeg_file(300, 400);
  const auto path = book(package_xml(kTitled, item("cover", "images/c.jpg", "image/jpeg")), {{"images/c.jpg", jpeg}},
                         "content.opf");
  EXPECT_EQ(read_epub_metadata(path).value().cover->bytes.size(), jpeg.size());
}

}  // namespace
}  // namespace qm::metadata
