// The start-up path rule: flags and empty arguments, relative names joined to the working directory,
// file URLs, supported names in any letter case, directories and missing files, and paths that are not
// valid UTF-8.
#include "core/launch_arguments.h"

#include <gtest/gtest.h>

#include "core/files.h"
#include "core/log.h"
#include "support/shell_test_support.h"

namespace qm::shell {
namespace {

namespace fs = std::filesystem;

TEST(StartupPaths, KeepsExistingBookFilesInArgumentOrder) {
  testing::TempDir dir;
  write_file_atomic(dir.path() / "book.EPUB", std::string_view("x"));
  write_file_atomic(dir.path() / "a.pdf", std::string_view("x"));
  write_file_atomic(dir.path() / "notes.FB2.ZIP", std::string_view("x"));
  write_file_atomic(dir.path() / "notes.zip", std::string_view("x"));
  fs::create_directories(dir.path() / "folder.epub");

  const std::string file_url = "FILE://" + (dir.path() / "a.pdf").string();
  const std::vector<std::string> args = {"--headless", "", "book.EPUB", "folder.epub", file_url,
                                         "notes.FB2.ZIP", "notes.zip", "missing.epub", "file://host/x.epub"};
  EXPECT_EQ(collect_startup_paths(args, dir.path()),
            (std::vector<std::string>{(dir.path() / "book.EPUB").string(), (dir.path() / "a.pdf").string(),
                                      (dir.path() / "notes.FB2.ZIP").string()}));
}

TEST(StartupPaths, SupportedNames) {
  struct Case {
    const char* name;
    bool supported;
  } cases[] = {{"a.epub", true}, {"A.MOBI", true},  {"x.prc", true},     {"x.azw3", true}, {"x.kf8", true},
               {"x.fbz", true},  {"x.cbr", true},   {"x.xhtml", true},   {"x.text", true}, {"x.fb2.zip", true},
               {"x.zip", false}, {"a.docx", false}, {"epub", false},     {"x.", false},    {".epub", false}};
  for (const auto& c : cases) EXPECT_EQ(is_supported_book_file_name(c.name), c.supported) << c.name;
}

TEST(StartupPaths, FileUrls) {
  EXPECT_EQ(file_url_to_path("file:///home/a%20b/x.epub"), "/home/a b/x.epub");
  EXPECT_EQ(file_url_to_path("file://localhost/x.epub?q#f"), "/x.epub");
  EXPECT_EQ(file_url_to_path("file:/x.epub"), "/x.epub");
  EXPECT_EQ(file_url_to_path("file://server/x.epub"), std::nullopt);
  EXPECT_EQ(file_url_to_path("file:///x%2"), std::nullopt);
  EXPECT_EQ(file_url_to_path("file:///x%00.epub"), std::nullopt);
  EXPECT_EQ(file_url_to_path("file:x.epub"), std::nullopt);
}

TEST(StartupPaths, APathThatIsNotUtf8IsSkippedWithAWarning) {
  testing::TempDir dir;
  const std::string name = std::string("bad\xff") + ".epub";
  write_file_atomic(dir.path() / name, std::string_view("x"));
  log::Capture capture;
  EXPECT_EQ(collect_startup_paths({name}, dir.path()), std::vector<std::string>{});
  const auto records = capture.records();
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0].level, log::Level::Warn);
  EXPECT_EQ(records[0].target, "quire_mark_desktop_lib::external_open");
  EXPECT_NE(records[0].message.find("bad\xEF\xBF\xBD.epub"), std::string::npos);
}

TEST(Paths, XdgRootsWithTheIdentifier) {
  const auto env = [](std::map<std::string, std::string> vars) {
    return [vars](std::string_view name) -> std::optional<std::string> {
      auto it = vars.find(std::string(name));
      return it == vars.end() ? std::nullopt : std::optional<std::string>(it->second);
    };
  };
  const PathResolver set("com.quiremark.app",
                         env({{"XDG_DATA_HOME", "/d"}, {"XDG_STATE_HOME", "/s"}, {"XDG_CACHE_HOME", "/c"}}));
  EXPECT_EQ(set.app_data_dir(), "/d/com.quiremark.app");
  EXPECT_EQ(set.app_local_data_dir(), "/d/com.quiremark.app");
  EXPECT_EQ(set.app_log_dir(), "/s/com.quiremark.app/logs");
  EXPECT_EQ(set.app_cache_dir(), "/c/com.quiremark.app");

  // Unset or relative variables fall back to the home directory.
  const PathResolver home("com.quiremark.app", env({{"HOME", "/h"}, {"XDG_DATA_HOME", "rel"}}));
  EXPECT_EQ(home.app_data_dir(), "/h/.local/share/com.quiremark.app");
  EXPECT_EQ(home.app_log_dir(), "/h/.local/state/com.quiremark.app/logs");
  EXPECT_EQ(home.app_cache_dir(), "/h/.cache/com.quiremark.app");
}

}  // namespace
}  // namespace qm::shell
