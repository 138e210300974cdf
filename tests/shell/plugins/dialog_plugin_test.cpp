// The dialog commands over the scripted dialog queue: the requests the host is shown (options, filters,
// the four "buttons" forms), the answers the page's promise receives, and an empty queue answering
// cancelled.
#include "shell/plugins/dialog_plugin.h"

#include <gtest/gtest.h>

#include "support/desktop_ui_test_app.h"
#include "support/plugin_test_support.h"

namespace qm::shell {
namespace {

using testing::invoke;
using testing::ok_json;
using testing::rejection_text;

// Labels come back in the order given, for the fixed sets and the custom ones alike. A null value
// stands for an absent "buttons" option.
TEST(DialogPlugin, TheButtonFormsNameTheirLabels) {
  struct Case {
    const char* rule;
    nlohmann::json buttons;
    std::vector<std::string> labels;
  };
  const Case cases[] = {
      {"absent: one Ok button", nullptr, {"Ok"}},
      {"a named set", "YesNo", {"Yes", "No"}},
      {"a named set of three", "YesNoCancel", {"Yes", "No", "Cancel"}},
      {"OkCancel", "OkCancel", {"Ok", "Cancel"}},
      {"OkCustom", {{"OkCustom", "Fine"}}, {"Fine"}},
      {"OkCancelCustom", {{"OkCancelCustom", {"Keep", "Discard"}}}, {"Keep", "Discard"}},
      {"YesNoCancelCustom", {{"YesNoCancelCustom", {"Save", "Don't save", "Back"}}}, {"Save", "Don't save", "Back"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.rule);
    EXPECT_EQ(message_buttons(c.buttons), c.labels);
  }
  // Neither an unknown set name nor a custom set with too few labels falls back to a default:
  // OkCancelCustom needs two, and a single one is refused.
  EXPECT_THROW(message_buttons("Maybe"), std::invalid_argument);
  EXPECT_THROW(message_buttons({{"OkCancelCustom", {"only one"}}}), std::invalid_argument);
}

TEST(DialogPlugin, ScriptedAnswersReachThePromise) {
  testing::TempDir dir;
  auto t = testing::make_desktop_ui_app(dir.path());
  App& app = *t->app;
  // A reference to the host's own queue, so answers put in here are the ones the commands of this
  // app take. Each answer has to be queued before the command that uses it.
  QueuedDialogs& dialogs = t->host.dialogs_;

  dialogs.enqueue(QueuedDialogs::Paths{{"/books/a.epub", "/books/b.epub"}});
  const nlohmann::json options = {{"multiple", true},
                                  {"title", "Import"},
                                  {"filters", {{{"name", "Books"}, {"extensions", {"epub", "pdf"}}}}}};
  // With "multiple" set the answer is an array, in the order of the chosen paths.
  EXPECT_EQ(ok_json(invoke(app, "plugin:dialog|open", {{"options", options}})),
            (nlohmann::json{"/books/a.epub", "/books/b.epub"}));
  // The host records what it was asked to show, which lets the test check that the page's options
  // reached it and not just that the answer came back.
  ASSERT_EQ(dialogs.file_requests().size(), 1u);
  const auto& request = dialogs.file_requests()[0];
  EXPECT_EQ(request.title, "Import");
  EXPECT_TRUE(request.multiple);
  ASSERT_EQ(request.filters.size(), 1u);
  EXPECT_EQ(request.filters[0].extensions, (std::vector<std::string>{"epub", "pdf"}));

  // Without "multiple" the page receives a plain string instead of an array of one.
  dialogs.enqueue(QueuedDialogs::Paths{{"/books/a.epub"}});
  EXPECT_EQ(ok_json(invoke(app, "plugin:dialog|open", {{"options", nlohmann::json::object()}})), "/books/a.epub")
      << "a single choice is one path";
  dialogs.enqueue(QueuedDialogs::Paths{{"/out/notes.md"}});
  EXPECT_EQ(ok_json(invoke(app, "plugin:dialog|save", {{"options", {{"defaultPath", "/out/notes.md"}}}})), "/out/notes.md");

  dialogs.enqueue(QueuedDialogs::Button{"Discard"});
  // The answer is the label of the button itself, here a custom one, so the page compares it with
  // the text it sent.
  EXPECT_EQ(ok_json(invoke(app, "plugin:dialog|message",
                           {{"message", "Discard the draft?"}, {"title", "Draft"}, {"kind", "warning"},
                            {"buttons", {{"OkCancelCustom", {"Discard", "Keep"}}}}})),
            "Discard");
  // Messages and file dialogs are recorded in separate lists, so this is the first entry despite
  // the three file dialogs before it.
  ASSERT_EQ(dialogs.message_requests().size(), 1u);
  EXPECT_EQ(dialogs.message_requests()[0].level, MessageLevel::Warning);
  EXPECT_EQ(dialogs.message_requests()[0].buttons, (std::vector<std::string>{"Discard", "Keep"}));

  // With the queue empty every dialog is cancelled.
  EXPECT_TRUE(ok_json(invoke(app, "plugin:dialog|open", {{"options", nlohmann::json::object()}})).is_null());
  // An empty queue gives the page null, the same as a cancelled dialog, and no rejection.
  EXPECT_TRUE(ok_json(invoke(app, "plugin:dialog|message", {{"message", "Hello"}})).is_null());
  // An unknown kind is rejected with a text, so it can't be mistaken for the null that a cancelled
  // message gives.
  EXPECT_NE(rejection_text(invoke(app, "plugin:dialog|message", {{"message", "x"}, {"kind", "shout"}})).find("unknown message kind"),
            std::string::npos);
}

// These compare the raw answer text and not parsed JSON, so escaping and spacing count: quotes and
// backslashes are escaped, while "ü" stays as its UTF-8 bytes.
TEST(DialogPlugin, AnswersAsTheirTexts) {
  testing::TempDir dir;
  auto t = testing::make_desktop_ui_app(dir.path());
  struct Case {
    const char* rule;
    QueuedDialogs::Answer answer;
    const char* cmd;
    nlohmann::json args;
    const char* text;
  };
  const nlohmann::json several = {{"options", {{"multiple", true}}}};
  const nlohmann::json one = {{"options", nlohmann::json::object()}};
  // The shape follows the option and not the number of paths: one path with "multiple" is still an
  // array. An empty choice is the exception and gives null, not an empty array.
  const Case cases[] = {
      {"several paths", QueuedDialogs::Paths{{"/a \"b\".epub", "/c\\d"}}, "open", several,
       R"(["/a \"b\".epub","/c\\d"])"},
      {"one path where several may be chosen", QueuedDialogs::Paths{{"/ü.pdf"}}, "open", several, R"(["/ü.pdf"])"},
      {"one path", QueuedDialogs::Paths{{"/a \"b\".epub"}}, "open", one, R"("/a \"b\".epub")"},
      {"no path", QueuedDialogs::Paths{{}}, "open", several, "null"},
      {"cancelled", QueuedDialogs::Cancel{}, "save", one, "null"},
      {"a button", QueuedDialogs::Button{"Don't \"save\""}, "message", {{"message", "m"}}, R"("Don't \"save\"")"},
      {"a cancelled message", QueuedDialogs::Cancel{}, "message", {{"message", "m"}}, "null"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.rule);
    // Each case queues one answer and its command takes it. An answer left over would go to the
    // next case and shift all that follow.
    t->host.dialogs_.enqueue(c.answer);
    EXPECT_EQ(std::get<OkJson>(invoke(*t->app, std::string("plugin:dialog|") + c.cmd, c.args)).json, c.text);
  }
}

// The page reaches the chosen files through the answer's texts: a chosen path that is not UTF-8 (a book
// named in ISO-8859-1, as old zip archives name them) refuses the whole answer, since the same bytes with
// U+FFFD in place of the bad ones would name another file.
TEST(DialogPlugin, AChosenPathThatIsNotUtf8RefusesTheAnswer) {
  testing::TempDir dir;
  auto t = testing::make_desktop_ui_app(dir.path());
  struct Case {
    const char* rule;
    std::vector<std::string> paths;
    const char* cmd;
    nlohmann::json options;
  };
  // The literals are split after \xe7 because a hex escape takes every hex digit that follows: the
  // "a" of "ais" would become part of it.
  const Case cases[] = {
      {"one book", {"/books/Fran\xe7" "ais.epub"}, "open", nlohmann::json::object()},
      {"one of several", {"/books/a.epub", "/books/Fran\xe7" "ais.epub"}, "open", {{"multiple", true}}},
      {"a folder", {"/home/bad\xff\xfe-dir"}, "open", {{"directory", true}}},
      {"a place to save", {"/out/r\xe9" "sum\xe9.md"}, "save", nlohmann::json::object()},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.rule);
    t->host.dialogs_.enqueue(QueuedDialogs::Paths{c.paths});
    // In the second case a valid path comes first and is refused along with the bad one; the page
    // gets no partial list. A rejection also keeps this apart from null, which would look like a
    // cancelled dialog.
    EXPECT_EQ(rejection_text(invoke(*t->app, std::string("plugin:dialog|") + c.cmd, {{"options", c.options}})),
              "Chosen path is not valid Unicode");
  }
}

}  // namespace
}  // namespace qm::shell
