// External previews on real folders: which file names may be handed to the system, the preview folder
// and its copy, the limits, expiry and exit, the sweep of folders left by an earlier run, and what a
// refused system open leaves behind. The system's opener is a recording double; time is an instant the
// test moves.
#include "resources/external_previews.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>
#include <regex>

#include "support/failing_file_system.h"
#include "support/forwarding_file_system.h"
#include "core/files.h"
#include "resources/resource_test_support.h"
#include "support/scripted_opener.h"
#include "support/test_support.h"

namespace qm::resources {
namespace {

using testing_support::error_of;
using namespace std::chrono_literals;

// This refusal and the next one carry the same code, so the tests compare whole errors: the
// message alone tells which of the two checks answered.
const CommandError kBadName("ui/invalid-target", "Invalid external resource filename");
const CommandError kBadExtension("ui/invalid-target", "External opening requires a supported document or media extension");
using testing::kQuota;

TEST(ExternalPreviewNames, TheFileNameCheck) {
  // Accepted names: capitals in the extension do not matter, a leading dot is fine when a real
  // extension follows, and of several extensions the last one decides. The last-but-one row is 252
  // + 4 = 256 bytes, the longest name that passes; the refusals below have one of 257.
  for (const std::string& name : std::vector<std::string>{"a.PDF", "x.tar.zip", "book.epub", "Page.HTM", "a.html", ".hidden.pdf", "ünï.mp3",
                                 std::string(252, 'x') + ".pdf", "a b (1).jpeg"})
    EXPECT_EQ(error_of([&] { check_external_filename(name); }).code, "none") << name;
  struct Case {
    std::string name;
    CommandError expected;
  };
  // The extension rows show what does not count as one: a name that is just a leading dot and
  // letters, a trailing dot, or a good extension hidden before a bad one. U+00A0 after PDF is not
  // trimmed, so it spoils the extension, while U+009F, a control character that also takes two
  // bytes, spoils the name itself.
  const std::vector<Case> cases = {
      {"a.exe", kBadExtension},  {"name", kBadExtension},       {".epub", kBadExtension},
      {"name.", kBadExtension},  {"..", kBadExtension},         {"a.pdf.exe", kBadExtension},
      {"a.PDF\xC2\xA0", kBadExtension},
      {"", kBadName},            {"a/b.pdf", kBadName},         {"a:b.pdf", kBadName},
      {"a\\b.pdf", kBadName},    {"tab\t.pdf", kBadName},       {"c1\xC2\x9F.pdf", kBadName},
      {std::string(253, 'x') + ".pdf", kBadName},  // 257 bytes
  };
  for (const Case& c : cases) EXPECT_EQ(error_of([&] { check_external_filename(c.name); }), c.expected) << c.name;
}

TEST(ExternalPreviewNames, TheBuiltInExtensionList) {
  const std::vector<std::string> expected = {
      "epub", "pdf",  "txt", "fb2",  "mobi", "azw", "azw3", "cbz",  "cbr", "png",  "jpg", "jpeg", "webp",
      "gif",  "bmp",  "avif", "heic", "mp3", "m4a", "wav",  "ogg",  "flac", "mp4", "m4v", "webm", "mov",
      "rtf",  "docx", "odt", "xlsx", "ods", "pptx", "odp",  "prc",  "kf8", "fbz",  "zip", "html", "htm"};
  // Vectors compare in order, so adding, dropping or moving an extension in the list means
  // changing the expected one too.
  EXPECT_EQ(external_preview_extensions(), expected);
}

// The system's opener: records every path and answers what the test scripts.
struct RecordingOpener {
  // Shared, because each function made by open() keeps its own reference: what a test scripts
  // later still reaches it, and the recorded paths land in one place.
  std::shared_ptr<shell::ScriptedOpener> scripted = std::make_shared<shell::ScriptedOpener>();
  SystemOpen open() const {
    return [scripted = scripted](const std::string& path) { return scripted->open(path); };
  }
  std::vector<std::string> opened() const { return scripted->opened(); }
};

class ExternalPreviewsTest : public ::testing::Test {
 protected:
  // Just the temporary folder is made here. The preview root is left out, so the first open in
  // most tests also has to create it.
  ExternalPreviewsTest() { std::filesystem::create_directories(dir.path()); }

