// The package document: title and first author, manifest and spine, the cover candidate rules in their
// order, and the failures (unsupported entities, malformed markup).
#include "metadata/epub_package.h"

#include <gtest/gtest.h>

namespace qm::metadata {
namespace {

// Wraps the given fragments in a complete package document. They go in verbatim, without escaping,
// so a test can place broken markup or entity references in any of the three spots; the spine and
// the guide come in through rest, behind the manifest. The result goes to read_epub_package,
// through parse when success is expected and directly when the error text is what counts.
std::string opf(std::string_view metadata, std::string_view manifest = "", std::string_view rest = "") {
  return fmt::format(
      "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
      "<package xmlns=\"http://www.idpf.org/2007/opf\" version=\"3.0\">"
      "<metadata xmlns:dc=\"http://purl.org/dc/elements/1.1/\">{}</metadata>"
      "<manifest>{}</manifest>{}</package>",
      metadata, manifest, rest);
}

// For documents that must be read without error. A failure is recorded with the reader's message
// and an empty package comes back, so the caller's own comparisons still run. The streamed error()
// is evaluated only when the expectation fails, so it is not asked of a successful result.
EpubPackage parse(const std::string& doc) {
  auto package = read_epub_package(doc);
  EXPECT_TRUE(package) << package.error();
  return package.value_or(EpubPackage{});
}

// Which element counts as first is settled before trimming. Three spaces are captured text, so
// that title takes the place and then trims to nothing, and Later is not used. An element with no
// text at all captures nothing and leaves the place open for the next one.
TEST(EpubPackage, TitleAndAuthorAreTheFirstCapturedTextsTrimmed) {
  // An expected absence is std::nullopt, not an empty string, so a title that trims to nothing
  // must come back as no title. In the references row 233 and xE9 are the same number, U+00E9,
  // which is C3 A9 in UTF-8; the t after the first of them is no hex digit and so ends the escape
  // in the literal.
  struct Case {
    std::string_view rule, metadata;
    std::optional<std::string> title, author;
  } cases[] = {
      {"trimmed", "<dc:title>  Dune  </dc:title><dc:creator>Frank Herbert</dc:creator>", "Dune", "Frank Herbert"},
      {"nested elements are captured", "<dc:title>A <i>B</i> C</dc:title>", "A B C", std::nullopt},
      {"first creator only", "<dc:creator>First</dc:creator><dc:creator>Second</dc:creator>", std::nullopt, "First"},
      {"any prefix or none", "<title>Plain</title><x:creator>Pre</x:creator>", "Plain", "Pre"},
      {"inner white space kept", "<dc:title>Two\n  lines</dc:title>", "Two\n  lines", std::nullopt},
      {"references resolved", "<dc:title>Tom &amp; Jerry &#233;t&#xE9;</dc:title>", "Tom & Jerry \xC3\xA9t\xC3\xA9",
       std::nullopt},
      {"CDATA is text", "<dc:title><![CDATA[<b>Bold</b>]]></dc:title>", "<b>Bold</b>", std::nullopt},
      {"a blank first title blocks later ones", "<dc:title>   </dc:title><dc:title>Later</dc:title>", std::nullopt,
       std::nullopt},
      {"an empty first title lets the next count", "<dc:title/><dc:title></dc:title><dc:title>Next</dc:title>", "Next",
       std::nullopt},
      {"an empty first creator lets the next count", "<dc:creator></dc:creator><dc:creator>Real</dc:creator>",
       std::nullopt, "Real"},
  };
  for (const auto& c : cases) {
    const auto p = parse(opf(c.metadata));
    EXPECT_EQ(p.title, c.title) << c.rule;
    EXPECT_EQ(p.author, c.author) << c.rule;
  }
}

// Items are kept as they stand: the second item with id "a" is neither merged nor dropped, and a
// missing id becomes an empty string. In the spine a missing idref and an empty one differ: the
// itemref without the attribute is left out, the one with an empty value is kept, so three
// itemrefs give two entries.
TEST(EpubPackage, ManifestItemsAndSpineInDocumentOrder) {
  const auto p = parse(opf("", "<item id=\"a\" href=\"a.xhtml\" media-type=\"application/xhtml+xml\"/>"
                               "<item href=\"x.bin\"/><item id=\"a\" href=\"dup.xhtml\" properties=\"nav\"/>",
                           "<spine><itemref idref=\"a\"/><itemref/><itemref idref=\"\"/></spine>"));
  // Fatal on a wrong count, because the lines below index the items without checking.
  ASSERT_EQ(p.manifest.size(), 3u);
  EXPECT_EQ(p.manifest[0].media_type, "application/xhtml+xml");
  EXPECT_EQ(p.manifest[1].id, "");
  // An item that declares no media type gets this default, which is neither an image nor a page
  // type.
  EXPECT_EQ(p.manifest[1].media_type, "application/octet-stream");
  EXPECT_EQ(p.manifest[2].href, "dup.xhtml");
  EXPECT_EQ(p.manifest[2].properties, "nav");
  EXPECT_EQ(p.spine, (std::vector<std::string>{"a", ""}));
}

// Row "meta cover by id" sets two rules against each other: the item cover-page stands first and
// mentions cover, yet img1 must win, so the cover meta is asked before the search for a mention.
// In the row where a meta without content clears the earlier one, a.png mentions cover nowhere, so
// nothing is left to choose.
TEST(EpubPackage, CoverCandidateRulesApplyInTheirOrder) {
  using I = ImageCoverCandidate;
  using P = PageCoverCandidate;
  // The wanted value fixes the kind of candidate as well as its path. An XHTML item picked by its
  // cover-image property must come back as an image candidate, while the same media type reached
  // through a cover meta gives a page candidate.
  struct Case {
    std::string_view rule, metadata, manifest, rest;
    CoverCandidate want;
  } cases[] = {
      {"cover-image property, whatever the type", "",
       "<item id=\"c\" href=\"images/c.jpg\" media-type=\"image/jpeg\"/>"
       "<item id=\"x\" href=\"nav.xhtml\" media-type=\"application/xhtml+xml\" properties=\"nav cover-image\"/>",
       "", I{"nav.xhtml", "application/xhtml+xml"}},
      {"the property word is exact", "", "<item id=\"n\" href=\"n.png\" media-type=\"image/png\" properties=\"Cover-Image\"/>",
       "", NoCoverCandidate{}},
      {"meta cover by id", "<meta name=\"cover\" content=\"img1\"/>",
       "<item id=\"cover-page\" href=\"cover.png\" media-type=\"image/png\"/>"
       "<item id=\"img1\" href=\"i/1.png\" media-type=\"image/png\"/>",
       "", I{"i/1.png", "image/png"}},
      {"meta cover by href when no id equals", "<meta name=\"cover\" content=\"i/2.gif\"/>",
       "<item id=\"z\" href=\"i/2.gif\" media-type=\"image/gif\"/>", "", I{"i/2.gif", "image/gif"}},
      {"the last cover meta decides", "<meta name=\"cover\" content=\"a\"/><meta name=\"cover\" content=\"b\"/>",
       "<item id=\"a\" href=\"a.png\" media-type=\"image/png\"/><item id=\"b\" href=\"b.png\" media-type=\"image/png\"/>",
       "", I{"b.png", "image/png"}},
      {"a cover meta without content clears", "<meta name=\"cover\" content=\"a\"/><meta name=\"cover\"/>",
       "<item id=\"a\" href=\"a.png\" media-type=\"image/png\"/>", "", NoCoverCandidate{}},
      {"a meta named Cover is not a cover meta", "<meta name=\"Cover\" content=\"a\"/>",
       "<item id=\"a\" href=\"a.png\" media-type=\"image/png\"/>", "", NoCoverCandidate{}},
      {"an image item mentioning COVER", "", "<item id=\"i\" href=\"Images/COVER.jpeg\" media-type=\"image/jpeg\"/>", "",
       I{"Images/COVER.jpeg", "image/jpeg"}},
      {"a capitalised media type is no image", "", "<item id=\"cover\" href=\"c.jpg\" media-type=\"IMAGE/JPEG\"/>", "",
       NoCoverCandidate{}},
      {"meta cover page", "<meta name=\"cover\" content=\"t\"/>",
       "<item id=\"t\" href=\"title.xhtml\" media-type=\"application/xhtml+xml\"/>", "", P{"title.xhtml"}},
      {"guide reference typed Cover Page", "", "",
       "<guide><reference type=\"toc\" href=\"toc.html\"/><reference type=\"Cover Page\" href=\"front.html\"/>"
       "<reference type=\"cover\" href=\"later.html\"/></guide>",
       P{"front.html"}},
      {"a guide reference with an empty href is skipped", "", "",
       "<guide><reference type=\"cover\" href=\"\"/><reference type=\"cover\" href=\"next.html\"/></guide>",
       P{"next.html"}},
      {"a page item mentioning cover", "", "<item id=\"p\" href=\"cover.html\" media-type=\"text/html\"/>", "",
       P{"cover.html"}},
      {"nothing", "", "<item id=\"p\" href=\"ch1.html\" media-type=\"text/html\"/>", "", NoCoverCandidate{}},
  };
  for (const auto& c : cases) EXPECT_EQ(parse(opf(c.metadata, c.manifest, c.rest)).cover, c.want) << c.rule;
}

TEST(EpubPackage, NoManifestAndNoGuideStillGiveTitleAndAuthor) {
  // The title and creator sit directly under the root, with no metadata element around them and no
  // declaration for the dc prefix, so the reader must depend on neither.
  const auto p = parse("<package><dc:title>Bare</dc:title><dc:creator>Someone</dc:creator></package>");
  EXPECT_EQ(p.title, "Bare");
  EXPECT_EQ(p.author, "Someone");
  EXPECT_EQ(p.cover, CoverCandidate(NoCoverCandidate{}));
  EXPECT_TRUE(p.manifest.empty());
}

// An unsupported entity fails the document even in a description that nobody captures, and a bad
// item attribute fails it too, so no partly filled package is returned. D800 is a surrogate, which
// XML does not allow as a character.
TEST(EpubPackage, FailuresEndTheParseWithOneText) {
  // Each row has to be a document that fails, since error() is read without testing for success
  // first. The column in the mismatch row is counted from one: 9 characters of package tag, 10 of
  // title tag and the x make 20, so the end tag starts at 21.
  struct Case {
    std::string_view rule;
    std::string doc;
    std::string error;
  } cases[] = {
      {"nbsp in a captured title", opf("<dc:title>A&nbsp;B</dc:title>"), "Unsupported XML entity &nbsp;"},
      {"nbsp outside any capture", opf("<dc:description>x&nbsp;</dc:description>"), "Unsupported XML entity &nbsp;"},
      {"a bad character reference", opf("<dc:title>&#xD800;</dc:title>"), "invalid character reference &#xD800;"},
      {"a mismatched end tag", "<package><dc:title>x</dc:creator></package>",
       "XML error at line 1, column 21: end tag </dc:creator> does not match the start tag <dc:title>"},
      {"a repeated attribute in an item", opf("", "<item id=\"a\" id=\"b\"/>"),
       "malformed attribute list: attribute \"id\" is repeated"},
      {"an unknown entity in an attribute value", opf("", "<item href=\"a&nbsp;b\"/>"),
       "malformed attribute value: unknown entity &nbsp;"},
  };
  for (const auto& c : cases) EXPECT_EQ(read_epub_package(c.doc).error(), c.error) << c.rule;
}

TEST(EpubPackage, DeclaredEntitiesAreNeverExpandedAndDepthCostsNoStack) {
  // Each entity would expand ten times the one before it; the internal subset is skipped, never read.
  std::string subset = "<!ENTITY e0 \"laugh\">";
  // Entity e1 holds ten references to e0, e2 ten to e1, and so on. Fully expanded, e9 would be
  // 10^9 copies of a five-letter word, about 5 GB, from a subset of well under 1 KB.
  for (int i = 1; i <= 9; ++i) {
    subset += fmt::format("<!ENTITY e{} \"", i);
    for (int k = 0; k < 10; ++k) subset += fmt::format("&e{};", i - 1);
    subset += "\">";
  }
  const std::string doctype = "<!DOCTYPE package [" + subset + "]>";
  // A declared entity gets the same answer as an undeclared one, so the declaration makes no
  // difference to the reader.
  EXPECT_EQ(read_epub_package(doctype + opf("<dc:title>&e9;</dc:title>")).error(), "Unsupported XML entity &e9;");
  // The declarations alone do no harm to the document: with no reference to them, the title is
  // read as usual.
  EXPECT_EQ(parse(doctype + opf("<dc:title>Calm</dc:title>")).title, "Calm");

  // Nesting a hundred thousand levels deep is walked without recursion.
  const std::size_t depth = 100'000;
  // The end tags balance the start tags, so the reader has to keep track of all the open levels at
  // once and still find the title at the innermost one.
  std::string deep;
  for (std::size_t i = 0; i < depth; ++i) deep += "<d>";
  deep += "<dc:title>Deep</dc:title>";
  for (std::size_t i = 0; i < depth; ++i) deep += "</d>";
  EXPECT_EQ(parse(opf(deep)).title, "Deep");
}

// No expected values are written out: epub_attribute is the yardstick, so a change to its rules
// must be made in EpubAttributes as well for this to pass. value(i) answers for names[i], which
// makes the order of names part of the contract.
TEST(EpubAttributes, OneWalkAnswersWhatEachLookupWould) {
  // Every tag with every name, against epub_attribute on its own: the first error met before a name,
  // a value that does not unescape, and names after an error all come out the same.
  const std::string_view names[] = {"id", "href", "media-type", "properties"};
  const std::string_view tags[] = {
      "<item id=\"a\" href=\"b\" media-type=\"c\" properties=\"d\"/>",
      "<item properties=\"p\" x:href=\"h\" id=\"i\"/>",
      "<item href=\"h\" id=\"one\" id=\"two\" media-type=\"m\"/>",
      "<item id=\"one\" flag media-type=\"m\"/>",
      "<item href=\"&bad;\" id=\"&worse;\"/>",
      "<item id=\"&amp;\" href=\"a&nbsp;b\" media-type=\"late\"/>",
      "<item href=\"h\" href=\"again\"/>",
      "<item/>",
      "<item id=\"x\" bad=unquoted/>",
  };
  for (const std::string_view doc : tags) {
    // Each text starts with its tag, so the first event the reader gives is the one under test.
    xml::PullReader reader(doc);
    const xml::Event tag = reader.next().value();
    const EpubAttributes attributes(tag, names);
    for (std::size_t i = 0; i < std::size(names); ++i)
      EXPECT_EQ(attributes.value(i), epub_attribute(tag, names[i])) << doc << " " << names[i];
  }
}

TEST(EpubPackage, TagsWithManyAttributesAreReadInOneWalk) {
  // A hundred thousand attributes before the ones that count, on a manifest item, a meta and a guide
  // reference: read as any other tag (a walk per field, each checking every earlier name, took minutes).
  std::string filler;
  // Each name gets its own number and a leading space, so the filler fits straight behind a tag
  // name and repeats no attribute.
  for (int i = 0; i < 100'000; ++i) filler += fmt::format(" f{}=\"\"", i);
  // The meta names the manifest item by id while the guide offers c.xhtml as well; the image found
  // through the meta has to win, as it does with short tags.
  const auto p = parse(opf(fmt::format("<meta{} name=\"cover\" content=\"pic\"/>", filler),
                           fmt::format("<item{} id=\"pic\" href=\"p.png\" media-type=\"image/png\"/>", filler),
                           fmt::format("<guide><reference{} type=\"cover\" href=\"c.xhtml\"/></guide>", filler)));
  ASSERT_EQ(p.manifest.size(), 1u);
  EXPECT_EQ(p.manifest[0].href, "p.png");
  EXPECT_EQ(p.cover, (CoverCandidate{ImageCoverCandidate{"p.png", "image/png"}}));
  // The repeated name is the last filler name and stands behind id, so the check for repeats must
  // cover the whole tag, including names that no field asks for.
  const auto repeated = read_epub_package(opf("", fmt::format("<item{} id=\"a\" f99999=\"\"/>", filler)));
  ASSERT_FALSE(repeated.has_value());
  EXPECT_EQ(repeated.error(), "malformed attribute list: attribute \"f99999\" is repeated");
}

// Letter case does not matter, and either field is enough by itself: the first item matches
// through its id alone, the second through its href alone. The part "cov" is too short to match.
TEST(EpubPackage, MentionsCoverLooksAtIdThenHref) {
  EXPECT_TRUE(mentions_cover({"MyCover", "a.png", "image/png", ""}));
  EXPECT_TRUE(mentions_cover({"x", "img/Cover.png", "image/png", ""}));
  EXPECT_FALSE(mentions_cover({"x", "img/cov.png", "image/png", ""}));
}

}  // namespace
}  // namespace qm::metadata
