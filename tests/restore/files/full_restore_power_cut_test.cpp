// The journal's promise under power loss. The apply's protocol (preparation, install, the commit marker,
// the retirement after the COMMIT) and the start-up recovery run in a forked child through the power-cut
// doubles: the file-system seam's, which loses every byte and every folder entry not flushed, and the
// database's VFS, which loses every write-ahead log frame not synced. The power is cut after each of
// their flushes in turn; whatever the flush, the next start leaves the library wholly old or wholly
// restored, files and database alike, with no marker, no journal and no temporary file, and a COMMIT
// once made durable is never lost; right after the cut, no marker is left whose journal is gone. A roll
// back run again after a first pass that failed at a flush is cut the same way.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

#include "db/database.h"
#include "restore/files/full_restore_crash_scene.h"
#include "restore/files/full_restore_journal.h"
#include "support/forwarding_file_system.h"
#include "support/full_restore_driver.h"
#include "support/power_cut_run.h"
#include "support/power_cut_vfs.h"
#include "support/test_support.h"

namespace qm::restore {
namespace {

namespace fsys = std::filesystem;
using namespace crash_scene;
using testing_support::PowerCutRun;
using testing_support::run_until_power_cut;

// The markers whose journal is gone (neither its folder nor the folder retired is left): a marker must
// never outlive its journal.
std::vector<std::string> markers_without_their_journal(const fsys::path& data) {
  const std::vector<std::string> names = testing_support::restore_journal_names(data).value_or(std::vector<std::string>{});
  const auto listed = [&](const std::string& name) { return std::find(names.begin(), names.end(), name) != names.end(); };
  auto conn = open_restore_test_connection(data);
  auto st = conn.prepare("SELECT key FROM app_kv WHERE key LIKE 'quire-mark-backup-restore-accepted:%'");
  std::vector<std::string> orphans;
  while (st.step()) {
    const std::string id(st.column_text(0).substr(kRestoreAcceptedKeyPrefix.size()));
    if (!listed(id) && !listed(std::string(kRetiredJournalPrefix) + id)) orphans.push_back(id);
  }
  return orphans;
}

// A fresh copy of `from` at `to`.
fsys::path fresh_copy(const fsys::path& from, const fsys::path& to) {
  fsys::remove_all(to);
  fsys::copy(from, to, fsys::copy_options::recursive);
  return to;
}

TEST(FullRestorePowerCut, EveryFlushOfTheApplyEndsOldOrRestored) {
  CrashScene scene;
  const fsys::path shadow = scene.f.tmp.path() / "shadow";
  const auto apply_on = [&](const fsys::path& data, int cut_after) {
    return run_until_power_cut(shadow, cut_after, [&](FileSystem& fs) {
      auto conn = testing_support::open_through_power_cut_vfs(data / db::kDatabaseFileName);
      testing_support::run_full_restore_protocol(conn, data, scene.ops, insert_crash_probe, fs);
    });
  };
  const fsys::path whole = fresh_copy(scene.f.data, scene.f.tmp.path() / "whole");
  const PowerCutRun rehearsal = apply_on(whole, 0);
  ASSERT_EQ(rehearsal.end, PowerCutRun::End::Finished) << rehearsal.failure;
  expect_settled(scene, whole, true);
  ASSERT_TRUE(rehearsal.points.contains("after commit"));
  const int durable_commit = rehearsal.points.at("after commit");
  for (int cut = 1; cut <= rehearsal.flushes; ++cut) {
    SCOPED_TRACE(::testing::Message() << "power cut after flush " << cut << " of " << rehearsal.flushes);
    const fsys::path data = fresh_copy(scene.f.data, scene.f.tmp.path() / "cut");
    const PowerCutRun run = apply_on(data, cut);
    ASSERT_EQ(run.end, PowerCutRun::End::Cut) << run.failure;
    expect_whole_files(data);
    recover_crash_scene(data);
    const bool committed = restore_committed(data);
    expect_settled(scene, data, committed);
    if (cut >= durable_commit) {
      EXPECT_TRUE(committed) << "the COMMIT was durable at flush " << durable_commit;
    }
  }
}

// The start-up recovery of a journal the apply left, to be rolled back or kept, cut after each of its
// flushes, with the database at the open's own durability (synchronous NORMAL).
TEST(FullRestorePowerCut, EveryFlushOfTheRecoveryEndsOldOrRestored) {
  for (const auto& [left_at, committed] : {std::pair{"after install 2", false}, std::pair{"after commit", true}}) {
    SCOPED_TRACE(left_at);
    CrashScene scene;
    crash_child_at(left_at, [&] { run_crash_protocol(scene); });
    const fsys::path left = fresh_copy(scene.f.data, scene.f.tmp.path() / "left");
    const fsys::path shadow = scene.f.tmp.path() / "shadow";
    const auto recover_on = [&](const fsys::path& data, int cut_after) {
      return run_until_power_cut(shadow, cut_after, [&](FileSystem& fs) {
        auto conn = testing_support::open_through_power_cut_vfs(data / db::kDatabaseFileName);
        run_full_restore_journal(conn, data, fs);
      });
    };
    const fsys::path whole = fresh_copy(left, scene.f.tmp.path() / "whole");
    const PowerCutRun rehearsal = recover_on(whole, 0);
    ASSERT_EQ(rehearsal.end, PowerCutRun::End::Finished) << rehearsal.failure;
    expect_settled(scene, whole, committed);
    ASSERT_GE(rehearsal.flushes, 3);
    for (int cut = 1; cut <= rehearsal.flushes; ++cut) {
      SCOPED_TRACE(::testing::Message() << "power cut after flush " << cut << " of " << rehearsal.flushes);
      const fsys::path data = fresh_copy(left, scene.f.tmp.path() / "cut");
      ASSERT_EQ(recover_on(data, cut).end, PowerCutRun::End::Cut);
      expect_whole_files(data);
      EXPECT_EQ(markers_without_their_journal(data), std::vector<std::string>{})
          << "the marker's removal was not durable before its journal went";
      recover_crash_scene(data);
      expect_settled(scene, data, committed);
    }
  }
}

// The real file system below, but the first folder flush fails with EIO.
class FirstFolderFlushFails final : public testing_support::ForwardingFileSystem {
 public:
  using ForwardingFileSystem::ForwardingFileSystem;
  std::error_code sync_directory(int dir) override {
    if (std::exchange(failed_, true)) return target().sync_directory(dir);
    return {EIO, std::system_category()};
  }