  // A source file of `size` bytes, as the resource table would hand it over.
  UniqueFd source(std::string_view content) {
    // The counter gives each source a file of its own, so a second source cannot overwrite one
    // that is still open.
    const auto path = dir.path() / ("source" + std::to_string(++sources));
    // The stream is a temporary that closes at the end of this statement, so the content is in the
    // file before the descriptor is opened.
    std::ofstream(path) << content;
    return UniqueFd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  }
  UniqueFd sparse_source(std::uint64_t size) {
    const auto path = dir.path() / ("source" + std::to_string(++sources));
    UniqueFd fd(::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600));
    // Extending a file this way sets its length without writing data, so a source past the limit
    // costs no disk space.
    EXPECT_EQ(::ftruncate(fd.get(), static_cast<off_t>(size)), 0);
    return fd;
  }
  std::string open(UniqueFd file, std::string_view name) {
    // The clock reads the fixture's now by reference at the moment it is called, so a test moves
    // time by changing that field between opens. The source descriptor is handed over, not lent.
    return open_external_resource(table, root, std::move(file), name, [&] { return now; }, opener.open());
  }
  std::vector<std::filesystem::path> preview_dirs() const {
    std::vector<std::filesystem::path> out;
    // Before the first open there is no root, and iterating over a missing folder would throw; it
    // counts as no previews.
    if (!std::filesystem::exists(root)) return out;
    for (const auto& e : std::filesystem::directory_iterator(root)) out.push_back(e.path());
    // A directory iterator gives no fixed order, and the tests compare whole lists.
    std::sort(out.begin(), out.end());
    return out;
  }

