// The blob half of a restore's selection over a library planned for real: which blobs the reader's
// choices take from the backup, and the file operations those blobs and the programs taken from the
// backup turn into.
#include "restore/5_apply/apply_blob_selection.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <filesystem>
#include <fstream>

#include "restore/5_apply/blob_restore_fixture.h"
#include "support/failing_file_system.h"
#include "support/test_support.h"

namespace qm::restore {
// gtest's printer of a file operation (found by argument lookup, so it lives beside the type).
void PrintTo(const RestoreFileOperation& op, std::ostream* os) {
  *os << op.path << " before " << (op.before ? op.before->sha256 : "none") << " after ";
  // `after` is a variant: a StagedRestoreFile carries bytes to place, and the monostate means the
  // path ends up without a file, so a removal prints its old hash followed by "after none".
  if (const auto* staged = std::get_if<StagedRestoreFile>(&op.after))
    *os << staged->source << " " << staged->digest.sha256;
  else
    *os << "none";
}
}  // namespace qm::restore

namespace qm::restore::testing {
namespace {

namespace fs = std::filesystem;
using testing_support::expect_error;

// Missing and surplus choices are refused with this one text, so the message cannot tell the cases
// below apart; their names in the trace do.
constexpr std::string_view kBlobChoicesRefused = "Every differing source blob needs an explicit file choice";

struct BlobSelectionTest : BlobPlanFixture {};

TEST_F(BlobSelectionTest, ALibraryEqualToItsBackupNeedsNoChoiceAndTakesEveryBlob) {
  library.put_blob("cover:same", "same bytes");
  // The backup is staged straight after the blob is stored and the library is not touched again,
  // so both sides hold equal bytes when plan() compares them.
  park(library.stage_backup());
  plan();
  with_planned([&](PlannedRestore& planned) {
    ASSERT_EQ(planned.files.at(kSameBlob).kind, FileMatchKind::Same);
    // An empty choice map is complete when nothing differs, and the equal blob is still taken: the
    // set names the blobs the backup supplies, not just those that need copying.
    EXPECT_EQ(check_blob_choices(planned, {}), TakenBlobPaths{kSameBlob});
    // Even a choice that would change nothing is refused, whichever side it names.
    for (const Side side : {Side::source, Side::target}) {
      SCOPED_TRACE(side_name(side));
      expect_error([&] { (void)check_blob_choices(planned, {{kSameBlob, side}}); }, "backup/incomplete", kBlobChoicesRefused);
    }
  });
}

TEST_F(BlobSelectionTest, EveryDifferingBlobNeedsAChoiceAndNothingElseMay) {
  plan_changed_blobs();
  with_planned([&](PlannedRestore& planned) {
    // The rows below rest on these three kinds, so a plan that classes a blob otherwise ends the
    // lambda here instead of failing row after row.
    ASSERT_EQ(planned.files.at(kChangedBlob).kind, FileMatchKind::Different);
    ASSERT_EQ(planned.files.at(kGoneBlob).kind, FileMatchKind::SourceOnly);
    ASSERT_EQ(planned.files.at(kNewBlob).kind, FileMatchKind::TargetOnly);
    struct Row {
      std::string name;
      BlobFileChoices files;
      std::optional<TakenBlobPaths> taken;  // none: refused
    };
    // A choice is due for exactly two paths, the changed blob and the gone one. The row with a
    // path the plan lacks has two entries, the right number, but one names cover:other and the
    // gone blob is left out, so comparing counts alone would let it through.
    for (const Row& row : std::vector<Row>{
             {"no choice at all", {}, std::nullopt},
             {"a differing blob without a choice", {{kChangedBlob, Side::source}}, std::nullopt},
             {"a choice for a blob equal on both sides",
              {{kChangedBlob, Side::source}, {kGoneBlob, Side::source}, {kSameBlob, Side::source}},
              std::nullopt},
             {"a choice for a blob only the library has",
              {{kChangedBlob, Side::source}, {kGoneBlob, Side::source}, {kNewBlob, Side::target}},
              std::nullopt},
             {"a choice for a path the plan lacks",
              {{kChangedBlob, Side::source}, {blob_path("cover:other"), Side::source}},
              std::nullopt},
             {"both from the backup",
              {{kChangedBlob, Side::source}, {kGoneBlob, Side::source}},
              TakenBlobPaths{kChangedBlob, kGoneBlob, kSameBlob}},
             {"the live bytes of the changed blob",
              {{kChangedBlob, Side::target}, {kGoneBlob, Side::source}},
              TakenBlobPaths{kGoneBlob, kSameBlob}},
             {"nothing differing from the backup",
              {{kChangedBlob, Side::target}, {kGoneBlob, Side::target}},
              TakenBlobPaths{kSameBlob}}}) {
      SCOPED_TRACE(row.name);
      if (row.taken) {
        // The taken set is the equal blobs plus those chosen "source": with the changed blob on
        // target and the gone one on source it is {gone, same}.
        EXPECT_EQ(check_blob_choices(planned, row.files), *row.taken);
      } else {
        expect_error([&] { (void)check_blob_choices(planned, row.files); }, "backup/incomplete", kBlobChoicesRefused);
      }
    }
  });
}

// What the restore puts at a path, as the file restore receives it.
RestoreFileOperation expected_file_operation(const PlannedRestore& planned, const std::string& path, const std::string& member) {
  // Starts as an operation with no live file and nothing to place; the two conditions below fill
  // in whichever half applies.
  RestoreFileOperation op{path, std::nullopt, std::monostate{}};
  // The digest comes from the inventory held by the plan, not from a fresh read of the disk; a
  // path absent there keeps `before` empty.
  if (const auto live = planned.inventory.files.find(path); live != planned.inventory.files.end())
    op.before = FileDigest{live->second.byte_size, live->second.sha256};
  // An empty member stands for a removal. Path and member are separate because a program may move:
  // bundled-plugins/notes/main.js in the backup lands at plugins/notes/main.js.
  if (!member.empty()) {
    // The member must be on the backup side of the plan: at() throws for an unknown name, and
    // `source` has to be set.
    const backup::CapturedFile& staged = *planned.files.at(member).source;
    op.after = StagedRestoreFile{planned.opened.stage.directory() / member, {staged.byte_size, staged.sha256}};
  }
  return op;
}

TEST_F(BlobSelectionTest, TakenBlobsChangeOnlyWhatDiffersFromTheLiveFiles) {
  plan_changed_blobs();
  with_planned([&](PlannedRestore& planned) {
    const TakenBlobPaths taken = check_blob_choices(planned, {{kChangedBlob, Side::source}, {kGoneBlob, Side::source}});
    int checkpoints = 0;
    const std::vector<RestoreFileOperation> ops = apply_blob_selection(planned, taken, {}, [&] { ++checkpoints; });
    // The equal blob needs no copy; the deleted one has no live file to replace.
    EXPECT_EQ(ops, (std::vector<RestoreFileOperation>{expected_file_operation(planned, kChangedBlob, kChangedBlob),
                                                      expected_file_operation(planned, kGoneBlob, kGoneBlob)}));
    // Checked apart from the comparison above, because expected_file_operation derives `before`
    // from the same inventory and would agree with a wrong entry in it.
    EXPECT_FALSE(ops[1].before);
    // Three blobs are taken (changed, gone, same) and they make three paths, so 3 + 3 = 6; the
    // lower bound leaves room for further calls.
    EXPECT_GE(checkpoints, 6) << "per taken blob and per selected path at least";

    // Chosen "target", the changed blob keeps its live file: no operation at all.
    const TakenBlobPaths kept = check_blob_choices(planned, {{kChangedBlob, Side::target}, {kGoneBlob, Side::target}});
    // `kept` holds just the equal blob, whose live bytes already match, and the gone blob stays
    // absent. An empty checkpoint function is accepted as well.
    EXPECT_EQ(apply_blob_selection(planned, kept, {}, {}), std::vector<RestoreFileOperation>{});
  });
}

// Each taken blob's staged bytes are read against the plan before the file restore is handed them.
TEST_F(BlobSelectionTest, AStagedBlobChangedAfterPlanningIsRefused) {
  plan_changed_blobs();
  with_planned([&](PlannedRestore& planned) {
    const TakenBlobPaths taken = check_blob_choices(planned, {{kChangedBlob, Side::source}, {kGoneBlob, Side::source}});
    FailingFileSystem disk;
    disk.fail(FileCall::Read, EIO);
    // Which error comes out is left open here; failed() below then shows that the injected EIO was
    // really reached.
    EXPECT_NE(testing_support::error_of([&] { (void)apply_blob_selection(planned, taken, {}, {}, disk); }),
              testing_support::kNoError);
    EXPECT_TRUE(disk.failed()) << "the staged bytes are read through the file-system seam";

    const fs::path staged = planned.opened.stage.directory() / kGoneBlob;
    // The size still matches the plan, so only the digest can reveal the change. The stream is a
    // temporary that closes at the end of the statement, so the bytes are written out before the
    // next call reads them.
    std::ofstream(staged, std::ios::binary | std::ios::trunc) << "GONE BYTES";  // the same size
    expect_error([&] { (void)apply_blob_selection(planned, taken, {}, {}); }, "backup/changed",
                 "backup member content changed");
    // With the file gone, the file system's own error code comes through instead of
    // backup/changed.
    fs::remove(staged);
    EXPECT_EQ(testing_support::error_of([&] { (void)apply_blob_selection(planned, taken, {}, {}); }).code,
              "fs/not-found");
  });
}

TEST_F(BlobSelectionTest, AProgramFromTheBackupReplacesTheTreeAtItsDestination) {
  // One string serves both the staged and the live copy of notes, which makes the two manifests
  // byte-equal and keeps that path out of the expected operations.
  const std::string manifest = R"({"id":"notes","name":"Notes","version":"1.0.0","main":"main.js","schemaVersion":1})";
  plan_changed_blobs([&](StagedBackup& staged) {
    staged.put("bundled-plugins/notes/manifest.json", manifest);
    staged.put("bundled-plugins/notes/main.js", "notes 1");
    staged.put("bundled-plugins/notes/lib/util.js", "util 1");
    staged.put("plugins/zeta/manifest.json", R"({"id":"zeta","name":"Zeta","version":"1.0.0","main":"main.js","schemaVersion":1})");
    staged.put("plugins/zeta/main.js", "zeta 1");
    // The library has a user-installed notes tree of its own by the time of the restore.
    live_file("plugins/notes/manifest.json", manifest);
    live_file("plugins/notes/main.js", "notes 2");
    live_file("plugins/notes/stale.js", "stale");
  });
  with_planned([&](PlannedRestore& planned) {
    // Takes the digest from the plan so that the reference matches the staged tree. It works for
    // roots the backup holds; an unlisted root throws and fails the test.
    const auto tree = [&](const std::string& root) {
      for (const ProgramTreeComparison& t : planned.programs)
        if (t.root == root) return ProgramRef{Side::source, root, t.source->digest};
      throw std::runtime_error("no tree " + root);
    };
    const TakenBlobPaths taken = check_blob_choices(planned, {{kChangedBlob, Side::target}, {kGoneBlob, Side::source}});
    // Listed out of path order, with a live program and a data-only plugin that change no file.
    const std::vector<SelectedProgram> selected = {
        {"zeta", {}, tree("plugins/zeta"), "plugins/zeta", Side::source},
        {"reader", {}, ProgramRef{Side::target, "plugins/reader", "0"}, "plugins/reader", Side::target},
        {"notes", {}, tree("bundled-plugins/notes"), "plugins/notes", Side::source},
        {"gone", {}, std::nullopt, std::nullopt, Side::source}};
    // Blob and program operations form one list in path order. For notes, lib/util.js is added,
    // main.js goes from "notes 2" to "notes 1", and stale.js, which the backup's tree lacks, is
    // removed.
    EXPECT_EQ(apply_blob_selection(planned, taken, selected, {}),
              (std::vector<RestoreFileOperation>{
                  expected_file_operation(planned, kGoneBlob, kGoneBlob),
                  expected_file_operation(planned, "plugins/notes/lib/util.js", "bundled-plugins/notes/lib/util.js"),
                  expected_file_operation(planned, "plugins/notes/main.js", "bundled-plugins/notes/main.js"),
                  expected_file_operation(planned, "plugins/notes/stale.js", ""),
                  expected_file_operation(planned, "plugins/zeta/main.js", "plugins/zeta/main.js"),
                  expected_file_operation(planned, "plugins/zeta/manifest.json", "plugins/zeta/manifest.json")}))
        << "the equal manifest of notes needs no copy";

    std::vector<SelectedProgram> without = selected;
    // Index 2 is notes, whose program comes from the backup and so needs a destination; gone
    // passes without one because it has no program.
    without[2].destination.reset();
    expect_error([&] { (void)apply_blob_selection(planned, taken, without, {}); }, "backup/incomplete",
                 "Missing selected program destination");
  });
}

TEST_F(BlobSelectionTest, ATakenBlobTheBackupLacksIsRefused) {
  // Without the backup's copy, the blob that was equal on both sides now exists only in the
  // library.
  plan_changed_blobs([](StagedBackup& staged) { staged.remove(kSameBlob); });
  with_planned([&](PlannedRestore& planned) {
    ASSERT_EQ(planned.files.at(kSameBlob).kind, FileMatchKind::TargetOnly);
    // The paths are handed over directly, bypassing check_blob_choices, so apply_blob_selection
    // has to refuse them itself: a blob the backup lost, one only the library has, and one the
    // plan does not list.
    for (const std::string& path : {kSameBlob, kNewBlob, blob_path("cover:other")}) {
      SCOPED_TRACE(path);
      expect_error([&] { (void)apply_blob_selection(planned, {kGoneBlob, path}, {}, {}); }, "backup/incomplete",
                   "Selected blob is missing");
    }
  });
}

}  // namespace
}  // namespace qm::restore::testing
