/*
 * Tests the queue that holds files named on the command line until they are taken, and the rules
 * that turn a launch argument into a book path. Policy, epoch and pending paths sit behind one
 * lock; a changed policy brings a new epoch, which revokes what was granted under the old one. A
 * second launch goes through on_second_instance(), which offers deep links first, then queues
 * files unless the policy refuses them, and announces them only while it accepts. Taking files
 * needs a loaded policy and empties the list. An exception thrown under the lock poisons the queue
 * for later calls.
 */
#include "desktop/external_open_queue.h"

#include <gtest/gtest.h>

#include <fstream>

#include "core/command_error.h"
#include "core/launch_arguments.h"
#include "core/log.h"
#include "core/uuid.h"
#include "desktop/file_association_apply.h"
#include "support/temp_dir.h"

namespace qm::desktop {
namespace {

void touch(const std::filesystem::path& p) { std::ofstream(p) << "x"; }

// Copies the epoch out under the lock, so the result can be compared after the queue has changed.
std::string epoch_of(ExternalOpenQueue& q) {
  return q.state.with([](const ExternalOpenFields& f) { return f.epoch; });
}

void set_policy(ExternalOpenQueue& q, bool enabled, bool withdraw = false) {
  q.state.with([&](ExternalOpenFields& f) { set_external_file_policy(f, enabled, withdraw); });
}

// Writes down each call, so tests can check the order of the calls and also that none was made.
struct RecordingHost : ExternalOpenHost {
  std::vector<std::string> log;
  bool has_main = true;
  bool emit_fails = false;
  void offer_deep_link(const std::vector<std::string>& args) override {
    log.push_back("deep-link:" + std::to_string(args.size()));
  }
  bool bring_main_window_forward() override {
    log.push_back("forward");
    return has_main;
  }
  void emit_external_open_request() override {
    // Logged before the throw, so a failing emit still shows in the order of calls.
    log.push_back("emit");
    if (emit_fails) throw new_app_error("internal", "no webview");
  }
};

TEST(ExternalOpenQueueTest, TakeBeforeThePolicyLoadsIsRefused) {
  ExternalOpenQueue q({"/a.epub"});
  const std::string epoch = epoch_of(q);
  EXPECT_EQ(epoch.size(), 36u);
  EXPECT_EQ(format_uuid(*parse_uuid(epoch)), epoch);
  // In the 8-4-4-4-12 text form, index 14 opens the third group (8 + 1 + 4 + 1). A 4 there marks a
  // random UUID.
  EXPECT_EQ(epoch[14], '4');
  try {
    take_external_open_files(q);
    FAIL();
  } catch (const CommandError& e) {
    EXPECT_EQ(e.code, "settings/unavailable");
    EXPECT_EQ(e.message, "External file policy has not loaded");
  }
  // Even the right epoch does not count while no policy is loaded.
  EXPECT_FALSE(is_current_external_open(q, epoch));
  EXPECT_EQ(epoch_of(q), epoch);

  set_policy(q, true);
  const std::string accepted = epoch_of(q);
  EXPECT_NE(accepted, epoch);  // setting the policy the first time takes a new epoch
  const auto first = take_external_open_files(q);
  // The path given at construction outlived the refused take and comes out once the policy
  // accepts.
  EXPECT_EQ(first, (ExternalOpenTake{accepted, {"/a.epub"}}));
  EXPECT_EQ(encode_external_open_take(first), R"({"epoch":")" + accepted + R"(","paths":["/a.epub"]})");
  // The second take answers the same epoch and nothing.
  EXPECT_EQ(take_external_open_files(q), (ExternalOpenTake{accepted, {}}));
}

TEST(ExternalOpenQueueTest, PolicyRulesForEpochAndPendingFiles) {
  ExternalOpenQueue q({"/a.epub", "/a.epub"});
  set_policy(q, true);
  const std::string e1 = epoch_of(q);
  EXPECT_TRUE(is_current_external_open(q, e1));
  // Only the complete text matches: neither a 35-character prefix nor an added space passes.
  EXPECT_FALSE(is_current_external_open(q, e1.substr(0, 35)));
  EXPECT_FALSE(is_current_external_open(q, e1 + " "));

  set_policy(q, true);  // the same value keeps epoch and files
  EXPECT_EQ(epoch_of(q), e1);

  set_policy(q, false);  // off: new epoch, files dropped, old grant refused
  const std::string e2 = epoch_of(q);
  EXPECT_NE(e2, e1);
  EXPECT_FALSE(is_current_external_open(q, e2));  // refusing: never current
  EXPECT_EQ(take_external_open_files(q), (ExternalOpenTake{e2, {}}));
  try {
    // e1 was granted before the switch-off, so a request that still carries it is turned away.
    check_external_open_admission(q, e1);
    FAIL();
  } catch (const CommandError& e) {
    EXPECT_EQ(e.code, "ui/unavailable");
    EXPECT_EQ(e.message, "External file request was revoked before native import admission");
  }
  check_external_open_admission(q, std::nullopt);  // a request without an epoch passes

  set_policy(q, true);  // on again: another epoch
  const std::string e3 = epoch_of(q);
  EXPECT_NE(e3, e2);
  EXPECT_NE(e3, e1);
  check_external_open_admission(q, e3);

  q.state.with([](ExternalOpenFields& f) { f.paths.push_back("/b.pdf"); });
  // The policy stays on, yet withdraw forces a new epoch and drops /b.pdf. Without the flag,
  // setting the same value would change nothing.
  set_policy(q, true, /*withdraw=*/true);  // removal of the general settings withdraws the grant
  EXPECT_NE(epoch_of(q), e3);
  EXPECT_TRUE(take_external_open_files(q).paths.empty());
}

TEST(ExternalOpenQueueTest, CommitStepUpdatesThePolicyOnlyAfterTheDatabaseWrite) {
  ExternalOpenQueue q({"/a.epub"});
  set_policy(q, true);
  const std::string e1 = epoch_of(q);
  // A failed write leaves policy, epoch and files as they were.
  EXPECT_THROW(commit_write_with_queue(q, false, false, [] { throw new_app_error("db/locked", "database is locked"); }),
               CommandError);
  EXPECT_EQ(epoch_of(q), e1);
  // Had the requested false been applied despite the failed write, no epoch would be current.
  EXPECT_TRUE(is_current_external_open(q, e1));
  int writes = 0;
  // The policy is already on, so the new epoch and the empty list come from removed alone.
  commit_write_with_queue(q, true, /*removed=*/true, [&] { ++writes; });
  EXPECT_EQ(writes, 1);
  EXPECT_NE(epoch_of(q), e1);
  EXPECT_TRUE(take_external_open_files(q).paths.empty());
}

TEST(ExternalOpenQueueTest, PoisonedLockAnswersDbErrorAndDropsSecondLaunchFiles) {
  testing::TempDir dir;
  touch(dir.path() / "a.epub");
  ExternalOpenQueue q;
  EXPECT_THROW(q.state.with([](ExternalOpenFields&) { throw std::runtime_error("fault"); }), std::runtime_error);
  try {
    take_external_open_files(q);
    FAIL();
  } catch (const CommandError& e) {
    EXPECT_EQ(e, db_error_poisoned());
  }
  EXPECT_THROW(is_current_external_open(q, "x"), CommandError);
  RecordingHost host;
  log::Capture capture;
  // Logs the poisoned lock where the calls above throw. The deep link is still offered, but the
  // window is not raised and no event is sent.
  on_second_instance(host, q, {"quiremark", "a.epub"}, dir.path());
  EXPECT_EQ(host.log, (std::vector<std::string>{"deep-link:2"}));
  const auto records = capture.records();
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0].target, "quire_mark_desktop_lib::external_open");
  EXPECT_EQ(records[0].message, "Accepting external files failed: " + db_error_poisoned().display());
}