  // The order of these fields matters: root is computed from dir, and the table, declared later,
  // is destroyed earlier, so it removes its previews while the temporary folder still exists.
  testing_support::TempDir dir;
  std::filesystem::path root = dir.path() / "local" / "resource-previews";
  PreviewTable table;
  RecordingOpener opener;
  Instant now = Instant{} + 10h;
  int sources = 0;
};

TEST_F(ExternalPreviewsTest, APreviewFolderHoldsTheCopyUnderItsName) {
  const std::string id = open(source("%PDF-1.7 body"), "a.PDF");
  EXPECT_EQ(id.size(), 36u);
  const auto dirs = preview_dirs();
  ASSERT_EQ(dirs.size(), 1u);
  // regex_match has to cover the whole name, so a suffix longer or shorter than six characters
  // fails as well.
  EXPECT_TRUE(std::regex_match(dirs[0].filename().string(), std::regex("preview-[A-Za-z0-9]{6}"))) << dirs[0];
  EXPECT_EQ(read_file(dirs[0] / "a.PDF"), "%PDF-1.7 body");
  // The system gets the path of the copy inside the preview folder, not that of the source.
  EXPECT_EQ(opener.opened(), (std::vector<std::string>{(dirs[0] / "a.PDF").string()}));
  ASSERT_EQ(table.entries.size(), 1u);
  // "%PDF-1.7 body" is 8 + 1 + 4 = 13 bytes. This recorded size is what later opens count against
  // the byte allowance.
  EXPECT_EQ(table.entries.at(id).size, 13u);
  EXPECT_EQ(table.entries.at(id).dir, dirs[0]);

  // The same name again: a folder of its own.
  open(source("second"), "a.PDF");
  EXPECT_EQ(preview_dirs().size(), 2u);
  EXPECT_EQ(opener.opened().size(), 2u);
}

TEST_F(ExternalPreviewsTest, RefusalsLeaveNothingBehind) {
  // Both names are refused before a folder is made or the system is asked, which the two empty
  // lists below confirm.
  EXPECT_EQ(error_of([&] { open(source("x"), "a.exe"); }), kBadExtension);
  EXPECT_EQ(error_of([&] { open(source("x"), "a/b.pdf"); }), kBadName);
  EXPECT_TRUE(preview_dirs().empty());
  EXPECT_TRUE(opener.opened().empty());

  opener.scripted->fail_opens("no application knows .pdf");
  EXPECT_EQ(error_of([&] { open(source("x"), "a.pdf"); }),
            CommandError("ui/unavailable", "System file association failed: no application knows .pdf"));
  // The double records the path even when it answers with a failure, so one entry means the system
  // was asked once and not tried again.
  EXPECT_EQ(opener.opened().size(), 1u);
  EXPECT_TRUE(preview_dirs().empty()) << "the refused preview is removed at once";
  EXPECT_TRUE(table.entries.empty());

  // The opener works again, so the refusal below can come only from the closed table.
  opener.scripted->fail_opens(std::nullopt);
  close_external_previews(table);
  EXPECT_EQ(error_of([&] { open(source("x"), "a.pdf"); }), CommandError("ui/unavailable", "Application is exiting"));
}

TEST_F(ExternalPreviewsTest, SixteenPreviewsForAnHour) {
  // With T as the starting instant, the previews are made at T, T+1s and so on up to T+15s, and
  // the clock then stands at T+16s.
  for (int i = 0; i < 16; ++i) {
    open(source("tiny"), "p.png");
    now += 1s;
  }
  EXPECT_EQ(error_of([&] { open(source("t"), "p.png"); }), kQuota);
  // From T+16s this moves the clock to T+3600s. The first preview is now 3600 s old and expires,
  // the second is 3599 s old and stays, so exactly one place is free and the table is back at
  // sixteen after the next open.
  now += 3600s - 16s;  // the first is exactly an hour old
  open(source("tiny"), "p.png");
  EXPECT_EQ(table.entries.size(), 16u);
  EXPECT_EQ(preview_dirs().size(), 16u);
  // The newest preview was made at the present instant, so an hour later it too has reached the
  // age limit, and pruning empties both table and root.
  prune_expired_previews(table, now + 3600s);
  EXPECT_TRUE(table.entries.empty());
  EXPECT_TRUE(preview_dirs().empty());
}

TEST_F(ExternalPreviewsTest, TheByteAllowance) {
  // Sizes only: sparse files make the sources without writing them out.
  EXPECT_EQ(error_of([&] { open(sparse_source(kMaxPreviewBytes + 1), "big.zip"); }), kQuota);
  // An entry placed by hand takes up the total except for ten bytes. Its folder is not made; for
  // the limits its size and its creation time are what count.
  table.entries.emplace("live", PreviewEntry{dir.path() / "elsewhere", now, kMaxTotalPreviewBytes - 10});
  // Eleven bytes exceed the ten that are left, while the ten of the next open reach the total
  // exactly and pass.
  EXPECT_EQ(error_of([&] { open(source("01234567890"), "eleven.txt"); }), kQuota);
  EXPECT_NO_THROW(open(source("0123456789"), "ten.txt"));
  // The old entry has to go first, since emplace does not replace a value under an existing key.
  table.entries.erase("live");
  // The recorded sizes now exceed the total. Subtracting them from it in unsigned arithmetic would
  // wrap round to a huge allowance, so this case must count as no room: one byte is refused and
  // zero bytes pass.
  table.entries.emplace("live", PreviewEntry{dir.path() / "elsewhere", now, kMaxTotalPreviewBytes + 5});
  EXPECT_EQ(error_of([&] { open(source("0"), "one.txt"); }), kQuota) << "no room at all";
  EXPECT_NO_THROW(open(source(""), "empty.txt")) << "an empty copy still fits";
}

TEST_F(ExternalPreviewsTest, TheStaleSweep) {
  // Of the four items made here just this one qualifies for removal: a real directory whose name
  // has the prefix, which goes together with its nested content.
  std::filesystem::create_directories(root / "preview-OLD123" / "inner");
  std::ofstream(root / "preview-OLD123" / "inner" / "x.pdf") << "old";
  std::filesystem::create_directories(root / "keep-me");
  std::ofstream(root / "preview-file") << "a plain file";
  // The link has the right prefix but points at the test's own temporary folder. A sweep that
  // followed it would delete everything the test has made.
  std::filesystem::create_directory_symlink(dir.path(), root / "preview-link");
  remove_stale_preview_dirs(table, root);
  EXPECT_TRUE(table.stale_swept);
  EXPECT_EQ(preview_dirs(), (std::vector<std::filesystem::path>{root / "keep-me", root / "preview-file",
                                                                root / "preview-link"}));
  EXPECT_TRUE(std::filesystem::exists(dir.path())) << "a link is removed neither nor followed";
  // Once per run.
  std::filesystem::create_directories(root / "preview-NEW456");
  // The flag makes this call do nothing. Folders of live previews carry the same prefix, so a
  // second sweep in the same run would take them away.
  remove_stale_preview_dirs(table, root);
  EXPECT_TRUE(std::filesystem::exists(root / "preview-NEW456"));
}

TEST_F(ExternalPreviewsTest, AFailedSweepFailsEveryOpenUntilOneSucceeds) {
  // Writing a file does not create its parent folders, so the parent of the root is made first.
  std::filesystem::create_directories(root.parent_path());
  std::ofstream(root) << "a file where the root should be";
  EXPECT_EQ(error_of([&] { remove_stale_preview_dirs(table, root); }).code, "internal");
  EXPECT_FALSE(table.stale_swept);
  // While the flag is unset, an open runs the sweep itself and passes its failure on before the
  // system is asked. Once the obstacle is gone, the next open sweeps, sets the flag and goes
  // through without a separate call.
  const CommandError failure = error_of([&] { open(source("x"), "a.pdf"); });
  EXPECT_EQ(failure.code, "internal");
  EXPECT_TRUE(opener.opened().empty());
  std::filesystem::remove(root);
  EXPECT_NO_THROW(open(source("x"), "a.pdf"));
  EXPECT_TRUE(table.stale_swept);
}

TEST_F(ExternalPreviewsTest, TheExitCleanupAndTheTablesEnd) {
  open(source("one"), "one.txt");
  open(source("two"), "two.txt");
  close_external_previews(table);
  EXPECT_TRUE(table.closing);
  EXPECT_TRUE(table.entries.empty());
  EXPECT_TRUE(preview_dirs().empty());

  {
    // The fixture's table is closed and would refuse, hence a second one. It sweeps the root on
    // its first open, which would also remove folders belonging to another table; none are left at
    // this point.
    PreviewTable other;
    open_external_resource(other, root, source("three"), "three.txt", [&] { return now; }, opener.open());
    EXPECT_EQ(preview_dirs().size(), 1u);
  }
  EXPECT_TRUE(preview_dirs().empty()) << "dropping the table removes its previews";
}

TEST_F(ExternalPreviewsTest, AnOpenFailedAtAnyFileCallLeavesNoPreviewBehind) {
  // The root is there from the start, so that every open below makes the same calls.
  std::filesystem::create_directories(root);
  int calls = 0;
  {
    // This run has no failure set and serves to learn how many file calls one open makes; the loop
    // below then fails each of them in turn.
    FailingFileSystem counting;
    PreviewTable counted(counting);
    open_external_resource(counted, root, source("copied bytes"), "a.pdf", [&] { return now; }, opener.open());
    calls = counting.total_calls();
    // A floor rather than an exact number: further file calls in an open just make the loop
    // longer.
    EXPECT_GE(calls, 7) << "the root, its open, the sweep's, the folder, its open, the copy's open, write, flush";
  }
  EXPECT_TRUE(preview_dirs().empty());
  for (int n = 1; n <= calls; ++n) {
    SCOPED_TRACE("call " + std::to_string(n));
    // Declared before the table, so that it is still there when the table's destructor removes
    // previews through it.
    FailingFileSystem fs;
    PreviewTable failing(fs);
    const std::size_t opened = opener.opened().size();
    fs.fail_nth(ENOSPC, n);
    std::string id;
    // Either result is accepted. A call whose failure stops the open must surface as the no-space
    // error and leaves id empty; if the open gets by without that call, id is set and the preview
    // must be complete.
    try {
      id = open_external_resource(failing, root, source("copied bytes"), "a.pdf", [&] { return now; }, opener.open());
    } catch (const CommandError& e) {
      EXPECT_EQ(e, CommandError("fs/no-space", "No space left on device (os error 28)"));
    }
    // Proves that the chosen call was really reached, so no round passes without a failure.
    EXPECT_TRUE(fs.failed());
    if (id.empty()) {
      EXPECT_TRUE(preview_dirs().empty()) << "no folder is left";
      EXPECT_TRUE(failing.entries.empty());
      EXPECT_EQ(opener.opened().size(), opened) << "the system is not asked to open a partial copy";
      // The retry uses the same table, which shows that a failed open does not spoil it for later
      // ones.
      fs.heal();
      id = open_external_resource(failing, root, source("copied bytes"), "a.pdf", [&] { return now; }, opener.open());
    }
    const auto dirs = preview_dirs();
    ASSERT_EQ(dirs.size(), 1u);
    EXPECT_EQ(read_file(dirs[0] / "a.pdf"), "copied bytes");
    EXPECT_EQ(failing.entries.at(id).size, 12u);
    // Each round has to end with an empty root, because the next one counts the folders in it.
    close_external_previews(failing);
    EXPECT_TRUE(preview_dirs().empty());
  }
}

// The real file system, but the source grows by `more` bytes just as the copy starts.
class GrowingSource final : public testing_support::ForwardingFileSystem {
 public:
  GrowingSource(std::filesystem::path source, std::string more) : source_(std::move(source)), more_(std::move(more)) {}
  std::error_code write_from(int fd, int in, std::uint64_t in_offset, std::uint64_t count) override {
    // The bytes are appended after the caller has chosen its count and before the real copy runs,
    // so the source is longer than when it was opened. The stream closes within the statement,
    // which puts them in the file in time. A copy made in several calls would meet fresh growth at
    // each one.
    std::ofstream(source_, std::ios::app) << more_;
    return target().write_from(fd, in, in_offset, count);
  }

