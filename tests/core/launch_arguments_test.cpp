// The start-up path rule: flags and empty arguments, relative names joined to the working directory,
// file URLs, supported names in any letter case, directories and missing files, and paths that are not
// valid UTF-8.
#include "core/launch_arguments.h"

#include <gtest/gtest.h>

#include "core/file_url.h"
#include "core/files.h"
#include "core/log.h"
#include "support/temp_dir.h"

namespace qm {
namespace {

namespace fs = std::filesystem;

// Checks how start-up arguments become book paths: which are kept, which names count as books, how
// file URLs turn into paths, and what happens to a name that is not UTF-8. The tests that need
// real files make them in a temporary directory, which also serves as the working directory for
// relative names.
TEST(StartupPaths, KeepsExistingBookFilesInArgumentOrder) {
  testing_support::TempDir dir;
  write_file_atomic(dir.path() / "book.EPUB", std::string_view("x"));
  write_file_atomic(dir.path() / "a.pdf", std::string_view("x"));
  write_file_atomic(dir.path() / "notes.FB2.ZIP", std::string_view("x"));
  write_file_atomic(dir.path() / "notes.zip", std::string_view("x"));
  // The name would pass as a book, so only its being a directory can rule it out.
  fs::create_directories(dir.path() / "folder.epub");

  const std::string file_url = "FILE://" + (dir.path() / "a.pdf").string();
  const std::vector<std::string> args = {"--headless", "", "book.EPUB", "folder.epub", file_url,
                                         "notes.FB2.ZIP", "notes.zip", "missing.epub", "file://host/x.epub"};
  // The results follow the arguments, not the order in which the files were made, and keep the
  // letter case of each name.
  EXPECT_EQ(book_paths_from_launch_arguments(args, dir.path()),
            (std::vector<std::string>{(dir.path() / "book.EPUB").string(), (dir.path() / "a.pdf").string(),
                                      (dir.path() / "notes.FB2.ZIP").string()}));
}

TEST(StartupPaths, SupportedNames) {
  struct Case {
    const char* name;
    bool supported;
  } cases[] = {{"a.epub", true}, {"A.MOBI", true},  {"x.prc", true},     {"x.azw3", true}, {"x.kf8", true},
               {"x.fbz", true},  {"x.cbr", true},   {"x.xhtml", true},   {"x.text", true}, {"x.fb2.zip", true},
               {"x.zip", false}, {"a.docx", false}, {"epub", false},     {"x.", false},    {".epub", false},
               {"Book.EPUB", true}, {"notes.Fb2.Zip", true}, {"x.XHTML", true}, {"archive.zip", false},
               {"book", false},     {"a.epub.bak", false}};
  // A zip counts only when .fb2 stands before it, and a bare extension such as .epub has no name
  // in front and is refused.
  for (const auto& c : cases) EXPECT_EQ(is_supported_book_file_name(c.name), c.supported) << c.name;
}

TEST(StartupPaths, FileUrls) {
  EXPECT_EQ(file_url_to_path("file:///home/a%20b/x.epub"), "/home/a b/x.epub");
  // The query and the fragment are dropped, and localhost counts as no host.
  EXPECT_EQ(file_url_to_path("file://localhost/x.epub?q#f"), "/x.epub");
  EXPECT_EQ(file_url_to_path("file:/x.epub"), "/x.epub");
  EXPECT_EQ(file_url_to_path("file://server/x.epub"), std::nullopt);
  // An escape needs two hex digits, and %00 is refused below because a zero byte would end the
  // path early in system calls.
  EXPECT_EQ(file_url_to_path("file:///x%2"), std::nullopt);
  EXPECT_EQ(file_url_to_path("file:///x%00.epub"), std::nullopt);
  EXPECT_EQ(file_url_to_path("file:x.epub"), std::nullopt);
}

TEST(StartupPaths, APathThatIsNotUtf8IsSkippedWithAWarning) {
  testing_support::TempDir dir;
  const std::string name = std::string("bad\xff") + ".epub";
  write_file_atomic(dir.path() / name, std::string_view("x"));
  log::Capture capture;
  EXPECT_EQ(book_path_from_launch_argument(name, dir.path()), std::nullopt);
  const auto records = capture.records();
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0].level, log::Level::Warn);
  EXPECT_EQ(records[0].target, "quire_mark_desktop_lib::external_open");
  // The byte FF is never valid in UTF-8, so the log shows U+FFFD, encoded as EF BF BD, in its
  // place.
  EXPECT_NE(records[0].message.find("bad\xEF\xBF\xBD.epub"), std::string::npos);
}

}  // namespace
}  // namespace qm
