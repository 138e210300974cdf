#include "restore/files/file_restore.h"

#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/files.h"
#include "restore/files/full_restore_journal.h"
#include "support/failing_file_system.h"
#include "support/forwarding_file_system.h"
#include "support/full_restore_driver.h"
#include "support/test_support.h"

namespace qm::restore {
namespace {

namespace fsys = std::filesystem;
using testing_support::error_of;
using testing_support::kNoError;
using testing_support::managed_test_files;
using testing_support::open_restore_test_connection;
using testing_support::restore_digest_of;
using testing_support::restore_journal_names;
using testing_support::RestoreFilesFixture;

// A key must be 32 bytes long; the table below has one of 31 that is refused.
const std::string kRestoreTestKey(32, 'k');
// Must equal the id spelled out in the operation paths, or the symlink made with it would not lie
// on the path being tested.
const std::string kPluginId = "my-plugin";

// One row of the preparation table. The test calls setup first, then operations, and then
// prepares. The defaults describe an accepted call inside a transaction with no interference. Rows
// are filled by position, so one that sets during_first_copy must also give in_transaction.
struct PreparationCase {
  std::string name;
  std::function<void(RestoreFilesFixture&)> setup;
  std::function<std::vector<RestoreFileOperation>(RestoreFilesFixture&)> operations;
  CommandError expected = kNoError;
  bool in_transaction = true;
  // Runs at the checkpoint before the first read of operation 0's snapshot copy.
  std::function<void(RestoreFilesFixture&)> during_first_copy = {};
};

std::vector<PreparationCase> preparation_cases() {
  const auto none = [](RestoreFilesFixture&) {};
  const auto outside = CommandError::backup_incomplete("Restore file is outside the managed restore scope");
  // Wraps an operation that needs no staged file. It is captured by value because the returned
  // function is called long after this one has ended.
  const auto one = [](RestoreFileOperation op) {
    return [op](RestoreFilesFixture&) { return std::vector<RestoreFileOperation>{op}; };
  };
  // The old content is 11 bytes long. The rows below vary it to 12 bytes, to 10, or to 11 others,
  // and the error depends on both the change and its moment.
  const auto with_old_blob = [](RestoreFilesFixture& f) { f.put("blobs/old", "old content"); };
  // Plans the replacement with the digest of "old content" as the expected state, whatever setup
  // really put there.
  const auto replace_old_blob = [](RestoreFilesFixture& f) {
    return std::vector<RestoreFileOperation>{f.stage("blobs/old", "old content", "new content")};
  };
  return {
      {"in scope: the key, a blob, a deep plugin file", none,
       [](RestoreFilesFixture& f) {
         // One operation for each place a restore may write: the key itself, a file directly under
         // blobs, and a file at any depth below a plugin's directory.
         return std::vector<RestoreFileOperation>{RestoreFilesFixture::credential_key(kRestoreTestKey),
                                                  f.stage("blobs/ab", std::nullopt, "blob"),
                                                  f.stage("plugins/my-plugin/dir/file.js", std::nullopt, "js")};
       }},
      {"a three-part blob path", none, [](RestoreFilesFixture& f) {
         // A blob path has exactly two parts, so a subdirectory below blobs is out of scope.
         return std::vector<RestoreFileOperation>{f.stage("blobs/a/b", std::nullopt, "x")};
       }, outside},
      {"a two-part plugin path", none, [](RestoreFilesFixture& f) {
         // This names the plugin's directory rather than a file in it; a plugin path needs at
         // least three parts.
         return std::vector<RestoreFileOperation>{f.stage("plugins/my-plugin", std::nullopt, "x")};
       }, outside},
      {"a plugin path with an invalid id", none, [](RestoreFilesFixture& f) {
         return std::vector<RestoreFileOperation>{f.stage("plugins/My_Plugin/a.js", std::nullopt, "x")};
       }, outside},
      {"under bundled-plugins", none, [](RestoreFilesFixture& f) {
         // The plugin id is valid here, so the refusal comes from the top directory alone.
         return std::vector<RestoreFileOperation>{f.stage("bundled-plugins/my-plugin/a.js", std::nullopt, "x")};
       }, outside},
      {"a parent step", none, [](RestoreFilesFixture& f) {
         // Refused for its form, with the archive path error, before the question of scope comes
         // up. Resolved, the path would lead out of blobs to the credential key.
         return std::vector<RestoreFileOperation>{f.stage("blobs/../secret.key", std::nullopt, "x")};
       }, CommandError::backup_invalid_archive("non-portable archive member path")},
      {"a backslash", none, [](RestoreFilesFixture& f) {
         // The C++ literal holds a single backslash, which is not accepted as a separator or as
         // part of a name.
         return std::vector<RestoreFileOperation>{f.stage("blobs\\a", std::nullopt, "x")};
       }, CommandError::backup_invalid_archive("invalid archive member path")},
      {"blob names differing in case", none, [](RestoreFilesFixture& f) {
         // The two names are one file on a file system that ignores case, where the second would
         // overwrite the first, so they count as duplicates everywhere.
         return std::vector<RestoreFileOperation>{f.stage("blobs/Ab", std::nullopt, "x"), f.stage("blobs/aB", std::nullopt, "y")};
       }, CommandError::backup_incomplete("Duplicate restore file destination")},
      {"a key over an existing key", [](RestoreFilesFixture& f) { f.put("secret.key", kRestoreTestKey); },
       [](RestoreFilesFixture&) {
         // The before digest matches the key on disk, so the refusal comes from the rule against
         // replacing a key and not from a mismatch.
         auto op = RestoreFilesFixture::credential_key(std::string(32, 'n'));
         op.before = restore_digest_of(kRestoreTestKey);
         return std::vector<RestoreFileOperation>{op};
       }, CommandError::backup_incomplete("An existing credential key cannot be replaced by restore")},
      {"a staged file as the key", none, [](RestoreFilesFixture& f) {
         // The content is a proper 32-byte key and none exists yet; it is refused because a key
         // may arrive only as a credential_key operation, not as a staged file.
         return std::vector<RestoreFileOperation>{f.stage("secret.key", std::nullopt, kRestoreTestKey)};
       }, CommandError::backup_incomplete("An existing credential key cannot be replaced by restore")},
      {"a key of 31 bytes", none, one(RestoreFilesFixture::credential_key(std::string(31, 'k'))),
       CommandError::backup_incomplete("Invalid restored credential key")},
      {"100,001 operations", none, [](RestoreFilesFixture&) {
         // The operations all name the same path, yet the expected error is about their number, so
         // the count has to be checked before the search for duplicates.
         return std::vector<RestoreFileOperation>(100'001, RestoreFilesFixture::removal("blobs/x", std::nullopt));
       }, CommandError::backup_incomplete("Too many restore files")},
      {"no write transaction", none, one(RestoreFilesFixture::removal("blobs/x", std::nullopt)),
       CommandError::backup_incomplete("Restore file preparation requires a database write transaction"), false},
      {"a ready journal without its marker",
       [](RestoreFilesFixture& f) { f.put("full-restore-v1/0d3c7a4e-7f3b-4a43-9f5e-2b1c2d3e4f50/ready.json", "{}"); },
       one(RestoreFilesFixture::removal("blobs/x", std::nullopt)),
       CommandError::backup_incomplete("An interrupted full restore must recover before another restore starts")},
      {"a ready journal whose marker is not true",
       [](RestoreFilesFixture& f) {
         // A marker that is present but holds false must block just like a missing one; looking
         // only for the row would let a second restore start over an interrupted one.
         f.put("full-restore-v1/0d3c7a4e-7f3b-4a43-9f5e-2b1c2d3e4f50/ready.json", "{}");
         auto conn = open_restore_test_connection(f.data);
         conn.exec("INSERT INTO app_kv(key,value_json,updated_at) VALUES ('quire-mark-backup-restore-accepted:"
                   "0d3c7a4e-7f3b-4a43-9f5e-2b1c2d3e4f50','false','now')");
       },
       one(RestoreFilesFixture::removal("blobs/x", std::nullopt)),
       CommandError::backup_incomplete("An interrupted full restore must recover before another restore starts")},
      {"retired and unfinished journals do not block",
       [](RestoreFilesFixture& f) {
         // None of these three is an interrupted restore: a directory with the retired prefix, a
         // journal that never got its ready.json, and a directory whose name is no journal id
         // although it holds a ready.json.
         fsys::create_directories(f.data / "full-restore-v1/retired-0d3c7a4e-7f3b-4a43-9f5e-2b1c2d3e4f50");
         f.put("full-restore-v1/1d3c7a4e-7f3b-4a43-9f5e-2b1c2d3e4f50/0.before", "x");
         f.put("full-restore-v1/not-a-journal/ready.json", "{}");
       },
       one(RestoreFilesFixture::removal("blobs/x", std::nullopt))},
      {"a ready journal with its true marker does not block",
       [](RestoreFilesFixture& f) {
         // The same journal as in the blocking rows above, but with the marker set to true: that
         // restore was accepted, so nothing is left to recover.
         f.put("full-restore-v1/0d3c7a4e-7f3b-4a43-9f5e-2b1c2d3e4f50/ready.json", "{}");
         auto conn = open_restore_test_connection(f.data);
         conn.exec("INSERT INTO app_kv(key,value_json,updated_at) VALUES ('quire-mark-backup-restore-accepted:"
                   "0d3c7a4e-7f3b-4a43-9f5e-2b1c2d3e4f50','true','now')");
       },
       one(RestoreFilesFixture::removal("blobs/x", std::nullopt))},
      {"a destination grown before the copy", [](RestoreFilesFixture& f) { f.put("blobs/old", "old content!"); },
       replace_old_blob, CommandError::backup_changed("Restore file size changed")},
      {"a destination growing during the copy", with_old_blob, replace_old_blob,
       CommandError::backup_changed("Restore source grew while copying"), true,
       [](RestoreFilesFixture& f) { f.put("blobs/old", "old content!"); }},
      {"a destination shrinking during the copy", with_old_blob, replace_old_blob,
       CommandError::backup_changed("Restore file content changed"), true,
       [](RestoreFilesFixture& f) { f.put("blobs/old", "old conten"); }},
      {"a destination of other content", [](RestoreFilesFixture& f) { f.put("blobs/old", "OLD CONTENT"); },
       replace_old_blob, CommandError::backup_changed("Restore file content changed")},
      {"a destination that appeared", [](RestoreFilesFixture& f) { f.put("blobs/new", "surprise"); },
       [](RestoreFilesFixture& f) { return std::vector<RestoreFileOperation>{f.stage("blobs/new", std::nullopt, "x")}; },
       CommandError::backup_changed("Unexpected existing restore destination")},
      {"a staged member that disappeared", none,
       [](RestoreFilesFixture& f) {
         // The staged file is deleted after the operation was built, so the plan still points to a
         // source that no longer exists.
         auto op = f.stage("blobs/new", std::nullopt, "x");
         fsys::remove(std::get<StagedRestoreFile>(op.after).source);
         return std::vector<RestoreFileOperation>{op};
       },
       CommandError::backup_changed("Restore source file disappeared")},
      {"a symlinked parent",
       [](RestoreFilesFixture& f) {
         // Following the link would place the plugin file outside the data directory, so each
         // parent must be a real directory.
         fsys::create_directories(f.tmp.path() / "elsewhere");
         fsys::create_directories(f.data / "plugins");
         fsys::create_directory_symlink(f.tmp.path() / "elsewhere", f.data / "plugins" / kPluginId);
       },
       [](RestoreFilesFixture& f) {
         return std::vector<RestoreFileOperation>{f.stage("plugins/my-plugin/a.js", std::nullopt, "x")};
       },
       CommandError::backup_changed("Restore parent is not an owned directory")},
      {"a parent that is a file", [](RestoreFilesFixture& f) { f.put("plugins/my-plugin", "file"); },
       [](RestoreFilesFixture& f) {
         // The path needs a directory where a file lies; that file must be neither replaced nor
         // removed to make room.
         return std::vector<RestoreFileOperation>{f.stage("plugins/my-plugin/a.js", std::nullopt, "x")};
       },
       CommandError::backup_changed("Restore parent is not an owned directory")},
      {"a directory as destination", [](RestoreFilesFixture& f) { fsys::create_directories(f.data / "blobs/dir"); },
       one(RestoreFilesFixture::removal("blobs/dir", std::nullopt)),
       CommandError::backup_changed("Restore path is not a regular file")},
      {"a symlink as destination",
       [](RestoreFilesFixture& f) {
         // The link's target holds exactly the content that the removal expects, so a check that
         // followed the link would be satisfied. The refusal shows that the link itself is
         // examined.
         f.put("elsewhere", "target");
         fsys::create_directories(f.data / "blobs");
         fsys::create_symlink(f.data / "elsewhere", f.data / "blobs/link");
       },
       one(RestoreFilesFixture::removal("blobs/link", "target")),
       CommandError::backup_changed("Restore path is not a regular file")},
  };
}

class RestoreFilePreparation : public ::testing::TestWithParam<PreparationCase> {};

// Runs each row twice over, in effect: for the error it must give, and for the files outside the
// journal, which must be unchanged whether the call succeeds or not.
TEST_P(RestoreFilePreparation, PreparesOnlyInsideTheJournal) {
  const PreparationCase& c = GetParam();
  RestoreFilesFixture f;
  c.setup(f);
  const auto operations = c.operations(f);
  // Taken after setup and operations, so what the row itself put in place does not look like a
  // change made by the preparation.
  const auto files_before = managed_test_files(f.data);
  auto conn = open_restore_test_connection(f.data);
  if (c.in_transaction) conn.exec("BEGIN IMMEDIATE");
  int checkpoints = 0;
  const backup::Checkpoint checkpoint = [&] {
    // 1: the start, 2: operation 0, 3: the first read of its snapshot.
    if (++checkpoints == 3 && c.during_first_copy) c.during_first_copy(f);
  };
  PreparedRestoreFiles prepared;
  const CommandError error = error_of([&] { prepared = prepare_restore_files(conn, f.data, operations, checkpoint); });
  EXPECT_EQ(error, c.expected);
  auto files_after = managed_test_files(f.data);
  // The row's own callback rewrote this file, so it is left out on both sides of the comparison.
  if (c.during_first_copy) files_after.erase("blobs/old");
  auto expected_files = files_before;
  if (c.during_first_copy) expected_files.erase("blobs/old");
  EXPECT_EQ(files_after, expected_files) << "preparation changed a file outside its journal";
  if (error != kNoError) return;
  ASSERT_EQ(prepared.entries.size(), operations.size());
  // A recovery has just the manifest to go by, so what ready.json decodes to must equal the
  // entries returned in memory.
  const auto manifest = decode_entries_manifest_json(*testing_support::read_restore_test_file(prepared.journal_dir / "ready.json"));
  EXPECT_EQ(manifest.id, prepared.journal_id);
  EXPECT_EQ(manifest.entries, prepared.entries);
  EXPECT_EQ(prepared.journal_dir, f.data / "full-restore-v1" / prepared.journal_id);
  for (std::size_t i = 0; i < operations.size(); ++i) {
    // Journal copies are named by the position of their operation, not by its path: operation 0
    // has "0.after". One exists exactly when the entry has an after digest, so a removal has none.
    const auto after = testing_support::read_restore_test_file(prepared.journal_dir / (std::to_string(i) + ".after"));
    if (prepared.entries[i].after) {
      ASSERT_TRUE(after) << i;
      EXPECT_EQ(restore_digest_of(*after), *prepared.entries[i].after) << i;
    } else {
      EXPECT_FALSE(after) << i;
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Table, RestoreFilePreparation, ::testing::ValuesIn(preparation_cases()),
                         [](const ::testing::TestParamInfo<PreparationCase>& info) {
                           // Test names in gtest must be unique and may not contain spaces or
                           // punctuation, so the sentence naming a row is converted here.
                           return testing_support::case_test_name(info.param.name);
                         });

// The snapshots hold the planned content of each destination that existed, the key's entry the digest of
// its bytes.
TEST(RestoreFilePreparationContent, SnapshotsAndStagesEachOperation) {
  RestoreFilesFixture f;
  f.put("blobs/kept", "kept before");
  f.put("blobs/gone", "gone before");
  auto conn = open_restore_test_connection(f.data);
  conn.exec("BEGIN IMMEDIATE");
  // The operations are numbered 0 to 3 in this order, and the file names read below follow from
  // it: a replacement, a removal, a new key, and a removal of something that was never there.
  const auto prepared = prepare_restore_files(
      conn, f.data,
      {f.stage("blobs/kept", "kept before", "kept after"), RestoreFilesFixture::removal("blobs/gone", "gone before"),
       RestoreFilesFixture::credential_key(kRestoreTestKey), RestoreFilesFixture::removal("blobs/never", std::nullopt)},
      {});
  // Gives an empty optional for a copy that does not exist, so absence can be tested in the same
  // way as content.
  const auto read = [&](std::string_view name) {
    return testing_support::read_restore_test_file(prepared.journal_dir / name);
  };
  EXPECT_EQ(read("0.before"), "kept before");
  EXPECT_EQ(read("0.after"), "kept after");
  EXPECT_EQ(read("1.before"), "gone before");
  EXPECT_FALSE(read("1.after"));
  EXPECT_EQ(read("2.after"), kRestoreTestKey);
  // With nothing there before and nothing to put there, the operation leaves no copies, but it
  // still takes its place in the entries.
  EXPECT_FALSE(read("3.before") || read("3.after"));
  EXPECT_EQ(prepared.entries[2], (Entry{"secret.key", std::nullopt, restore_digest_of(kRestoreTestKey)}));
  EXPECT_EQ(prepared.entries[3], (Entry{"blobs/never", std::nullopt, std::nullopt}));
}

// The copy itself: a source that changes between the probe and the reads, and the temporary file that a
// failed copy never leaves behind.
TEST(RestoreFileCopy, RefusesAChangedSourceAndLeavesNothing) {
  RestoreFilesFixture f;
  f.put("blobs/dest", "destination");
  const auto source = f.staged / "source";
  // The during function runs at the first callback of the copy, after the size was probed and
  // before the content is read; expected is the error this must lead to.
  struct CopyCase {
    std::string content;
    std::function<void()> during;
    CommandError expected;
  };
  // From "abc", a fourth byte is seen as growth; "ab" and "abd" both come out as other content,
  // the first because the size was already accepted and the second because the size never changed.
  // The last case throws from the callback, and its error must come through unaltered.
  const std::vector<CopyCase> cases = {
      {"abc", [&] { testing_support::write_restore_test_file(source, "abcd"); },
       CommandError::backup_changed("Restore source grew while copying")},
      {"abc", [&] { testing_support::write_restore_test_file(source, "ab"); },
       CommandError::backup_changed("Restore file content changed")},
      {"abc", [&] { testing_support::write_restore_test_file(source, "abd"); },
       CommandError::backup_changed("Restore file content changed")},
      {"abc", [&] { throw CommandError::backup_cancelled("Backup task cancelled"); },
       CommandError::backup_cancelled("Backup task cancelled")},
  };
  for (const CopyCase& c : cases) {
    testing_support::write_restore_test_file(source, c.content);
    // Reset for each case so the interference happens once, at the first callback; std::exchange
    // reads the flag and clears it in one step.
    bool first = true;
    EXPECT_EQ(error_of([&] {
                copy_restore_file(source, f.data / "blobs/dest", restore_digest_of(c.content), [&] {
                  if (std::exchange(first, false)) c.during();
                });
              }),
              c.expected);
    EXPECT_EQ(f.get("blobs/dest"), "destination");
    // One directory entry means the destination alone: a temporary file left by the failed copy
    // would make it two.
    EXPECT_EQ(std::distance(fsys::directory_iterator(f.data / "blobs"), fsys::directory_iterator()), 1);
  }
  // A content of several 1 MiB pieces arrives whole.
  std::string big(3 * kRestoreCopyChunkBytes + 17, '\0');
  for (std::size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>(i * 7 + i / 4096);
  testing_support::write_restore_test_file(source, big);
  int reads = 0;
  // The callback counts its own calls, which come once per read, so the number shows how many
  // pieces the copy was made in.
  copy_restore_file(source, f.data / "blobs/dest", restore_digest_of(big), [&] { ++reads; });
  EXPECT_EQ(f.get("blobs/dest"), big);
  EXPECT_EQ(reads, 5);  // four pieces and the read that finds the end
}

// A restore's three kinds of change, and the entry without before or after.
std::vector<RestoreFileOperation> mixed_operations(RestoreFilesFixture& f) {
  f.put("blobs/changed", "changed before");
  f.put("blobs/removed", "removed before");
  return {f.stage("blobs/changed", "changed before", "changed after"),
          RestoreFilesFixture::removal("blobs/removed", "removed before"),
          f.stage("plugins/my-plugin/new/dir/main.js", std::nullopt, "plugin after"),
          RestoreFilesFixture::credential_key(kRestoreTestKey),
          RestoreFilesFixture::removal("blobs/absent", std::nullopt)};
}

// Commits and closes the connection before returning, so the later passes run as they do after an
// accepted restore, from the journal alone.
PreparedRestoreFiles prepare_committed(RestoreFilesFixture& f, const std::vector<RestoreFileOperation>& operations) {
  auto conn = open_restore_test_connection(f.data);
  conn.exec("BEGIN IMMEDIATE");
  auto prepared = prepare_restore_files(conn, f.data, operations, {});
  conn.exec("COMMIT");
  return prepared;
}

// Install and roll back stopped at every file call, then run again, end where uninterrupted runs end.
TEST(RestoreFilePasses, RepeatAfterAPartialRunGivesTheSameFiles) {
  RestoreFilesFixture f;
  const auto operations = mixed_operations(f);
  const auto before = managed_test_files(f.data);
  const auto prepared = prepare_committed(f, operations);
  install_restore_files(prepared, {});
  const auto installed = managed_test_files(f.data);
  EXPECT_EQ(installed.at("blobs/changed"), "changed after");
  EXPECT_FALSE(installed.contains("blobs/removed"));
  EXPECT_EQ(installed.at("plugins/my-plugin/new/dir/main.js"), "plugin after");
  EXPECT_EQ(installed.at("secret.key"), kRestoreTestKey);
  EXPECT_FALSE(installed.contains("blobs/absent"));
  // One uninterrupted round trip sets the two states, installed and before, that the loops below
  // compare with.
  roll_back_restore_files(prepared);
  EXPECT_EQ(managed_test_files(f.data), before);

  int partial_installs = 0;
  // Fails the first file call, then the second, and so on. Once n is larger than the number of
  // calls an install makes, nothing fails and the loop ends, so the range adapts when the pass
  // gains or loses a call.
  for (int n = 1;; ++n) {
    FailingFileSystem failing;
    failing.fail_nth(EIO, n);
    const CommandError error = error_of([&] { install_restore_files(prepared, {}, failing); });
    if (!failing.failed()) break;
    // A failing file call must surface as an error; one that was swallowed would leave a partial
    // install that looks complete.
    EXPECT_NE(error, kNoError) << n;
    ++partial_installs;
    install_restore_files(prepared, {});
    EXPECT_EQ(managed_test_files(f.data), installed) << "install after a partial install stopped at call " << n;
    // Returns to the state before the install, so that the next n meets the same sequence of calls
    // from the start.
    roll_back_restore_files(prepared);
  }
  int partial_roll_backs = 0;
  // The last run of the loop above went through, so the files are installed already; installing
  // again must be harmless, and the roll backs then start from the full state.
  install_restore_files(prepared, {});
  for (int n = 1;; ++n) {
    FailingFileSystem failing;
    failing.fail_nth(EIO, n);
    const CommandError error = error_of([&] { roll_back_restore_files(prepared, failing); });
    if (!failing.failed()) break;
    EXPECT_NE(error, kNoError) << n;
    ++partial_roll_backs;
    // Runs without failures from wherever the stopped roll back left off, with some destinations
    // already restored and others not.
    roll_back_restore_files(prepared);
    EXPECT_EQ(managed_test_files(f.data), before) << "roll back after a partial roll back stopped at call " << n;
    install_restore_files(prepared, {});
  }
  // Guards against loops that end at once: without a lower bound, a pass that made no calls
  // through the given file system would pass the test untried.
  EXPECT_GT(partial_installs, 10);
  EXPECT_GT(partial_roll_backs, 10);
}

// A roll back writes no byte: after a whole install each changed destination is its journal snapshot
// again, under a second name; before any install (or after a first roll back) nothing is renamed or
// removed, every destination staying the very file it was.
TEST(RestoreFilePasses, ARollBackWritesNothingAndUndoesOnlyWhatTheInstallChanged) {
  // The same roll back must handle both starting points, since a recovery may find a journal whose
  // install never began.
  for (const bool installed : {true, false}) {
    SCOPED_TRACE(installed ? "after the install" : "before any install");
    RestoreFilesFixture f;
    const auto operations = mixed_operations(f);
    const auto before = managed_test_files(f.data);
    const auto prepared = prepare_committed(f, operations);
    if (installed) install_restore_files(prepared, {});
    // Remembers which file stood at the destination just before the roll back; equal content alone
    // could not tell a file left in place from a copy of it.
    struct stat original {};
    ASSERT_EQ(::lstat((f.data / "blobs/changed").c_str(), &original), 0);
    // The second run finds the work done and must make no change at all.
    for (int run = 0; run < 2; ++run) {
      FailingFileSystem counting;
      roll_back_restore_files(prepared, counting);
      EXPECT_EQ(managed_test_files(f.data), before) << run;
      EXPECT_EQ(counting.calls(FileCall::Write), 0) << run;
      // The changed and the removed destination each need a second name for their snapshot and a
      // rename into place, both counted as Rename: 2 * 2 = 4.
      EXPECT_EQ(counting.calls(FileCall::Rename), installed && run == 0 ? 4 : 0) << run;  // 2 second names, 2 renames
      // The two unlinks are the plugin file and the key, which did not exist before the restore.
      EXPECT_EQ(counting.calls(FileCall::Unlink), installed && run == 0 ? 2 : 0) << run;
    }
    struct stat now {};
    ASSERT_EQ(::lstat((f.data / "blobs/changed").c_str(), &now), 0);
    struct stat kept {};
    ASSERT_EQ(::lstat((prepared.journal_dir / "0.before").c_str(), &kept), 0);
    // An equal inode number means the same file: after an install the destination shares it with
    // the journal snapshot, otherwise it is still the file that was there.
    EXPECT_EQ(now.st_ino, installed ? kept.st_ino : original.st_ino);
  }
}

// What the install places is read back against its digest: a journal copy altered after the preparation
// (same size, other bytes, or another size) is refused and the destination keeps its content.
TEST(RestoreFilePasses, AnInstallRefusesAJournalCopyAlteredSincePreparation) {
  // "changed aftex" has the 13 bytes of "changed after", so the digest alone can reveal it;
  // "changed" has 7 and is refused by its size.
  const std::vector<std::pair<std::string, CommandError>> alterations = {
      {"changed aftex", CommandError::backup_changed("Restore file content changed")},
      {"changed", CommandError::backup_changed("Restore file size changed")},
  };
  for (const auto& [altered, expected] : alterations) {
    SCOPED_TRACE(altered);
    RestoreFilesFixture f;
    f.put("blobs/changed", "changed before");
    const auto prepared = prepare_committed(f, {f.stage("blobs/changed", "changed before", "changed after")});
    // Altered after the preparation had verified the copy, so the install may not rely on that
    // earlier result without noticing that the file has changed.
    testing_support::write_restore_test_file(prepared.journal_dir / "0.after", altered);
    EXPECT_EQ(error_of([&] { install_restore_files(prepared, {}); }), expected);
    EXPECT_EQ(f.get("blobs/changed"), "changed before");
  }
}

// A journal copy still the file its preparation verified is placed without being read again; the same
// journal rebuilt from its manifest, as the recovery has it, reads each copy back against its digest.
TEST(RestoreFilePasses, AnInstallReadsBackOnlyWhatItsPreparationDidNotVerify) {
  for (const bool rebuilt : {false, true}) {
    SCOPED_TRACE(rebuilt);
    RestoreFilesFixture f;
    f.put("blobs/changed", "changed before");
    auto prepared = prepare_committed(f, {f.stage("blobs/changed", "changed before", "changed after"),
                                          f.stage("blobs/new", std::nullopt, "new after")});
    // There is one slot for each operation, set when the preparation has verified the copy it
    // wrote.
    ASSERT_EQ(prepared.verified_afters.size(), 2u);
    EXPECT_TRUE(prepared.verified_afters[0] && prepared.verified_afters[1]);
    // Without these records the install cannot tell which copies were verified, as when a journal
    // is read back from disk.
    if (rebuilt) prepared.verified_afters.clear();
    FailingFileSystem counting;
    install_restore_files(prepared, {}, counting);
    // Two copies with two reads each make 4. With the records in place no content is read.
    EXPECT_EQ(counting.calls(FileCall::Read), rebuilt ? 4 : 0);  // a piece and the end, per copy
    EXPECT_EQ(f.get("blobs/changed"), "changed after");
    EXPECT_EQ(f.get("blobs/new"), "new after");
  }
}

// The real file system, except that a journal copy is altered in place (same size, same file) while it
// waits under its temporary name for the rename that publishes it as "0.after".
class AlteringBeforePublish final : public testing_support::ForwardingFileSystem {
 public:
  std::error_code rename(int from_dir, const char* from, int to_dir, const char* to) override {
    // Compares the new name, since the temporary one is not known here. Other renames of the
    // preparation pass through untouched.
    if (std::string_view(to) == "0.after") {
      const int fd = ::openat(from_dir, from, O_WRONLY | O_NOFOLLOW);
      EXPECT_GE(fd, 0);
      if (fd >= 0) {
        // Replaces the first byte, turning "changed after" into "Xhanged after". Size and inode
        // stay as they were, so comparing those two alone would not reveal the change.
        EXPECT_EQ(::pwrite(fd, "X", 1, 0), 1);
        ::close(fd);
      }
    }
    // The rename is carried out in either case, so the preparation sees an ordinary success.
    return target().rename(from_dir, from, to_dir, to);
  }
};

// A journal copy changed while it waited for its publication is not taken for the file the preparation
// wrote: the install reads it back and refuses it, and the destination keeps its content.
TEST(RestoreFilePasses, AnInstallRefusesAJournalCopyAlteredBeforeItsPublication) {
  RestoreFilesFixture f;
  f.put("blobs/changed", "changed before");
  AlteringBeforePublish altering;
  PreparedRestoreFiles prepared;
  {
    auto conn = open_restore_test_connection(f.data);
    conn.exec("BEGIN IMMEDIATE");
    // The altering file system is used for the preparation alone; the install below runs on the
    // default one.
    prepared = prepare_restore_files(conn, f.data, {f.stage("blobs/changed", "changed before", "changed after")}, {},
                                     altering);
    conn.exec("COMMIT");
  }
  // Makes sure the altered copy really was published and the preparation did not fail; otherwise
  // the refusal below would prove nothing.
  ASSERT_EQ(f.get(fsys::relative(prepared.journal_dir / "0.after", f.data).string()), "Xhanged after");
  EXPECT_EQ(error_of([&] { install_restore_files(prepared, {}); }),
            CommandError::backup_changed("Restore file content changed"));
  EXPECT_EQ(f.get("blobs/changed"), "changed before");
}

// An entry with neither before nor after touches nothing, not even a file that appeared meanwhile.
TEST(RestoreFilePasses, AnEntryWithoutBeforeOrAfterChangesNothing) {
  RestoreFilesFixture f;
  const auto prepared = prepare_committed(f, {RestoreFilesFixture::removal("blobs/none", std::nullopt)});
  EXPECT_EQ(prepared.entries, (std::vector<Entry>{{"blobs/none", std::nullopt, std::nullopt}}));
  // Taken after the preparation, so the comparison concerns the install and the roll back alone.
  const auto files = managed_test_files(f.data);
  install_restore_files(prepared, {});
  roll_back_restore_files(prepared);
  EXPECT_EQ(managed_test_files(f.data), files);
  EXPECT_FALSE(fsys::exists(f.data / "blobs/none"));
}

// A missing parent is made by install only for an entry with content; a roll back of a creation removes
// the file it made.
TEST(RestoreFilePasses, CreatesParentsOnlyForContent) {
  RestoreFilesFixture f;
  const auto prepared = prepare_committed(f, {f.stage("plugins/my-plugin/a/b.js", std::nullopt, "b"),
                                              RestoreFilesFixture::removal("plugins/other-plugin/x.js", std::nullopt)});
  install_restore_files(prepared, {});
  EXPECT_EQ(f.get("plugins/my-plugin/a/b.js"), "b");
  // The removal's directory is missing, so there is nothing to remove and no reason to create it.
  EXPECT_FALSE(fsys::exists(f.data / "plugins/other-plugin"));
  roll_back_restore_files(prepared);
  // The file must be gone; the directories made for it are not checked here.
  EXPECT_FALSE(fsys::exists(f.data / "plugins/my-plugin/a/b.js"));
  EXPECT_FALSE(fsys::exists(f.data / "plugins/other-plugin"));
}

// Removals made together try every name, a name already gone counting as removed, and answer a failure
// however many succeed around it.
TEST(RestoreFileRemovals, RemovalsMadeTogetherTryEveryNameAndAnswerAFailure) {
  testing_support::TempDir tmp;
  fsys::create_directories(tmp.path());
  std::vector<std::string> names;
  for (std::size_t i = 0; i < 3 * kParallelFlushes; ++i) {
    names.push_back("f" + std::to_string(i));
    testing_support::write_restore_test_file(tmp.path() / names.back(), names.back());
  }
  // Sits among the real names, so a missing file has to be passed over with the removals
  // continuing after it.
  names.insert(names.begin() + 3, "never-there");
  const UniqueFd dir = open_restore_dir(tmp.path(), posix_file_system());
  FailingFileSystem failing;
  // The ninth unlink fails with EIO while the others go through to the real file system.
  failing.fail(FileCall::Unlink, EIO, 9);
  EXPECT_EQ(remove_restore_names(dir.get(), names, failing), std::error_code(EIO, std::system_category()));
  // As many calls as names, including the missing one, show that neither the failure nor the
  // absent file stopped the rest.
  EXPECT_EQ(failing.calls(FileCall::Unlink), static_cast<int>(names.size()));
  // What remains is the file whose unlink was made to fail.
  EXPECT_EQ(std::distance(fsys::directory_iterator(tmp.path()), fsys::directory_iterator()), 1);
  // The same list again: the names already gone count as removed, the one left over is deleted,
  // and the result is success, so a failed removal can simply be repeated.
  EXPECT_EQ(remove_restore_names(dir.get(), names, posix_file_system()), std::error_code());
  EXPECT_TRUE(fsys::is_empty(tmp.path()));
}

}  // namespace
}  // namespace qm::restore
