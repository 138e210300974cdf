// The shipped program listing over a root the plugin host wrote, broken one way per case, and the
// plugin list's lenient scan of the same root.
#include <gtest/gtest.h>

#include <algorithm>

#include "backup/bundled_programs.h"
#include "capture_fixtures.h"
#include "support/test_support.h"

namespace qm::backup {
namespace {

using namespace qm::backup::testing;
using testing_support::error_of;
using testing_support::kNoError;
using testing_support::TempDir;

// Written in sorted order because the listing is compared with it element by element; an added
// "extra" is therefore expected between "editorial-themes" and "jumper", not at the end.
const std::vector<std::string> kShippedSorted = {"dictionary", "editorial-themes", "jumper",
                                                 "rss-reader", "sentence-reader", "tts"};

TEST(BundledPrograms, ListingOfARootBrokenOneWayEach) {
  const struct {
    std::string_view name;
    // Receives the data directory rather than the root, so that a case can rename, remove or
    // replace the root itself. Left empty, it is skipped.
    std::function<void(const fs::path& data)> setup;  // on a data directory holding the shipped root
    bool require_shipped;
    std::string_view code;  // empty: lists
    std::string_view message;
    // Compared only when the listing succeeds; the failing cases leave it empty.
    std::vector<std::string> ids;
  } cases[] = {
      {"the shipped root as written", {}, true, "", "", kShippedSorted},
      {"a further program beside the shipped ones",
       [](const fs::path& d) { write_plugin(d / "bundled-plugins/extra", "extra"); }, true, "", "",
       {"dictionary", "editorial-themes", "extra", "jumper", "rss-reader", "sentence-reader", "tts"}},
      {"hidden entries and plain files are passed over",
       [](const fs::path& d) {
         // The link's target is never created, so passing over it shows that a hidden entry is not
         // followed. Being hidden does not excuse every name: the last case has a hidden one that
         // is not UTF-8, and it is refused.
         make_link(d / "nowhere", d / "bundled-plugins/.hidden-link");
         write_text_file(d / "bundled-plugins/README", "x");
         make_fifo(d / "bundled-plugins/pipe");
       },
       true, "", "", kShippedSorted},
      {"without tts", [](const fs::path& d) { fs::remove_all(d / "bundled-plugins/tts"); }, true, "backup/incomplete",
       "a shipped runtime plugin is missing", {}},
      {"without tts, not required", [](const fs::path& d) { fs::remove_all(d / "bundled-plugins/tts"); }, false, "", "",
       {"dictionary", "editorial-themes", "jumper", "rss-reader", "sentence-reader"}},
      {"a symlinked root",
       [](const fs::path& d) {
         // The link leads to a complete root that would list without error, so the refusal can
         // only come from the root being a link.
         fs::rename(d / "bundled-plugins", d / "real");
         make_link(d / "real", d / "bundled-plugins");
       },
       true, "backup/incomplete", "bundled program root is not owned", {}},
      {"a plain file as root",
       [](const fs::path& d) {
         fs::remove_all(d / "bundled-plugins");
         write_text_file(d / "bundled-plugins", "x");
       },
       true, "backup/incomplete", "bundled program root is not owned", {}},
      {"a missing root, required", [](const fs::path& d) { fs::remove_all(d / "bundled-plugins"); }, true, "fs/not-found",
       "No such file or directory (os error 2)", {}},
      {"a missing root, not required", [](const fs::path& d) { fs::remove_all(d / "bundled-plugins"); }, false, "", "", {}},
      {"a non-hidden link to a file",
       [](const fs::path& d) {
         // The target is a plain file, which would be passed over if it lay in the root itself, as
         // README is above. A visible link is refused whatever it points to, and the message
         // speaks of a directory link even here.
         write_text_file(d / "target", "x");
         make_link(d / "target", d / "bundled-plugins/alias");
       },
       true, "backup/incomplete", "bundled source contains a directory link", {}},
      {"a program directory as a link",
       [](const fs::path& d) {
         // The program behind the link is intact, manifest included, so the link alone causes the
         // error.
         fs::rename(d / "bundled-plugins/tts", d / "tts-real");
         make_link(d / "tts-real", d / "bundled-plugins/tts");
       },
       true, "backup/incomplete", "bundled source contains a directory link", {}},
      {"no manifest", [](const fs::path& d) { fs::remove(d / "bundled-plugins/tts/manifest.json"); }, true,
       "fs/not-found", "No such file or directory (os error 2)", {}},
      {"a manifest that is a directory",
       [](const fs::path& d) {
         // The file has to go first, since a directory cannot be created under a name that is
         // taken. An absent manifest gives fs/not-found, while one of the wrong kind gives
         // backup/incomplete.
         fs::remove(d / "bundled-plugins/tts/manifest.json");
         fs::create_directory(d / "bundled-plugins/tts/manifest.json");
       },
       true, "backup/incomplete", "bundled program manifest is not a regular file", {}},
      {"a directory with a capital", [](const fs::path& d) { write_plugin(d / "bundled-plugins/Tts", "Tts"); }, true,
       "backup/incomplete", "invalid bundled program directory", {}},
      {"a 65-byte name", [](const fs::path& d) { fs::create_directories(d / "bundled-plugins" / std::string(65, 'a')); },
       true, "backup/incomplete", "invalid bundled program directory", {}},
      {"a hidden name that is not UTF-8", [](const fs::path& d) { write_text_file(d / "bundled-plugins/.\xff", "x"); },
       true, "backup/incomplete", "non-UTF8 bundled directory", {}},
  };
  for (const auto& c : cases) {
    // A new directory for each case, so that one case's damage cannot reach the next.
    TempDir dir;
    write_shipped_plugins(dir.path());
    // Calling an empty std::function would throw std::bad_function_call, hence the test before the
    // call.
    if (c.setup) c.setup(dir.path());
    const BundledProgramSource source{dir.path() / "bundled-plugins", c.require_shipped};
    std::vector<std::string> ids;
    const CommandError e = error_of([&] { ids = list_bundled_programs(source, [] {}); });
    if (c.code.empty()) {
      EXPECT_EQ(e, kNoError) << c.name;
      EXPECT_EQ(ids, c.ids) << c.name;
    } else {
      EXPECT_EQ(e.code, c.code) << c.name;
      EXPECT_EQ(e.message, c.message) << c.name;
    }
  }
}

// Covers when the checkpoint is called, and that an error it throws leaves the listing unchanged.
TEST(BundledPrograms, TheCheckpointRunsBeforeTheRootAndForEveryEntry) {
  TempDir dir;
  const fs::path root = write_shipped_plugins(dir.path());
  CountingCheckpoint counted;
  list_bundled_programs({root, true}, counted.fn());
  EXPECT_EQ(counted.calls, 1 + 7);  // ".version" and six programs
  // The root is missing and required, which by itself would give fs/not-found. Getting the
  // cancellation instead proves that the checkpoint ran before the root was looked at.
  const CommandError cancelled = error_of([&] {
    list_bundled_programs({dir.path() / "missing", true}, [] { throw CommandError::backup_cancelled("Backup task cancelled"); });
  });
  EXPECT_EQ(cancelled.code, "backup/cancelled");
}

TEST(BundledPrograms, ProgramDirectoryCheck) {
  TempDir dir;
  const fs::path root = write_shipped_plugins(dir.path());
  write_text_file(root / "plain", "x");
  EXPECT_EQ(check_bundled_program_dir({root, true}, "tts"), root / "tts");
  // No "Tts" directory exists here either, so this message shows that the name is judged before
  // the disk is consulted.
  EXPECT_EQ(error_of([&] { check_bundled_program_dir({root, true}, "Tts"); }).message, "invalid bundled program identity");
  EXPECT_EQ(error_of([&] { check_bundled_program_dir({root, true}, "plain"); }).message,
            "bundled program directory is not owned");
}

// Unlike the strict listing, the scan answers a missing root with an empty list and reports hidden
// directories too.
TEST(BundledPrograms, LenientScanForThePluginList) {
  TempDir dir;
  EXPECT_TRUE(scan_bundled_programs(dir.path() / "missing").empty());
  // The manifest holds no id, so the reported name has to come from the directory.
  write_text_file(dir.path() / "with/manifest.json", "{}");
  fs::create_directories(dir.path() / "without");
  write_text_file(dir.path() / ".hidden/manifest.json", "{}");
  // The byte \xff is not valid UTF-8. The scan reports it as U+FFFD, where the strict listing
  // fails with an error.
  write_text_file(dir.path() / "bad\xff/manifest.json", "{}");
  std::vector<std::string> names = scan_bundled_programs(dir.path());
  // Sorted here so that the test does not depend on the order in which the scan returns names.
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{".hidden", "bad\uFFFD", "with"}));
}

}  // namespace
}  // namespace qm::backup