 private:
  bool failed_ = false;
};

// A roll back whose first pass fails at its first folder flush (its renames and removals made, none of
// them durable), run again to its end: that pass finds nothing left to change, yet must flush what the
// first one changed before it retires the journal. The power is cut after each flush of the two runs;
// the next start always finds the old library.
TEST(FullRestorePowerCut, ARollBackRunAgainAfterAFailedFlushMakesTheFirstPassDurable) {
  CrashScene scene;
  crash_child_at("after install 2", [&] { run_crash_protocol(scene); });
  const fsys::path left = fresh_copy(scene.f.data, scene.f.tmp.path() / "left");
  const fsys::path shadow = scene.f.tmp.path() / "shadow";
  const auto recover_twice_on = [&](const fsys::path& data, int cut_after) {
    return run_until_power_cut(shadow, cut_after, [&](FileSystem& fs) {
      auto conn = open_restore_test_connection(data);
      FirstFolderFlushFails failing(fs);
      if (testing_support::error_of([&] { run_full_restore_journal(conn, data, failing); }) == testing_support::kNoError) {
        throw CommandError::internal("the first roll back did not fail");
      }
      run_full_restore_journal(conn, data, fs);
    });
  };
  const fsys::path whole = fresh_copy(left, scene.f.tmp.path() / "whole");
  const PowerCutRun rehearsal = recover_twice_on(whole, 0);
  ASSERT_EQ(rehearsal.end, PowerCutRun::End::Finished) << rehearsal.failure;
  expect_settled(scene, whole, false);
  for (int cut = 1; cut <= rehearsal.flushes; ++cut) {
    SCOPED_TRACE(::testing::Message() << "power cut after flush " << cut << " of " << rehearsal.flushes);
    const fsys::path data = fresh_copy(left, scene.f.tmp.path() / "cut");
    ASSERT_EQ(recover_twice_on(data, cut).end, PowerCutRun::End::Cut);
    expect_whole_files(data);
    recover_crash_scene(data);
    expect_settled(scene, data, false);
  }
}

}  // namespace
}  // namespace qm::restore
