// The FictionBook reader on real files: pandoc's FB2 plain, zipped and re-encoded to windows-1251, the size
// limit, and documents written to show each rule of the event walk (authors, the cover reference, the
// substitute image, the stop point).
#include "metadata/fictionbook_metadata.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>

#include "core/base64.h"
#include "core/files.h"
#include "metadata/metadata_text.h"
#include "support/temp_dir.h"
#include "support/image_files.h"
#include "support/zip_writer.h"
#include "support/test_support.h"

namespace qm::metadata {
namespace {

using testing_support::jpeg_file;
using testing_support::png_file;

std::string fb2(std::string_view title_info, std::string_view rest = "") {
  return fmt::format(
      "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
      "<FictionBook xmlns=\"http://www.gribuser.ru/xml/fictionbook/2.0\" xmlns:l=\"http://www.w3.org/1999/xlink\">"
      "<description><title-info>{}</title-info><document-info><author><nickname>Not Me</nickname></author>"
      "</document-info></description><body><p>text</p></body>{}</FictionBook>",
      title_info, rest);
}

// Makes a binary element from raw image bytes. The declared type is written as given and need not
// agree with the bytes, which the cover tests make use of.
std::string binary(std::string_view id, std::string_view type, const std::string& bytes) {
  std::string base64 = base64_encode(as_bytes(bytes));
  // Line breaks inside the Base64 text, as real files have them.
  for (std::size_t at = 76; at < base64.size(); at += 77) base64.insert(at, "\n");
  return fmt::format("<binary id=\"{}\" content-type=\"{}\">{}</binary>", id, type, base64);
}

using testing_support::bytes_text;

// GoogleTest builds a new fixture object for each test, so every test has its own TempDir member
// and may reuse file names that others use.
class FictionBookTest : public ::testing::Test {
 protected:
  // Returns the path so that a call can be passed straight to the reader. Within one test a second
  // call with the same name replaces the earlier file.
  std::filesystem::path file(std::string_view content, std::string_view name = "book.fb2") {
    const auto path = dir_.path() / name;
    write_file_atomic(path, content);
    return path;
  }
  const std::filesystem::path& dir() const { return dir_.path(); }
  // ASSERT needs a function returning void, and it ends only this function: after a failed command
  // the test is marked failed but carries on with its next line.
  static void run(const std::string& command) { ASSERT_EQ(std::system(command.c_str()), 0) << command; }

