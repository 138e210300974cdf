// The opener commands with a scripted opener, under the main window's command authority: which URLs
// and paths reach the opener, and the texts of the refusals.
#include "shell/plugins/opener_plugin.h"

#include <gtest/gtest.h>

#include "core/files.h"
#include "support/scripted_opener.h"
#include "support/plugin_test_support.h"

namespace qm::shell {
namespace {

using testing::invoke;
using testing::ok_json;
using testing::rejection_text;

// Each test builds its own fixture, so no record of opened targets carries over from one test to
// the next. The fixture and the registered commands work with the same ScriptedOpener, which is
// why a test can read what was opened, or script a failure, after the app is built. Members are
// destroyed in reverse order, so the app in t goes before the temporary folder it was given.
struct OpenerFixture {
  testing::TempDir dir;
  std::shared_ptr<ScriptedOpener> opener = std::make_shared<ScriptedOpener>();
  std::unique_ptr<testing::TestApp> t;
  OpenerFixture() {
    AppBuilder b;
    b.plugin(FrameworkPlugin{"opener", {}, opener_plugin_commands(opener)});
    t = testing::make_authorised_app(std::move(b), dir.path());
  }
};

TEST(OpenerPlugin, UrlsInsideTheScopesOfTheMainWindow) {
  OpenerFixture f;
  struct Case {
    const char* url;
    bool opened;
  };
  const Case cases[] = {
      {"https://quiremark.invalid/help", true},
      {"http://localhost:5173/docs/a", true},
      {"http://example.invalid/", false},       // plain http only to localhost
      {"mailto:someone@example.invalid", false},  // the main window's scope holds web URLs only
      {"ftp://example.invalid/a", false},
      {"javascript:alert(1)", false},
      {"https://user@quiremark.invalid/", false},  // user information never matches a scope
      {"not a url", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    const Reply r = invoke(*f.t->app, "plugin:opener|open_url", {{"url", c.url}});
    if (c.opened) {
      EXPECT_TRUE(ok_json(r).is_null());
    } else {
      // The refusal repeats the URL exactly as it was sent, even for text that is no URL at all.
      EXPECT_EQ(rejection_text(r), std::string("Not allowed to open url ") + c.url);
    }
  }
  // The full list in call order is compared, so this also proves that none of the six refused URLs
  // reached the opener.
  EXPECT_EQ(f.opener->opened(), (std::vector<std::string>{"https://quiremark.invalid/help", "http://localhost:5173/docs/a"}));

  // The same URL gets as far as the opener in the last call of this test, so `with` alone causes
  // this refusal.
  EXPECT_EQ(rejection_text(invoke(*f.t->app, "plugin:opener|open_url",
                                  {{"url", "https://quiremark.invalid/"}, {"with", "/usr/bin/xterm"}})),
            "opening with a chosen program is not supported: the desktop's default handler is used");
  // The opener's own failure text must come back as the rejection unchanged, with nothing put
  // before it.
  f.opener->fail_opens("xdg-open could not be started: No such file or directory");
  EXPECT_EQ(rejection_text(invoke(*f.t->app, "plugin:opener|open_url", {{"url", "https://quiremark.invalid/"}})),
            "xdg-open could not be started: No such file or directory");
}

TEST(OpenerPlugin, PathsThatExist) {
  OpenerFixture f;
  const auto shelf = f.dir.path() / "shelf";
  std::filesystem::create_directories(shelf);
  write_file_atomic(shelf / "a.epub", std::string_view("a"));
  write_file_atomic(shelf / "b.epub", std::string_view("b"));
  // The main window may reveal but not open paths.
  EXPECT_EQ(rejection_text(invoke(*f.t->app, "plugin:opener|open_path", {{"path", (shelf / "a.epub").string()}})),
            "Command plugin:opener|open_path not allowed by ACL");
  EXPECT_TRUE(ok_json(invoke(*f.t->app, "plugin:opener|reveal_item_in_dir",
                             {{"paths", {(shelf / "a.epub").string(), (shelf / "b.epub").string()}}}))
                  .is_null());
  // Revealing opens the folder that holds the files, and two files in one folder open it once:
  // a.epub and b.epub leave a single entry, the shelf.
  EXPECT_EQ(f.opener->opened(), (std::vector<std::string>{shelf.string()}));
  // Three kinds of refusal: a file that is absent from an existing folder, a relative path even
  // though the temporary folder holds a file at shelf/a.epub, and a text that begins like a
  // command-line option.
  for (const std::string& missing : {(shelf / "c.epub").string(), std::string("shelf/a.epub"), std::string("-x")}) {
    EXPECT_EQ(rejection_text(invoke(*f.t->app, "plugin:opener|reveal_item_in_dir", {{"paths", {missing}}})),
              "Not allowed to open path " + missing);
  }
  EXPECT_EQ(f.opener->opened().size(), 1u);
}

TEST(OpenerPlugin, ExternalLinkSchemes) {
  // Schemes are compared without regard to case. This check is wider than the main window's scope:
  // mailto passes here, while open_url refuses it for that window.
  for (const char* url : {"http://a/", "HTTPS://a/", "mailto:x@y", "tel:+1"}) EXPECT_TRUE(is_external_link_scheme(url)) << url;
  for (const char* url : {"trellis://localhost/", "qmblob://localhost/", "file:///etc", "javascript:x", "about:blank"}) {
    EXPECT_FALSE(is_external_link_scheme(url)) << url;
  }
}

}  // namespace
}  // namespace qm::shell