TEST(ExternalOpenPathTest, ArgumentRule) {
  testing::TempDir dir;
  const auto d = dir.path();
  touch(d / "book.epub");
  touch(d / "notes.FB2.ZIP");
  touch(d / "notes.zip");
  touch(d / "a.docx");
  touch(d / "sp ace.pdf");
  // A directory with a book's name, to show that a matching name is not enough.
  std::filesystem::create_directory(d / "a.epub");
  std::filesystem::create_symlink(d / "book.epub", d / "link.mobi");
  const std::string D = d.string();
  struct Case { std::string arg; std::optional<std::string> expected; };
  // expected is empty where the argument names no book. The ending is compared without regard to
  // case, so notes.FB2.ZIP passes, but a plain .zip does not. A file URL may name localhost but
  // not otherhost, and its %20 becomes a space. A link is reported by its own path, not by its
  // target's.
  const std::vector<Case> cases = {
      {"", std::nullopt},
      {"--flag", std::nullopt},
      {"-book.epub", std::nullopt},
      {"book.epub", D + "/book.epub"},             // relative, joined to the working directory
      {D + "/book.epub", D + "/book.epub"},
      {"FILE://" + D + "/book.epub", D + "/book.epub"},  // any case of "file:"
      {"file://localhost" + D + "/sp%20ace.pdf", D + "/sp ace.pdf"},
      {"file://otherhost" + D + "/book.epub", std::nullopt},
      {"file:not a url", std::nullopt},
      {"notes.FB2.ZIP", D + "/notes.FB2.ZIP"},
      {"notes.zip", std::nullopt},
      {"a.docx", std::nullopt},
      {"a.epub", std::nullopt},  // a directory
      {"missing.epub", std::nullopt},
      {"link.mobi", D + "/link.mobi"},  // links are followed
  };
  for (const auto& c : cases) {
    EXPECT_EQ(book_path_from_launch_argument(c.arg, d), c.expected) << c.arg;
  }
  EXPECT_EQ(book_path_from_launch_argument("book.epub", std::nullopt), std::nullopt);  // no directory to join
  const std::vector<std::string> args = {"book.epub", "-x", "book.epub"};
  // The flag is skipped, and a file named twice is listed twice.
  EXPECT_EQ(book_paths_from_launch_arguments(args, d), (std::vector<std::string>{D + "/book.epub", D + "/book.epub"}));
}

