// The path commands: the lexical operations in one table, and the base directories from the XDG
// variables and the user folders, with a path below one that must stay inside it.
#include "shell/plugins/path_plugin.h"

#include <gtest/gtest.h>

#include <fstream>

#include "support/plugin_test_support.h"
#include "support/test_support.h"

namespace qm::shell {
namespace {

using testing::invoke;
using testing::ok_json;
using testing::rejection_text;

// Each row sends one command through the app and compares either its JSON answer or its rejection
// text. The test creates none of the paths in the rows, so the answers have to follow from the
// text of the path alone.
TEST(PathPlugin, LexicalOperations) {
  testing::TempDir dir;
  auto t = testing::make_test_app(AppBuilder{}, dir.path());
  struct Case {
    const char* rule;
    const char* cmd;
    nlohmann::json args;
    nlohmann::json ok;            // the answer, or
    // A row that sets this expects a rejection, and its `ok` is then not looked at; such rows pass
    // nullptr there only to reach this field.
    const char* refused = nullptr;  // the rejection text
  };
  // Some rows traced: "/books/a.tar.gz" gives "gz" because only the part after the last dot
  // counts. Joining "books", "x", ".." and "a.epub" lets ".." cancel "x", which leaves
  // "books/a.epub". An absolute later part separates the two joining commands: join places
  // "/a.epub" below "/books", while resolve drops "/books" on meeting "/shelf".
  const Case cases[] = {
      {"basename is the last part", "basename", {{"path", "/books/a.epub"}}, "a.epub"},
      {"a trailing slash does not count", "basename", {{"path", "/books/"}}, "books"},
      {"ext is taken off", "basename", {{"path", "/books/a.epub"}, {"ext", ".epub"}}, "a"},
      {"ext that is the whole name stays", "basename", {{"path", "/books/.epub"}, {"ext", ".epub"}}, ".epub"},
      {"the root has no name", "basename", {{"path", "/"}}, nullptr, "Could not get file name"},
      {"dirname", "dirname", {{"path", "/books/a.epub"}}, "/books"},
      {"dirname of a bare name", "dirname", {{"path", "a.epub"}}, "."},
      {"the root has no parent", "dirname", {{"path", "/"}}, nullptr, "Could not get parent directory"},
      {"extname without the dot", "extname", {{"path", "/books/a.tar.gz"}}, "gz"},
      {"no extension", "extname", {{"path", "/books/README"}}, nullptr, "Could not get extension"},
      {"absolute", "is_absolute", {{"path", "/books"}}, true},
      {"relative", "is_absolute", {{"path", "books"}}, false},
      {"normalize resolves dots", "normalize", {{"path", "/books/./x/../a.epub"}}, "/books/a.epub"},
      {"normalize of nothing", "normalize", {{"path", ""}}, "."},
      {"join normalizes", "join", {{"paths", {"books", "x", "..", "a.epub"}}}, "books/a.epub"},
      {"join keeps a later absolute part inside", "join", {{"paths", {"/books", "/a.epub"}}}, "/books/a.epub"},
      {"resolve lets an absolute part restart", "resolve", {{"paths", {"/books", "/shelf", "a.epub"}}}, "/shelf/a.epub"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.rule);
    const Reply r = invoke(*t->app, std::string("plugin:path|") + c.cmd, c.args);
    if (c.refused) {
      EXPECT_EQ(rejection_text(r), c.refused);
    } else {
      // JSON is compared with JSON, so the type counts too: is_absolute has to answer a boolean,
      // not the text "true".
      EXPECT_EQ(ok_json(r), c.ok);
    }
  }
}

TEST(PathPlugin, BaseDirectories) {
  testing::TempDir dir;
  const auto root = dir.path();
  ScriptedHost host;
  AppBuilder b;
  // Names not listed here count as unset, whatever the machine running the test has, so defaults
  // below HOME take over: case 17 gives a folder under .local/state. The lookup holds its own copy
  // of root and so does not depend on the local variable.
  b.env([root](std::string_view name) -> std::optional<std::string> {
    if (name == "HOME") return root.string();
    if (name == "XDG_DATA_HOME") return (root / "data").string();
    if (name == "XDG_CONFIG_HOME") return (root / "config").string();
    if (name == "XDG_RUNTIME_DIR") return (root / "run").string();
    // The XDG rules have relative values ignored, so case 2 must give .cache below HOME and not
    // this text.
    if (name == "XDG_CACHE_HOME") return std::string("relative/ignored");
    return std::nullopt;
  });
  std::shared_ptr<App> app = b.build(ShellConfig{"com.quiremark.app", testing::kTestOrigin, {}, {}}, host);
  // An output file stream does not create folders, so config has to exist before the file is
  // written into it.
  std::filesystem::create_directories(root / "config");
  // The file lies in XDG_CONFIG_HOME, not in .config below HOME. The stream is a temporary that
  // closes at the end of this statement, so the file is complete before the first command runs. It
  // has no line for the desktop, yet case 18 still answers Desktop below HOME.
  std::ofstream(root / "config" / "user-dirs.dirs") << "# written by xdg-user-dirs-update\n"
                                                      "XDG_MUSIC_DIR=\"$HOME/Music\"\n"
                                                      "XDG_DOCUMENTS_DIR=\"/srv/documents\"\n"
                                                      "XDG_DOWNLOAD_DIR=\"Downloads\"\n";
  const std::string id = "com.quiremark.app";
  struct Case {
    int number;
    std::optional<std::filesystem::path> path;  // none: unknown
  };
  // Several cases build on the same variable. With XDG_DATA_HOME at root/data, case 4 gives that
  // folder itself, case 14 adds the app's identifier to make root/data/com.quiremark.app, and case
  // 20 adds "fonts" without the identifier.
  const Case cases[] = {
      {1, root / "Music"},
      {2, root / ".cache"},
      {3, root / "config"},
      {4, root / "data"},
      {5, root / "data"},
      {6, std::filesystem::path("/srv/documents")},
      {7, std::nullopt},  // a value that is neither $HOME-relative nor absolute is not used
      {8, std::nullopt},
      {12, std::filesystem::path("/tmp")},
      {13, root / "config" / id},
      {14, root / "data" / id},
      {15, root / "data" / id},
      {16, root / ".cache" / id},
      {17, root / ".local/state" / id / "logs"},
      {18, root / "Desktop"},
      {19, root / ".local/bin"},
      {20, root / "data" / "fonts"},
      {21, root},
      {22, root / "run"},
      {23, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.number);
    const Reply r = invoke(*app, "plugin:path|resolve_directory", {{"directory", c.number}});
    if (c.path) {
      EXPECT_EQ(ok_json(r), c.path->string());
    } else {
      EXPECT_EQ(rejection_text(r), "unknown path");
    }
  }
  // The extra path is normalized before it is added: in "plugins/a/../b" the ".." cancels "a",
  // which leaves plugins/b below the base.
  EXPECT_EQ(ok_json(invoke(*app, "plugin:path|resolve_directory", {{"directory", 14}, {"path", "plugins/a/../b"}})),
            (root / "data" / id / "plugins/b").string());
  // What counts is where the path ends up, not how it begins: "plugins/../../x" starts with a
  // harmless name but comes down to "../x". An absolute path is refused here rather than placed
  // below the base, unlike in join. The message repeats the path as it was sent, not its
  // normalized form.
  for (const char* escape : {"../other", "/etc/passwd", "plugins/../../x", ".."}) {
    EXPECT_EQ(rejection_text(invoke(*app, "plugin:path|resolve_directory", {{"directory", 14}, {"path", escape}})),
              std::string("the path ") + escape + " leaves its base directory");
  }
}

// A base directory or a working directory whose path is not UTF-8 (a home named in ISO-8859-1) is refused
// where the answer would hold it: the page reaches files through these texts, and the same bytes with
// U+FFFD in place of the bad ones would name another place. An answer that does not hold it is given.
TEST(PathPlugin, APathThatIsNotUtf8IsRefusedWhereTheAnswerWouldHoldIt) {
  // Declared first and so destroyed last: the temporary folder is still there when the scoped
  // working folder, which lies inside it, is undone.
  testing::TempDir dir;
  // The bytes 0xff and 0xfe occur in no valid UTF-8 text. The dash after them matters to the
  // literal, because a hex escape goes on for as long as hex digits follow.
  const std::filesystem::path bad = dir.path() / "bad\xff\xfe-dir";
  // The folder has to exist because the test makes it the working directory below.
  std::filesystem::create_directories(bad);
  ScriptedHost host;
  AppBuilder b;
  // Capturing by reference works here because dir and bad are declared before the app and outlive
  // it.
  b.env([&](std::string_view name) -> std::optional<std::string> {
    if (name == "HOME") return dir.path().string();
    if (name == "XDG_DATA_HOME") return (bad / "data").string();
    if (name == "XDG_CACHE_HOME") return (bad / "cache").string();
    return std::nullopt;
  });
  std::shared_ptr<App> app = b.build(ShellConfig{"com.quiremark.app", testing::kTestOrigin, {}, {}}, host);

  // The working directory is the one whose path is not UTF-8 until the test ends.
  const testing_support::ScopedWorkingFolder inside(bad);

  struct Case {
    const char* rule;
    const char* cmd;
    nlohmann::json args;
    // Here the presence of an answer picks the branch, unlike in the first table, where the
    // refusal text does.
    std::optional<std::string> ok;  // the answer; none: refused with `refused`
    const char* refused = nullptr;
  };
  // Directories 14 and 15 come from XDG_DATA_HOME and 2 from XDG_CACHE_HOME, both set below the
  // bad folder. In the second row the added "plugins" is plain ASCII, so the base alone causes the
  // refusal. Directory 21 answers HOME, which is valid, and shows that one bad base does not spoil
  // the others.
  const Case cases[] = {
      {"the data folder", "resolve_directory", {{"directory", 14}}, std::nullopt,
       "Base directory path is not valid Unicode"},
      {"a place below it", "resolve_directory", {{"directory", 15}, {"path", "plugins"}}, std::nullopt,
       "Base directory path is not valid Unicode"},
      {"the cache", "resolve_directory", {{"directory", 2}}, std::nullopt, "Base directory path is not valid Unicode"},
      {"a base directory elsewhere", "resolve_directory", {{"directory", 21}}, dir.path().string()},
      {"a name resolved in the working directory", "resolve", {{"paths", {"a.epub"}}}, std::nullopt,
       "Working directory path is not valid Unicode"},
      {"an absolute path needs no working directory", "resolve", {{"paths", {"/books", "a.epub"}}},
       std::string("/books/a.epub")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.rule);
    const Reply r = invoke(*app, std::string("plugin:path|") + c.cmd, c.args);
    if (c.ok) {
      EXPECT_EQ(ok_json(r), *c.ok);
    } else {
      EXPECT_EQ(rejection_text(r), c.refused);
    }
  }
}

}  // namespace
}  // namespace qm::shell