 private:
  std::filesystem::path source_;
  std::string more_;
};

TEST_F(ExternalPreviewsTest, ASourceThatGrowsDuringTheCopyIsCopiedWhileItFits) {
  const auto path = dir.path() / "growing";
  const struct {
    // The source has 10 bytes when opened and 13 when copied. Room for 13 is just enough; room for
    // 12 would do for the first size but not for the grown one, so the limit has to hold for what
    // is really copied.
    std::uint64_t room;  // bytes of the allowance left, through an entry that takes the rest
    bool fits;
  } cases[] = {{13, true}, {12, false}};
  for (const auto& c : cases) {
    // Truncated for each round, since the round before left the file with the appended bytes.
    std::ofstream(path, std::ios::trunc) << "0123456789";
    GrowingSource fs(path, "abc");
    PreviewTable grown(fs);
    grown.entries.emplace("live", PreviewEntry{dir.path() / "elsewhere", now, kMaxTotalPreviewBytes - c.room});
    UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (c.fits) {
      const std::string id =
          open_external_resource(grown, root, std::move(fd), "g.txt", [&] { return now; }, opener.open());
      // The entry records the 13 bytes copied, not the 10 that were there at the start; otherwise
      // the allowance would be counted too low.
      EXPECT_EQ(grown.entries.at(id).size, 13u);
      EXPECT_EQ(read_file(grown.entries.at(id).dir / "g.txt"), "0123456789abc");
    } else {
      EXPECT_EQ(error_of([&] {
                  open_external_resource(grown, root, std::move(fd), "g.txt", [&] { return now; }, opener.open());
                }),
                kQuota);
      EXPECT_TRUE(preview_dirs().empty());
    }
    // The entry placed by hand is taken out first, so that closing deals just with previews that
    // an open created.
    grown.entries.erase("live");
    close_external_previews(grown);
  }
}

TEST_F(ExternalPreviewsTest, TheSourceIsClosedWhateverHappens) {
  // A baseline instead of zero, compared after one open that succeeds, one refused for its name
  // and one refused by the system. Each takes over its source descriptor and must close it.
  const std::size_t before = testing::open_files_in(dir.path());
  open(source("ok"), "ok.txt");
  EXPECT_EQ(error_of([&] { open(source("x"), "bad.exe"); }), kBadExtension);
  opener.scripted->fail_opens("refused");
  EXPECT_EQ(error_of([&] { open(source("x"), "refused.txt"); }).code, "ui/unavailable");
  EXPECT_EQ(testing::open_files_in(dir.path()), before);
}

}  // namespace
}  // namespace qm::resources
