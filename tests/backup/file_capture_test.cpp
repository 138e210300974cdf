// The file capture run: the members of a whole data directory in byte order with digests that
// `sha256sum` agrees with, each failure of one member capture, the rules of the plugin walks, the run's
// limits, cancellation between two members and a full disk under the copy.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <thread>

#include "backup/file_capture.h"
#include "capture_fixtures.h"
#include "core/sha256.h"
#include "json/encode.h"
#include "support/failing_file_system.h"
#include "support/forwarding_file_system.h"
#include "support/test_support.h"

namespace qm::backup {
namespace {

using namespace qm::backup::testing;
using testing_support::error_of;
using testing_support::kNoError;
using testing_support::TempDir;
using testing_support::Tree;
using testing_support::tree_of;

// A data directory with 3 blobs, 2 installed plugins, the 6 shipped ones and "secret.key".
void write_data_dir(const fs::path& data) {
  // The stored names carry a percent-encoded colon, so the key "bookfile:1" lives in the file
  // "bookfile%3A1". Member paths use the encoded spelling, while the export test passes the key
  // itself as the item to name in an error.
  write_text_file(data / "blobs/bookfile%3A1", "book one");
  // Larger than one read, so hashing and copying have to loop. The empty blob written next is the
  // opposite end: it must still become a member, with byte size 0 and the digest of no bytes.
  write_text_file(data / "blobs/cover%3A1", std::string(2 * 1024 * 1024 + 3, 'c'));
  write_text_file(data / "blobs/font%3Aserif", "");
  write_plugin(data / "plugins/notes", "notes", {{"main.js", "n()"}, {"assets/icon.svg", "<svg/>"}});
  write_plugin(data / "plugins/clock", "clock", {{"main.js", "c()"}});
  // A hidden entry whose manifest has no id. If the plugin walk went into it instead of skipping
  // it, the run would stop with an identity error.
  write_text_file(data / "plugins/.candidates/token/manifest.json", "{}");
  write_shipped_plugins(data);
  // The 32 bytes match the expected size that the tests pass when they capture "secret.key";
  // another length here would make that capture fail with "backup source size differs from
  // registry".
  write_text_file(data / "secret.key", std::string(32, 'k'));
}

// Builds a run with its two roots and the copy switch and leaves the other fields at their
// defaults; tests then add a file system, a checkpoint or starting counters. Tests that only walk
// pass the same directory for both roots with `copy` off.
FileCapture run_for(const fs::path& source, const fs::path& destination, bool copy) {
  FileCapture capture;
  capture.source_root = source;
  capture.destination_root = destination;
  capture.copy = copy;
  return capture;
}

TEST(FileCapture, CollectsAWholeDataDirectoryInByteOrder) {
  TempDir dir;
  const fs::path data = dir.path() / "data", stage = dir.path() / "stage";
  write_data_dir(data);
  // The snapshot is written to the stage and not to the data directory, so it can be captured only
  // through `in_destination`.
  write_text_file(stage / "database.sqlite", "snapshot bytes");
  FailingFileSystem disk;  // counts the flushes
  FileCapture capture = run_for(data, stage, /*copy=*/true);
  capture.program_source = shipped_source(data);
  capture.file_system = &disk;
  // The calls run in another order than the expected result: "plugins" is captured before
  // "bundled-plugins", and the database after both. The order of the collected list therefore
  // cannot come from the order of the calls.
  capture_managed_blobs(capture);
  capture_installed_plugins(capture, "plugins");
  capture_installed_plugins(capture, "bundled-plugins");
  capture_backup_member(capture, "database.sqlite", /*in_destination=*/true, std::nullopt, std::nullopt);
  capture_backup_member(capture, "secret.key", false, 32, std::nullopt);
  const std::vector<CapturedFile> files = collect_captured_files(capture);
  // Collecting hands the members over and leaves the run without them, so a test that needs
  // `members` has to look before this call.
  EXPECT_TRUE(capture.members.empty());
  // Every copy is flushed by the time the list is collected; the snapshot already in the stage is not copied.
  EXPECT_EQ(disk.calls(FileCall::Fsync), static_cast<int>(files.size()) - 1);
  EXPECT_TRUE(capture.unflushed.empty());

  std::vector<std::string> areas;
  std::uint64_t bytes = 0;
  for (std::size_t i = 0; i < files.size(); ++i) {
    const CapturedFile& f = files[i];
    if (i > 0) {
      // Strictly less, so this checks for duplicates as well as for order.
      EXPECT_LT(files[i - 1].path, f.path);
    }
    const std::string area = f.path.substr(0, f.path.find('/'));
    // An area is added only when it differs from the one before. Were the members of "plugins"
    // split by another area, "plugins" would appear twice and the comparison with the five
    // expected names would fail. A member at the root has no slash, so its whole name counts as
    // its area.
    if (areas.empty() || areas.back() != area) areas.push_back(area);
    const fs::path source = f.path == "database.sqlite" ? stage / f.path : data / f.path;
    EXPECT_EQ(f.sha256, sha256sum_of(source)) << f.path;
    EXPECT_EQ(f.byte_size, fs::file_size(source)) << f.path;
    // For "database.sqlite" this hashes the same file as the check above, since its source is
    // already in the stage; for the other members it reads the copy that the run made.
    EXPECT_EQ(sha256sum_of(stage / f.path), f.sha256) << "the copy of " << f.path;
    bytes += f.byte_size;
  }
  EXPECT_EQ(areas, (std::vector<std::string>{"blobs", "bundled-plugins", "database.sqlite", "plugins", "secret.key"}));
  // The run's byte total covers the snapshot too, although it was not copied: `bytes` sums every
  // collected member.
  EXPECT_EQ(capture.captured_bytes, bytes);
  // Every shipped plugin came along, and the host's hidden entries did not.
  for (const auto& shipped : plugins::embedded_bundled_plugins()) {
    const std::string manifest = "bundled-plugins/" + std::string(shipped.id) + "/manifest.json";
    EXPECT_TRUE(std::any_of(files.begin(), files.end(), [&](const CapturedFile& f) { return f.path == manifest; }))
        << manifest;
  }
  EXPECT_FALSE(std::any_of(files.begin(), files.end(), [](const CapturedFile& f) {
    return f.path.find("/.candidates") != std::string::npos || f.path.find(".version") != std::string::npos;
  }));
}

// Each row changes one thing about a single blob, "blobs/k", and states the error and what is left
// in the stage. Rows refused before copying leave no "blobs" folder there; rows refused after
// reading leave the bytes copied so far.
TEST(FileCapture, EachFailureOfOneMember) {
  const std::string content(1024 * 1024 + 10, 'v');  // two reads of data, then the end
  const struct {
    std::string_view name;
    // May be empty, which leaves the blob as the loop wrote it. It runs after that write, so it
    // can replace the file.
    std::function<void(const fs::path& data, const fs::path& stage)> setup;
    std::optional<std::uint64_t> expected_size;
    bool wrong_digest;
    // Starting value of the run's byte total, which brings the 512 GiB limit within reach of a
    // small file. With limit L and content of n bytes, L - n + 1 would end at L + 1 and is
    // refused, while L - n ends exactly at L and passes.
    std::uint64_t captured_before;
    // The checkpoint call at which `between` runs. Rows with 0 leave `between` empty, so the
    // checkpoint must not act for them: calling an empty std::function throws.
    int act_at;
    std::function<void(const fs::path& file)> between;
    std::string_view code, message;
    // Without a value there must be no copy. The growing file leaves its size plus 4, because the
    // appended "more" is read and copied before the mismatch is found; the file cut to 100 bytes
    // before its first read leaves 100.
    std::optional<std::size_t> copied_left;  // bytes of the copy left in the stage
  } cases[] = {
      {"registered size differs", {}, 5, false, 0, 0, {}, "backup/changed", "backup source size differs from registry",
       std::nullopt},
      {"a directory",
       [](const fs::path& d, const fs::path&) {
         // The loop has already written a regular file under this name, and a directory cannot be
         // created over it.
         fs::remove(d / "blobs/k");
         fs::create_directories(d / "blobs/k");
       },
       std::nullopt, false, 0, 0, {}, "backup/incomplete", "backup source is not a regular file", std::nullopt},
      {"a FIFO, never opened",
       [](const fs::path& d, const fs::path&) {
         // The name is taken by the regular file from the loop, so it has to go before a FIFO can
         // be made there.
         fs::remove(d / "blobs/k");
         make_fifo(d / "blobs/k");
       },
       std::nullopt, false, 0, 0, {}, "backup/incomplete", "backup source is not a regular file", std::nullopt},
      {"a missing file", [](const fs::path& d, const fs::path&) { fs::remove(d / "blobs/k"); }, std::nullopt, false, 0, 0,
       {}, "backup/incomplete", "backup source unavailable: No such file or directory (os error 2)", std::nullopt},
      {"same size, other bytes", {}, std::nullopt, true, 0, 0, {}, "backup/changed",
       "backup source changed or failed content verification", content.size()},
      {"grows while read", {}, std::nullopt, false, 0, 2, [](const fs::path& f) { append_text(f, "more"); },
       "backup/changed", "backup source changed or failed content verification", content.size() + 4},
      {"shrinks while read", {}, std::nullopt, false, 0, 1, [](const fs::path& f) { fs::resize_file(f, 100); },
       "backup/changed", "backup source changed or failed content verification", 100},
      {"would pass 512 GiB", {}, std::nullopt, false, kMaxBackupBytes - content.size() + 1, 0, {}, "backup/incomplete",
       "backup exceeds the native 512 GiB capture limit", std::nullopt},
      {"takes the run exactly to 512 GiB", {}, std::nullopt, false, kMaxBackupBytes - content.size(), 0, {}, "", "",
       content.size()},
      {"an existing destination",
       [](const fs::path&, const fs::path& s) { write_text_file(s / "blobs/k", "kept"); },
       std::nullopt, false, 0, 0, {}, "internal", "File exists (os error 17)", std::nullopt},
  };
  for (const auto& c : cases) {
    TempDir dir;
    const fs::path data = dir.path() / "data", stage = dir.path() / "stage";
    write_text_file(data / "blobs/k", content);
    // Only the stage itself is created. A "blobs" folder found in it later was therefore made by
    // the capture, or by the row that puts an existing file there.
    fs::create_directories(stage);
    if (c.setup) c.setup(data, stage);
    FileCapture capture = run_for(data, stage, /*copy=*/true);
    capture.captured_bytes = c.captured_before;
    // A named local, because its call count is read after the run. `between` holds references to
    // the row and to `data`, both of which outlive the capture.
    CountingCheckpoint checkpoint{.act_at = c.act_at, .between = [&] { c.between(data / "blobs/k"); }};
    capture.checkpoint = checkpoint.fn();
    // Kept in a variable because the digest is passed as a string_view; a temporary string inside
    // the optional's expression would need care about its lifetime. It is a well-formed digest of
    // other content, so only the comparison can fail.
    const std::string other = sha256_hex("other");
    const CommandError e = error_of([&] {
      capture_backup_member(capture, "blobs/k", false, c.expected_size,
                            c.wrong_digest ? std::optional<std::string_view>(other) : std::nullopt);
    });
    if (c.code.empty()) {
      EXPECT_EQ(e, kNoError) << c.name;
      // Holds for the single passing row, which starts at the limit less the content's size and
      // must land exactly on it.
      EXPECT_EQ(capture.captured_bytes, kMaxBackupBytes) << c.name;
    } else {
      EXPECT_EQ(e.code, c.code) << c.name;
      EXPECT_EQ(e.message, c.message) << c.name;
      // A failed member is not recorded even when a partial copy of it stays in the stage, so
      // whoever reads `members` sees only completed captures.
      EXPECT_TRUE(capture.members.empty()) << c.name;
    }
    if (c.copied_left) {
      EXPECT_EQ(fs::file_size(stage / "blobs/k"), *c.copied_left) << c.name;
    } else if (c.name == "an existing destination") {
      // The file that was already there must keep its content: the copy has to create its
      // destination and may not truncate or replace one.
      EXPECT_EQ(read_text_file(stage / "blobs/k"), "kept");
    } else {
      EXPECT_FALSE(fs::exists(stage / "blobs")) << c.name << ": nothing is created before the checks pass";
    }
    if (c.name == "would pass 512 GiB") {
      // Zero checkpoint calls show that the limit is tested against the file's size before the
      // read loop starts, so an oversized file costs no reading.
      EXPECT_EQ(checkpoint.calls, 0) << "nothing is read";
    }
  }
}

// The first message a run over `data` gives, walking the installed plugins.
CommandError plugins_error(const fs::path& data, Checkpoint checkpoint = {}) {
  // Source and destination are the same directory, which works because nothing is copied.
  FileCapture capture = run_for(data, data, false);
  capture.checkpoint = std::move(checkpoint);
  return error_of([&] { capture_installed_plugins(capture, "plugins"); });
}

// Each row builds one entry under "plugins" and gives the message of the walk, empty when it must
// pass. The rules apply in layers: the entry's name and type first, then the manifest's type and
// size, then its id, which must equal the directory's name.
TEST(PluginWalk, EntriesDirectlyUnderTheArea) {
  const struct {
    std::string_view name;
    std::function<void(const fs::path& plugins)> setup;
    std::string_view message;
  } cases[] = {
      {"a directory with a capital", [](const fs::path& p) { write_plugin(p / "Reader", "Reader"); },
       "invalid installed plugin directory"},
      {"a name beginning with a dash", [](const fs::path& p) { write_plugin(p / "-x", "-x"); },
       "invalid installed plugin directory"},
      {"a 65-byte name", [](const fs::path& p) { write_plugin(p / std::string(65, 'a'), std::string(65, 'a')); },
       "invalid installed plugin directory"},
      {"a regular file with a valid id", [](const fs::path& p) { write_text_file(p / "notes", "{}"); },
       "invalid installed plugin directory"},
      {"a link with a valid id",
       [](const fs::path& p) {
         // The target is a valid plugin with the matching id, so the link itself is the only
         // reason left for the refusal.
         write_plugin(p.parent_path() / "outside/notes", "notes");
         make_link(p.parent_path() / "outside/notes", p / "notes");
       },
       "invalid installed plugin directory"},
      {"a name that is not UTF-8", [](const fs::path& p) { write_plugin(p / "\xff", "x"); }, "non-UTF8 plugin directory"},
      {"{\"id\": 7}", [](const fs::path& p) { write_text_file(p / "notes/manifest.json", "{\"id\": 7}"); },
       "installed plugin identity mismatch"},
      {"[]", [](const fs::path& p) { write_text_file(p / "notes/manifest.json", "[]"); },
       "installed plugin identity mismatch"},
      {"another id", [](const fs::path& p) { write_plugin(p / "notes", "clock"); }, "installed plugin identity mismatch"},
      {"no manifest", [](const fs::path& p) { fs::create_directories(p / "notes"); }, "No such file or directory (os error 2)"},
      {"a manifest that is a link",
       [](const fs::path& p) {
         write_plugin(p.parent_path() / "outside/notes", "notes");
         // Here the plugin directory is real and only its manifest is a link, which gets past the
         // directory check and reaches the check on opening the manifest.
         fs::create_directories(p / "notes");
         make_link(p.parent_path() / "outside/notes/manifest.json", p / "notes/manifest.json");
       },
       "symlinks cannot be captured as owned backup files"},
      {"a manifest that is a directory", [](const fs::path& p) { fs::create_directories(p / "notes/manifest.json"); },
       "installed plugin manifest is too large"},
      {"a manifest that is a FIFO", [](const fs::path& p) { make_fifo(p / "notes/manifest.json"); },
       "installed plugin manifest is too large"},
      {"a 1,048,577-byte manifest",
       [](const fs::path& p) {
         const std::string head = "{\"id\":\"notes\"}";
         // The head is 14 bytes, so 1,048,563 spaces bring the file to 1,048,577, one byte over 1
         // MiB. JSON allows trailing spaces, so the manifest stays valid and only its size can be
         // refused.
         write_text_file(p / "notes/manifest.json", head + std::string(1'048'577 - head.size(), ' '));
       },
       "installed plugin manifest is too large"},
      {"a 1,048,576-byte manifest",
       [](const fs::path& p) {
         const std::string head = "{\"id\":\"notes\"}";
         // One space fewer than in the row above: 14 + 1,048,562 = 1,048,576 bytes, the largest
         // manifest that passes.
         write_text_file(p / "notes/manifest.json", head + std::string(1'048'576 - head.size(), ' '));
       },
       ""},
      {"hidden host entries", [](const fs::path& p) {
         write_text_file(p / ".candidates/t/manifest.json", "{}");
         // A regular file here would be refused as an invalid plugin directory if its name did not
         // begin with a dot, so the skip has to come before the type check.
         write_text_file(p / ".rollback", "a file");
         write_plugin(p / "notes", "notes");
       },
       ""},
  };
  for (const auto& c : cases) {
    TempDir dir;
    // The area must exist before the setup, because some rows create a link directly in it and a
    // link needs its parent directory.
    fs::create_directories(dir.path() / "plugins");
    c.setup(dir.path() / "plugins");
    const CommandError e = plugins_error(dir.path());
    if (c.message.empty()) {
      EXPECT_EQ(e, kNoError) << c.name;
    } else {
      // Only the text is compared, since the rows mix the walk's own refusals with an error that
      // comes from the file system.
      EXPECT_EQ(e.message, c.message) << c.name;
    }
  }
}

TEST(PluginWalk, HiddenEntriesAreSkippedButCounted) {
  TempDir dir;
  write_text_file(dir.path() / "plugins/.candidates/t/manifest.json", "{}");
  // Both hidden directories have content. Had the walk descended into them, "t" and "notes" would
  // have raised the listed count above the 4 expected below.
  fs::create_directories(dir.path() / "plugins/.rollback/notes");
  write_plugin(dir.path() / "plugins/notes", "notes");
  FileCapture capture = run_for(dir.path(), dir.path(), false);
  capture_installed_plugins(capture, "plugins");
  EXPECT_EQ(capture.listed_entries, 3u + 1u);  // the area's three entries and the plugin's manifest
  // The count of listed entries and the count of members differ on purpose: hidden names and
  // directories use up the listing budget without becoming members, which leaves only the manifest
  // of "notes".
  EXPECT_EQ(collect_captured_files(capture).size(), 1u);
}

TEST(PluginWalk, AMissingAreaCapturesNothingAndAFileInItsPlaceFails) {
  TempDir dir;
  FileCapture capture = run_for(dir.path(), dir.path(), false);
  capture_installed_plugins(capture, "plugins");
  capture_installed_plugins(capture, "bundled-plugins");
  capture_managed_blobs(capture);
  // An absent area is an ordinary state, for instance before a first plugin is installed, and must
  // neither fail nor leave a member.
  EXPECT_TRUE(capture.members.empty());
  // The same run is used again: the refused capture now meets a regular file where it expects a
  // directory, and that must not pass for an absent area.
  write_text_file(dir.path() / "plugins", "not a folder");
  EXPECT_EQ(error_of([&] { capture_installed_plugins(capture, "plugins"); }).message, "Not a directory (os error 20)");
}

// Starts from a valid plugin and adds one entry to its tree. Unlike the names directly under the
// area, hidden names inside a tree are captured, so the skip for dots applies at the top only.
TEST(PluginWalk, InsideATree) {
  const struct {
    std::string_view name;
    std::function<void(const fs::path& tree)> setup;
    std::string_view message;
  } cases[] = {
      {"a link to a file", [](const fs::path& t) { make_link(t / "manifest.json", t / "alias.json"); }, "non-regular plugin file"},
      {"a link to a directory", [](const fs::path& t) { make_link(t.parent_path(), t / "up"); }, "non-regular plugin file"},
      {"a FIFO", [](const fs::path& t) { make_fifo(t / "pipe"); }, "non-regular plugin file"},
      {"a name that is not UTF-8", [](const fs::path& t) { write_text_file(t / "a\xc3", "x"); }, "non-UTF8 plugin file"},
      {"a file 32 levels down",
       [](const fs::path& t) {
         fs::path p = t;
         // Depth counts directories below the plugin: with 32 nested "d" folders the file inside
         // the last one is still accepted.
         for (int i = 0; i < 32; ++i) p /= "d";
         write_text_file(p / "deep.txt", "x");
       },
       ""},
      {"an empty directory 33 levels down",
       [](const fs::path& t) {
         fs::path p = t;
         // One folder deeper than the passing row. No file is in it, so the limit has to be
         // checked on directories as they are entered or listed, and not only on captured files.
         for (int i = 0; i < 33; ++i) p /= "d";
         fs::create_directories(p);
       },
       "plugin tree exceeds backup depth limit"},
      {"hidden files are members", [](const fs::path& t) { write_text_file(t / ".config/x", "x"); }, ""},
  };
  for (const auto& c : cases) {
    TempDir dir;
    write_plugin(dir.path() / "plugins/notes", "notes");
    c.setup(dir.path() / "plugins/notes");
    // A FIFO opened for reading would wait for a writer: the walk must answer without one.
    auto walk = std::async(std::launch::async, [&] { return plugins_error(dir.path()); });
    // The walk runs on its own thread so that a blocking open shows up as a timeout with the row's
    // name instead of hanging the whole test program.
    if (walk.wait_for(std::chrono::seconds(2)) != std::future_status::ready) {
      ADD_FAILURE() << c.name << ": the walk blocked";
      for (const auto& e : fs::directory_iterator(dir.path() / "plugins/notes")) {
        // Opening the write end releases a reader that waits in open, and closing it at once gives
        // that reader the end of the data. Without this, `walk.get()` below would wait forever.
        // O_NONBLOCK keeps this thread from blocking in turn when no reader is there: the open
        // then fails.
        if (e.is_fifo()) ::close(::open(e.path().c_str(), O_WRONLY | O_NONBLOCK));
      }
    }
    const CommandError e = walk.get();
    if (c.message.empty()) {
      EXPECT_EQ(e, kNoError) << c.name;
    } else {
      EXPECT_EQ(e.code, "backup/incomplete") << c.name;
      EXPECT_EQ(e.message, c.message) << c.name;
    }
  }
}

// Records the names the capture opens, in order.
class OpenLog final : public testing_support::ForwardingFileSystem {
 public:
  std::vector<std::string> names;
  // Runs after the name is recorded and before the real open, so a test can change a file in the
  // gap between the capture's check of it and its first read.
  std::function<void(std::string_view name)> on_open;
  // Passes the call on unchanged after logging it, so the capture works on the real files.
  std::error_code open(int dir, const char* name, int flags, mode_t mode, UniqueFd& out) override {
    names.emplace_back(name);
    if (on_open) on_open(name);
    return target().open(dir, name, flags, mode, out);
  }
};

TEST(PluginWalk, VisitsEntriesInUnsignedByteOrderAPrefixFirst) {
  TempDir dir;
  // The files are given in scrambled order, and their names tell the possible orders apart: "B" is
  // 0x42 and "a" is 0x61, so a comparison that ignores case would place "B" elsewhere.
  write_plugin(dir.path() / "plugins/notes", "notes", {{"b", "1"}, {"B", "2"}, {"a.js", "3"}, {"a", "4"}});
  OpenLog log;
  FileCapture capture = run_for(dir.path(), dir.path(), false);
  capture.file_system = &log;
  capture_installed_plugins(capture, "plugins");
  // "manifest.json" is opened twice: first to check the plugin's id, then as an ordinary member in
  // its sorted place after "b". "a" comes before "a.js" because a prefix sorts first.
  EXPECT_EQ(log.names, (std::vector<std::string>{"manifest.json", "B", "a", "a.js", "b", "manifest.json"}));
}

TEST(PluginWalk, AManifestThatGrowsAfterItsSizeCheck) {
  TempDir dir;
  const std::string head = "{\"id\":\"notes\"}";
  const fs::path manifest = dir.path() / "plugins/notes/manifest.json";
  // Exactly at the limit of 1,048,576 bytes, so the size check passes. The hook then adds one byte
  // at the open, and the read finds 1,048,577.
  write_text_file(manifest, head + std::string(1'048'576 - head.size(), ' '));
  OpenLog log;
  log.on_open = [&](std::string_view name) {
    if (name == "manifest.json") append_text(manifest, " ");
  };
  FileCapture capture = run_for(dir.path(), dir.path(), false);
  capture.file_system = &log;
  const CommandError e = error_of([&] { capture_installed_plugins(capture, "plugins"); });
  // The code tells the two cases apart: a manifest found too large beforehand is refused as such,
  // while one that grows after its check is reported as changed.
  EXPECT_EQ(e.code, "backup/changed");
  EXPECT_EQ(e.message, "plugin manifest grew during capture");
}

TEST(PluginWalk, ManifestThatIsNotJsonFailsWithTheParserText) {
  TempDir dir;
  write_text_file(dir.path() / "plugins/notes/manifest.json", "{id");
  const CommandError e = plugins_error(dir.path());
  EXPECT_EQ(e.code, "internal");
  // The wording belongs to the JSON parser, so the test asks only that some text reaches the
  // caller.
  EXPECT_FALSE(e.message.empty());
}

// The blob area is flat: unlike a plugin tree it may hold no folder, and one unsuitable entry
// fails the whole walk instead of being skipped.
TEST(ManagedBlobs, OnlyRegularFilesDirectlyUnderBlobs) {
  const struct {
    std::string_view name;
    std::function<void(const fs::path& blobs)> setup;
    std::string_view message;
  } cases[] = {
      {"a sub-directory", [](const fs::path& b) { fs::create_directories(b / "sub"); }, "non-regular managed blob"},
      {"a link", [](const fs::path& b) { make_link(b / "a", b / "alias"); }, "non-regular managed blob"},
      {"a FIFO", [](const fs::path& b) { make_fifo(b / "pipe"); }, "non-regular managed blob"},
      {"a name that is not UTF-8", [](const fs::path& b) { write_text_file(b / "\xfe", "x"); }, "non-UTF8 managed blob"},
  };
  for (const auto& c : cases) {
    TempDir dir;
    // A valid blob stands beside the bad entry. It is also the target of the row "a link", so that
    // link points to an acceptable file and is refused for being a link.
    write_text_file(dir.path() / "blobs/a", "x");
    c.setup(dir.path() / "blobs");
    FileCapture capture = run_for(dir.path(), dir.path(), false);
    const CommandError e = error_of([&] { capture_managed_blobs(capture); });
    EXPECT_EQ(e.code, "backup/incomplete") << c.name;
    EXPECT_EQ(e.message, c.message) << c.name;
  }
}

// Three blobs on disk are walked with the counters preset just below their limits. 99,997 + 3 =
// 100,000 passes and 99,998 + 3 = 100,001 does not, for members and for listed entries alike.
TEST(CaptureLimits, MembersAndListedEntries) {
  TempDir dir;
  for (const char* name : {"a", "b", "c"}) write_text_file(dir.path() / "blobs" / name, name);
  const struct {
    std::string_view name;
    std::size_t members_before;
    std::uint64_t listed_before;
    // The listing message speaks of plugin trees even though blobs are walked here, because both
    // kinds of walk draw on the same `listed_entries` budget.
    std::string_view message;  // of the blob walk; empty: passes
  } cases[] = {
      {"the 100,000th member", 99'997, 0, ""},
      {"the 100,001st member", 99'998, 0, "too many or duplicate backup members"},
      {"a listing that reaches 100,000 entries", 0, 99'997, ""},
      {"a listing that passes 100,000 entries", 0, 99'998, "too many plugin tree entries"},
      {"a listing after the budget is spent", 0, 100'000, "too many plugin tree entries"},
  };
  for (const auto& c : cases) {
    FileCapture capture = run_for(dir.path(), dir.path(), false);
    for (std::size_t i = 0; i < c.members_before; ++i) {
      // The filler paths lie outside "blobs/". A filler that shared a path with a blob would fail
      // as a duplicate, which has the same message as the limit, and the row would pass for the
      // wrong reason.
      const std::string path = "plugins/x/" + std::to_string(i);
      capture.members.emplace(path, CapturedFile{path, 0, std::string(kEmptySha)});
    }
    capture.listed_entries = c.listed_before;
    const CommandError e = error_of([&] { capture_managed_blobs(capture); });
    if (c.message.empty()) {
      EXPECT_EQ(e, kNoError) << c.name;
    } else {
      EXPECT_EQ(e.code, "backup/incomplete") << c.name;
      EXPECT_EQ(e.message, c.message) << c.name;
    }
  }
  // A fresh run far below the limit, so the second capture of the same path can be refused only as
  // a duplicate.
  FileCapture capture = run_for(dir.path(), dir.path(), false);
  capture_backup_member(capture, "blobs/a", false, std::nullopt, std::nullopt);
  EXPECT_EQ(error_of([&] { capture_backup_member(capture, "blobs/a", false, std::nullopt, std::nullopt); }).message,
            "too many or duplicate backup members");
}

TEST(FileCapture, ACancelBetweenTwoMembersStopsBeforeTheNextRead) {
  TempDir dir;
  write_text_file(dir.path() / "blobs/a", "first");
  write_text_file(dir.path() / "blobs/b", "second");
  std::atomic<bool> cancelled{false};
  FailingFileSystem disk;
  FileCapture capture = run_for(dir.path(), dir.path(), false);
  capture.file_system = &disk;
  // The lambda reads `capture` by reference and so sees the member count as it stands at each
  // call. The checkpoint throws, and that exception is how a cancel leaves the walk.
  capture.checkpoint = [&] {
    // Another thread would set the flag; here it is set once the first member is recorded.
    if (capture.members.size() == 1) cancelled = true;
    if (cancelled) throw CommandError::backup_cancelled("Backup task cancelled");
  };
  const CommandError e = error_of([&] { capture_managed_blobs(capture); });
  EXPECT_EQ(e.code, "backup/cancelled");
  EXPECT_EQ(e.message, "Backup task cancelled");
  // The member finished before the cancel stays recorded; the single open counted below shows that
  // the next file was not touched.
  EXPECT_EQ(capture.members.size(), 1u);
  EXPECT_EQ(disk.calls(FileCall::Read), 2);  // the first member's data and its end; nothing of the second
  EXPECT_EQ(disk.calls(FileCall::Open), 1);
}

// In an export a member whose file does not open or read is refused with the file system's error and the
// item the caller names it by (a blob's key), and a plugin manifest so with its tree: the user finds the
// file that a denied permission or a failing disk keeps. A cancel that comes between two reads stays the
// run's own, naming nothing.
TEST(FileCapture, AnExportNamesTheMemberWhoseFileDoesNotOpenOrRead) {
  TempDir dir;
  write_plugin(dir.path() / "plugins/notes", "notes", {{"main.js", "n()"}});
  write_text_file(dir.path() / "blobs/bookfile%3A1", "book one");
  const struct {
    const char* rule;
    FileCall call;
    int err;
    // Chooses the path under test: a plugin walk, which must name the tree by itself, or a single
    // member, for which the caller supplies the item name.
    bool plugin;
    CommandError refused;
  } cases[] = {
      {"a book file without read permission", FileCall::Open, EACCES, false,
       CommandError::fs_permission("Permission denied (os error 13): bookfile:1")},
      {"a book file whose read fails", FileCall::Read, EIO, false,
       CommandError::internal("Input/output error (os error 5): bookfile:1")},
      {"a plugin manifest without read permission", FileCall::Open, EACCES, true,
       CommandError::fs_permission("Permission denied (os error 13): plugins/notes")},
  };
  for (const auto& c : cases) {
    FailingFileSystem disk;
    disk.fail(c.call, c.err);
    FileCapture capture = run_for(dir.path(), dir.path(), false);
    capture.for_export = true;
    capture.file_system = &disk;
    // The whole error is compared, so the code counts as well: EACCES becomes a permission error
    // and EIO an internal one, each with the item's name after the system's text.
    EXPECT_EQ(error_of([&] {
                if (c.plugin) capture_installed_plugins(capture, "plugins");
                else capture_backup_member(capture, "blobs/bookfile%3A1", false, std::nullopt, std::nullopt, "bookfile:1");
              }),
              c.refused)
        << c.rule;
  }
  FileCapture capture = run_for(dir.path(), dir.path(), false);
  capture.for_export = true;
  // Throws at its first call, inside a capture that does have an item name. The expected error
  // carries no ": bookfile:1", so the naming must wrap file errors only and let a cancel through.
  capture.checkpoint = [] { throw CommandError::backup_cancelled("Backup task cancelled"); };
  EXPECT_EQ(error_of([&] { capture_backup_member(capture, "blobs/bookfile%3A1", false, std::nullopt, std::nullopt, "bookfile:1"); }),
            CommandError::backup_cancelled("Backup task cancelled"));
}

TEST(FileCapture, AFullDiskDuringTheCopyLeavesTheLiveFilesAlone) {
  TempDir dir;
  const fs::path data = dir.path() / "data", stage = dir.path() / "stage";
  write_data_dir(data);
  fs::create_directories(stage);
  const Tree before = tree_of(data);
  // The blobs include one empty file and one larger than a single read. With only two non-empty
  // blobs, a third write happens only because the large one takes several, so that fault falls in
  // the middle of a copy.
  const struct {
    FileCall call;
    int nth;
  } faults[] = {{FileCall::Write, 1}, {FileCall::Write, 3}, {FileCall::Fsync, 1}, {FileCall::Fsync, 3}};
  for (const auto& f : faults) {
    // Each round needs an empty stage. A copy left from the round before would fail with "File
    // exists" and hide the full disk.
    fs::remove_all(stage);
    fs::create_directories(stage);
    FailingFileSystem disk;
    disk.fail(f.call, ENOSPC, f.nth);
    FileCapture capture = run_for(data, stage, /*copy=*/true);
    capture.file_system = &disk;
    // Collecting is part of the guarded call because flushes may still be pending when the walk
    // returns; a failing flush may surface in either step.
    const CommandError e = error_of([&] {
      capture_managed_blobs(capture);
      collect_captured_files(capture);
    });
    EXPECT_EQ(e.code, "fs/no-space") << static_cast<int>(f.call) << " " << f.nth;
    EXPECT_EQ(tree_of(data), before) << static_cast<int>(f.call) << " " << f.nth;
  }
}

TEST(FileCapture, EveryOneOfManyCopiesIsFlushedAndAFailedFlushStopsTheRun) {
  TempDir dir;
  const fs::path data = dir.path() / "data", stage = dir.path() / "stage";
  constexpr int kBlobs = 300;  // several bursts of flushes
  for (int i = 0; i < kBlobs; ++i) write_text_file(data / "blobs" / ("b%3A" + std::to_string(i)), std::to_string(i));
  {
    fs::create_directories(stage);
    FailingFileSystem disk;
    FileCapture capture = run_for(data, stage, /*copy=*/true);
    capture.file_system = &disk;
    capture_managed_blobs(capture);
    const std::vector<CapturedFile> files = collect_captured_files(capture);
    ASSERT_EQ(files.size(), static_cast<std::size_t>(kBlobs));
    // Exactly one flush per copy: grouping them must neither skip a file nor flush one twice.
    EXPECT_EQ(disk.calls(FileCall::Fsync), kBlobs);
    for (const CapturedFile& f : files) EXPECT_EQ(sha256sum_of(stage / f.path), f.sha256) << f.path;
  }
  // A flush that fails while copies are still being made ends the run there, not after the last copy.
  fs::remove_all(stage);
  fs::create_directories(stage);
  FailingFileSystem disk;
  disk.fail(FileCall::Fsync, ENOSPC, 2);
  FileCapture capture = run_for(data, stage, /*copy=*/true);
  capture.file_system = &disk;
  // Nothing is collected here, so the error has to come out of the walk itself. The member count
  // below then shows that the walk stopped before its 300th blob.
  const CommandError e = error_of([&] { capture_managed_blobs(capture); });
  EXPECT_EQ(e.code, "fs/no-space");
  EXPECT_LT(capture.members.size(), static_cast<std::size_t>(kBlobs));
}

TEST(FileCapture, WalksWithoutCopyingWriteNothing) {
  TempDir dir;
  write_data_dir(dir.path());
  const Tree before = tree_of(dir.path());
  FailingFileSystem disk;
  FileCapture capture = run_for(dir.path(), dir.path(), false);
  capture.program_source = shipped_source(dir.path());
  capture.file_system = &disk;
  capture_managed_blobs(capture);
  capture_installed_plugins(capture, "plugins");
  capture_installed_plugins(capture, "bundled-plugins");
  capture_backup_member(capture, "secret.key", false, 32, std::nullopt);
  // Guards the zero counts that follow: if the run did not go through `disk`, they would hold
  // without proving anything.
  EXPECT_GT(disk.calls(FileCall::Read), 0);
  for (const FileCall call : {FileCall::Write, FileCall::Fsync, FileCall::Rename, FileCall::Unlink, FileCall::MakeDirectory,
                              FileCall::RemoveDirectory, FileCall::SyncDirectory}) {
    EXPECT_EQ(disk.calls(call), 0) << static_cast<int>(call);
  }
  EXPECT_EQ(tree_of(dir.path()), before);
}

// The two encoders differ in key order. The text form follows the struct, with "path" first; the
// value form sorts by name, which puts "byteSize" before "path". Code that compares or hashes the
// encoded bytes must stay with one form.
TEST(CapturedFileJson, KeysInDeclarationOrderAndSortedInAValue) {
  const CapturedFile file{"blobs/a", 3, std::string(kEmptySha)};
  EXPECT_EQ(json::encode_json_text(file),
            "{\"path\":\"blobs/a\",\"byteSize\":3,\"sha256\":\"" + std::string(kEmptySha) + "\"}");
  EXPECT_EQ(json::encode_json_value(file).dump(),
            "{\"byteSize\":3,\"path\":\"blobs/a\",\"sha256\":\"" + std::string(kEmptySha) + "\"}");
}

}  // namespace
}  // namespace qm::backup