 private:
  desktop::testing::TempDir dir_;
};

// Needs pandoc, zip, iconv and sed on the machine, since the books are made while the test runs.
// The cover is compared byte for byte, so the reader must hand back the embedded file and not a
// re-encoded picture.
TEST_F(FictionBookTest, PandocBooksPlainZippedAndInWindows1251) {
  const std::string cover = jpeg_file(600, 900);
  file(cover, "cover.jpg");
  const std::string script = std::string(QM_TEST_SOURCE_DIR) + "/support/make_pandoc_books.sh";
  run(fmt::format("'{}' '{}' '{}'", script, dir().string(), (dir() / "cover.jpg").string()));
  // Changing into the directory first stores the entry as plain book.fb2, without the path of the
  // temporary directory.
  run(fmt::format("cd '{}' && zip -q book.fb2.zip book.fb2", dir().string()));
  for (const auto* name : {"book.fb2", "book.fb2.zip"}) {
    const auto metadata = read_fictionbook_metadata(dir() / name);
    ASSERT_TRUE(metadata) << name << ": " << metadata.error();
    EXPECT_EQ(metadata->title, "The Quiet Harbour") << name;
    EXPECT_EQ(metadata->author, "Ada Lovelace") << name;
    ASSERT_TRUE(metadata->cover) << name;
    EXPECT_EQ(metadata->cover->mime, "image/jpeg") << name;
    EXPECT_EQ(bytes_text(metadata->cover->bytes), cover) << name;
  }

  // The Cyrillic book re-encoded, with a declaration naming the code page, and once more with spaces
  // around "=", which the encoding test does not see, so the bytes are read as UTF-8.
  run(fmt::format("cd '{}' && iconv -f UTF-8 -t WINDOWS-1251 book-cyrillic.fb2 "
                  "| sed 's/encoding=\"UTF-8\"/encoding=\"windows-1251\"/' > cp1251.fb2 && "
                  "sed 's/encoding=\"windows-1251\"/encoding = \"windows-1251\"/' cp1251.fb2 > spaced.fb2",
                  dir().string()));
  const auto original = read_fictionbook_metadata(dir() / "book-cyrillic.fb2").value();
  EXPECT_EQ(original.title, "\xD0\xA2\xD0\xB8\xD1\x85\xD0\xB0\xD1\x8F \xD0\xB3\xD0\xB0\xD0\xB2\xD0\xB0\xD0\xBD\xD1\x8C");
  const auto cp1251 = read_fictionbook_metadata(dir() / "cp1251.fb2").value();
  // The same book in two encodings has to give identical UTF-8 text, so the original's answer
  // serves as the expected one.
  EXPECT_EQ(cp1251.title, original.title);
  EXPECT_EQ(cp1251.author, original.author);
  const auto spaced = read_fictionbook_metadata(dir() / "spaced.fb2").value();
  // A wrong guess at the encoding does not fail the read: a title still comes back, and the check
  // below finds in it U+FFFD, in UTF-8 EF BF BD, standing in for bytes that are not valid UTF-8.
  ASSERT_TRUE(spaced.title);
  EXPECT_NE(spaced.title->find("\xEF\xBF\xBD"), std::string::npos);
}

TEST_F(FictionBookTest, ZippedBooksUseTheFirstFb2Entry) {
  const std::string book = fb2("<book-title>Zipped</book-title>");
  const auto with_book = dir() / "a.zip";
  testing_support::write_zip(with_book, {{"a.txt", "notes"}, {"", "nameless"}, {"Book.FB2", book}, {"b.fb2", fb2("<book-title>Second</book-title>")}});
  EXPECT_EQ(read_fictionbook_metadata(with_book).value().title, "Zipped");
  const auto without = dir() / "b.zip";
  testing_support::write_zip(without, {{"a.txt", "notes"}});
  EXPECT_EQ(read_fictionbook_metadata(without).error(), "Zipped FictionBook holds no .fb2 entry");
  const auto oversized = dir() / "c.zip";
  testing_support::write_zip(oversized, {{"big.fb2", book}});
  // The entry really holds a short book; only its declared size is raised, to one byte above 96
  // MiB (100,663,296). The refusal therefore rests on the size the archive states.
  testing_support::set_declared_size(oversized, "big.fb2", 100'663'297);
  EXPECT_EQ(read_fictionbook_metadata(oversized).error(), "FictionBook exceeds the size limit for metadata extraction");
  // Zip magic with nothing behind it is a damaged archive, not a plain document.
  EXPECT_EQ(read_fictionbook_metadata(file(std::string_view("PK\x03\x04garbage", 11), "d.fb2")).error(),
            "Not a zip archive");
}

TEST_F(FictionBookTest, APlainFileIsReadUpToTheSizeLimit) {
  const std::string head = fb2("<book-title>Large</book-title>");
  std::string exact = head + "<!--";
  // Pads to the exact limit with an XML comment behind the root element, where it is allowed and
  // changes nothing in the metadata. The 3 leaves room for the closing mark added next, so head,
  // opening mark, filler and closing mark come to 100,663,296 bytes.
  exact.append(100'663'296 - exact.size() - 3, 'x');
  exact += "-->";
  ASSERT_EQ(exact.size(), 100'663'296u);
  EXPECT_EQ(read_fictionbook_metadata(file(exact)).value().title, "Large");
  // clear() alone would keep the 96 MiB buffer allocated; shrink_to_fit asks for it to be given
  // back before the next case.
  exact.clear();
  exact.shrink_to_fit();
  const auto over = dir() / "over.fb2";
  const int fd = ::open(over.c_str(), O_CREAT | O_WRONLY | O_TRUNC, 0600);
  ASSERT_GE(fd, 0);
  // Gives the file a length one byte past the limit without writing that much data. Its content is
  // only zero bytes, so the expected message also shows that size is judged before any parsing.
  ASSERT_EQ(::ftruncate(fd, 100'663'297), 0);
  ::close(fd);
  EXPECT_EQ(read_fictionbook_metadata(over).error(), "FictionBook exceeds the size limit for metadata extraction");
  EXPECT_EQ(read_fictionbook_metadata(dir() / "absent.fb2").error(),
            "Failed to open " + (dir() / "absent.fb2").string() + ": No such file or directory (os error 2)");
}

// Text arrives in pieces around each reference, and the pieces are joined as they are: O, the
// apostrophe and Brien make one word, while the spaces around an ampersand come from the text
// itself. Separate name elements, and separate authors, are joined with one space. White space is
// collapsed only in the finished text.
TEST_F(FictionBookTest, TitleAndAuthorsFollowTheCaptureRules) {
  // Unlike the package document reader, this one drops an unknown entity and goes on, so A and B
  // end up adjacent. In the emphasis row the inner end tag closes the capture, which leaves
  // "Before mid".
  struct Case {
    std::string_view rule;
    std::string title_info;
    std::optional<std::string> title, author;
  } cases[] = {
      {"two authors in one text",
       "<author><first-name>John</first-name><last-name>Smith</last-name></author>"
       "<author><first-name>Jane</first-name><last-name>Doe</last-name></author>",
       std::nullopt, "John Smith Jane Doe"},
      {"a middle name where it stands",
       "<author><last-name>Tolkien</last-name><first-name>John</first-name><middle-name>Ronald</middle-name></author>",
       std::nullopt, "Tolkien John Ronald"},
      {"a reference inside a word keeps the word whole",
       "<author><first-name>Flann</first-name><last-name>O&apos;Brien</last-name></author>", std::nullopt,
       "Flann O'Brien"},
      {"a reference between words keeps one space each side",
       "<author><nickname>Smith &amp; Sons</nickname></author>", std::nullopt, "Smith & Sons"},
      {"name white space collapsed", "<author><first-name>  Mary \n Ann </first-name></author>", std::nullopt,
       "Mary Ann"},
      {"an apostrophe reference in the title", "<book-title>Rock&apos;n&apos;roll  days</book-title>",
       "Rock'n'roll days", std::nullopt},
      {"text after a nested end tag is lost", "<book-title>Before <emphasis>mid</emphasis> after</book-title>",
       "Before mid", std::nullopt},
      {"unknown entities are dropped", "<book-title>A&nbsp;B</book-title>", "AB", std::nullopt},
      {"a numeric reference", "<book-title>Caf&#233;</book-title>", "Caf\xC3\xA9", std::nullopt},
      {"translators and CDATA are not read",
       "<translator><first-name>T</first-name></translator><book-title><![CDATA[x]]>Real</book-title>", "Real",
       std::nullopt},
  };
  for (const auto& c : cases) {
    const auto metadata = fictionbook_metadata_from_bytes(fb2(c.title_info));
    ASSERT_TRUE(metadata) << c.rule << ": " << metadata.error();
    EXPECT_EQ(metadata->title, c.title) << c.rule;
    EXPECT_EQ(metadata->author, c.author) << c.rule;
  }
}

// The 600 by 900 image comes first and could serve as a substitute, but the binary named by the
// coverpage wins at 10 by 10.
TEST_F(FictionBookTest, TheReferencedBinaryIsTheCoverWhateverItsSizeOrDeclaredType) {
  const std::string tiny = png_file(10, 10);
  const auto metadata = fictionbook_metadata_from_bytes(
      fb2("<book-title>T</book-title><coverpage><image l:href=\"#cover.jpg\"/></coverpage>",
          binary("other", "image/png", png_file(600, 900)) + binary("cover.jpg", "image/jpeg", tiny)));
  ASSERT_TRUE(metadata) << metadata.error();
  ASSERT_TRUE(metadata->cover);
  // The element declares image/jpeg while the bytes are PNG; the reported type follows the bytes.
  EXPECT_EQ(metadata->cover->mime, "image/png");
  EXPECT_EQ(bytes_text(metadata->cover->bytes), tiny);
}

// The 80 by 80 PNG is passed over and the JPEG behind it is taken. The mismatched end tag after
// that would fail the document if it were reached, so a successful result shows that reading
// stopped at the JPEG.
TEST_F(FictionBookTest, WithoutACoverpageTheFirstUsableImageServesAndReadingStops) {
  const std::string big = jpeg_file(600, 900);
  const auto metadata = fictionbook_metadata_from_bytes(
      fb2("<book-title>T</book-title>", binary("a", "image/png", png_file(80, 80)) +
                                            binary("b", "image/jpeg", big) + "<binary id=\"c\"></broken>"));
  ASSERT_TRUE(metadata) << metadata.error();
  ASSERT_TRUE(metadata->cover);
  EXPECT_EQ(bytes_text(metadata->cover->bytes), big);
}

// The asterisk is not in the Base64 alphabet, so the referenced cover cannot be decoded. The
// substitute stands behind it, so the reader has to go on past the damaged binary instead of
// failing or giving up the cover.
TEST_F(FictionBookTest, ADamagedCoverBinaryLeavesTheSubstitute) {
  const std::string big = jpeg_file(600, 900);
  const auto metadata = fictionbook_metadata_from_bytes(
      fb2("<coverpage><image l:href=\"#c\"/></coverpage>",
          "<binary id=\"c\" content-type=\"image/jpeg\">not*base64</binary>" + binary("s", "image/jpeg", big)));
  ASSERT_TRUE(metadata) << metadata.error();
  ASSERT_TRUE(metadata->cover);
  EXPECT_EQ(bytes_text(metadata->cover->bytes), big);
}

TEST_F(FictionBookTest, EmptyDocumentsGiveNothingAndMalformedOnesBeforeTheStopFail) {
  for (std::string_view doc : {std::string_view(""), std::string_view("<?xml version=\"1.0\"?>")}) {
    const auto metadata = fictionbook_metadata_from_bytes(std::string(doc));
    ASSERT_TRUE(metadata) << doc;
    EXPECT_FALSE(metadata->title || metadata->author || metadata->cover) << doc;
  }
  EXPECT_EQ(fictionbook_metadata_from_bytes(fb2("<book-title>Read</book-title>", "<binary></bin>")).error(),
            "XML error at line 2, column 292: end tag </bin> does not match the start tag <binary>");
  EXPECT_EQ(fictionbook_metadata_from_bytes(fb2("<book-title>&#xD800;</book-title>")).error(),
            "invalid character reference &#xD800;");
}

TEST_F(FictionBookTest, ATruncatedFileFailsOnlyWhenItsMarkupIsCut) {
  const std::string whole =
      fb2("<author><first-name>Ada</first-name></author><book-title>Cut Short</book-title>");
  const std::size_t body = whole.find("<body><p>te");
  ASSERT_NE(body, std::string::npos);
  // Cut inside the body's text: the elements still open at the end are the end of the document.
  const auto in_text = read_fictionbook_metadata(file(whole.substr(0, body + 11), "text.fb2"));
  ASSERT_TRUE(in_text) << in_text.error();
  EXPECT_EQ(in_text->title, "Cut Short");
  EXPECT_EQ(in_text->author, "Ada");
  // Cut inside a tag: the markup is damaged before reading could stop.
  EXPECT_EQ(read_fictionbook_metadata(file(whole.substr(0, body + 4), "tag.fb2")).error(),
            fmt::format("XML error at line 2, column {}: start tag is not closed", body - whole.find('\n')));
}

TEST_F(FictionBookTest, TitleAndAuthorAreBoundedAtACharacterBoundary) {
  // A title of 3 MB of two-byte characters and a hundred thousand authors: each comes back cut to the
  // bound, whole characters only, the start unchanged.
  std::string title;
  for (int i = 0; i < 1'500'000; ++i) title += "\xC3\xA9";
  std::string authors;
  // The names and the spaces between them come to 888,889 bytes, all ASCII, so a cut can fall at
  // any byte.
  for (int i = 0; i < 100'000; ++i) authors += fmt::format("<author><first-name>Ada{}</first-name></author>", i);
  const auto metadata = read_fictionbook_metadata(file(fb2("<book-title>" + title + "</book-title>" + authors)));
  ASSERT_TRUE(metadata) << metadata.error();
  ASSERT_TRUE(metadata->title && metadata->author);
  // Equality holds because the bound is an even number of bytes and each character takes two; with
  // an odd bound the title would end one byte short.
  EXPECT_EQ(metadata->title->size(), kMaxMetadataTextBytes);
  EXPECT_EQ(*metadata->title, title.substr(0, kMaxMetadataTextBytes));
  EXPECT_LE(metadata->author->size(), kMaxMetadataTextBytes);
  // The author text may end a little below the bound, since a cut right after a name leaves a
  // separating space that must go, as the last check demands.
  EXPECT_GT(metadata->author->size(), kMaxMetadataTextBytes - 16);
  EXPECT_TRUE(metadata->author->starts_with("Ada0 Ada1 Ada2 "));
  EXPECT_FALSE(metadata->author->ends_with(" "));
}

TEST_F(FictionBookTest, ABinaryTagWithManyAttributesIsReadInOneWalk) {
  // A hundred thousand attributes before the binary's id and type: read as any other tag.
  std::string filler;
  for (int i = 0; i < 100'000; ++i) filler += fmt::format(" f{}=\"\"", i);
  std::string with_id = binary("c.png", "image/png", png_file(600, 900));
  // Puts the filler directly behind the element name, so id and content-type come after all of it
  // and are found only by walking past every filler attribute.
  with_id.insert(std::string_view("<binary").size(), filler);
  const auto metadata =
      read_fictionbook_metadata(file(fb2("<coverpage><image l:href=\"#c.png\"/></coverpage>", with_id)));
  ASSERT_TRUE(metadata) << metadata.error();
  ASSERT_TRUE(metadata->cover.has_value());
  EXPECT_EQ(metadata->cover->mime, "image/png");
}

// An attribute without a value does not stop the search, the prefix is ignored, and the first
// match wins over the later plain href. The value comes back raw, with its reference unresolved.
// When ids are compared, more than one leading # is dropped from the reference, and letter case
// counts.
TEST(FictionBookAttributes, LocalNamesRawValuesAndIdMatching) {
  xml::PullReader reader("<image bad l:href=\"#a&amp;b\" href=\"second\"/>");
  const auto tag = reader.next().value();
  EXPECT_EQ(fictionbook_attribute(tag, "href"), "#a&amp;b");
  EXPECT_EQ(fictionbook_attribute(tag, "type"), std::nullopt);
  EXPECT_TRUE(binary_id_matches("##cover.jpg", "cover.jpg"));
  EXPECT_TRUE(binary_id_matches("", ""));
  EXPECT_FALSE(binary_id_matches("cover.JPG", "cover.jpg"));
}

}  // namespace
}  // namespace qm::metadata