// A second launch follows the first launch's rule: a path that is not valid UTF-8 names no file once
// turned into text, so it is skipped with a warning.
TEST(ExternalOpenPathTest, InvalidUtf8IsSkippedWithAWarning) {
  testing::TempDir dir;
  // The byte ff cannot occur in UTF-8, and e2 82 is a three-byte sequence cut short. The file
  // exists, so only its name can cause the refusal.
  touch(dir.path() / "b\xff\xe2\x82.epub");
  log::Capture capture;
  EXPECT_EQ(book_path_from_launch_argument("b\xff\xe2\x82.epub", dir.path()), std::nullopt);
  const auto records = capture.records();
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0].level, log::Level::Warn);
  EXPECT_EQ(records[0].target, "quire_mark_desktop_lib::external_open");
  // Each broken sequence becomes one U+FFFD (ef bf bd), so two of them stand between b and .epub.
  EXPECT_NE(records[0].message.find("b\xEF\xBF\xBD\xEF\xBF\xBD.epub"), std::string::npos);
}

TEST(SecondInstanceTest, PolicyDecidesWhetherFilesAreQueuedAndAnnounced) {
  testing::TempDir dir;
  touch(dir.path() / "book.epub");
  const std::vector<std::string> launch = {"quiremark", "book.epub"};

  ExternalOpenQueue q;
  RecordingHost host;
  // Not loaded: appended, nothing announced.
  on_second_instance(host, q, launch, dir.path());
  // The count includes the program name.
  EXPECT_EQ(host.log, (std::vector<std::string>{"deep-link:2"}));
  // Accepting: appended, window brought forward, event; a failing emit is ignored.
  set_policy(q, true);
  host.log.clear();
  host.emit_fails = true;
  on_second_instance(host, q, launch, dir.path());
  EXPECT_EQ(host.log, (std::vector<std::string>{"deep-link:2", "forward", "emit"}));
  const auto path = (dir.path() / "book.epub").string();
  // One copy comes from the launch before the policy loaded and one from the launch after it. The
  // failed emit did not take its file back out of the queue.
  EXPECT_EQ(take_external_open_files(q).paths, (std::vector<std::string>{path, path}));
  // No files, or only flags: nothing happens.
  host.log.clear();
  on_second_instance(host, q, {"quiremark"}, dir.path());
  on_second_instance(host, q, {"quiremark", "--minimized"}, dir.path());
  EXPECT_EQ(host.log, (std::vector<std::string>{"deep-link:1", "deep-link:2"}));
  // Refusing: dropped silently.
  set_policy(q, false);
  host.log.clear();
  on_second_instance(host, q, launch, dir.path());
  EXPECT_EQ(host.log, (std::vector<std::string>{"deep-link:2"}));
  EXPECT_TRUE(take_external_open_files(q).paths.empty());
}

}  // namespace
}  // namespace qm::desktop
