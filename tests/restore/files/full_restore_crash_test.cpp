// The journal's promise under interruption: the apply's protocol and the recovery are stopped (a forked
// child calls _exit) at every named point, and whatever the point, the next recovery leaves the library
// entirely old or entirely restored, files and database alike, with no marker and an empty journal root.
// Also the disk that fills and stays full, which a roll back needs no room on.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <system_error>
#include <vector>

#include "restore/base/target_digest.h"
#include "core/sha256.h"
#include "db/database.h"
#include "db/write_gate.h"
#include "restore/files/crash_points.h"
#include "restore/files/full_restore_crash_scene.h"
#include "restore/files/full_restore_journal.h"
#include "support/forwarding_file_system.h"
#include "support/full_restore_driver.h"
#include "support/test_support.h"

namespace qm::restore {
namespace {

namespace fsys = std::filesystem;
using namespace crash_scene;
using testing_support::error_of;
using testing_support::kNoError;
using testing_support::open_restore_test_connection;
using testing_support::read_restore_test_file;
using testing_support::restore_digest_of;
using testing_support::RestoreFilesFixture;

// The hook that records the points a run passes.
std::vector<std::string> passed_crash_points;
void record_crash_point(std::string_view point) { passed_crash_points.emplace_back(point); }

std::vector<std::string> points_of(const std::function<void()>& body) {
  passed_crash_points.clear();
  set_restore_crash_hook(&record_crash_point);
  body();
  set_restore_crash_hook(nullptr);
  return std::exchange(passed_crash_points, {});
}

// The apply stopped at each of its points, then the next start.
TEST(FullRestoreCrashOracle, EveryPointOfTheApplyEndsOldOrRestored) {
  std::vector<std::string> points;
  {
    CrashScene scene;
    points = points_of([&] { run_crash_protocol(scene); });
    expect_settled(scene, scene.f.data, true);
  }
  for (const char* named : {"before 0.before", "after 0.after", "after ready.json", "before install 0",
                            "after install 3", "after marker", "after commit", "after retire rename",
                            "after marker delete", "after recovery commit", "after directory removal"}) {
    EXPECT_NE(std::find(points.begin(), points.end(), named), points.end()) << named;
  }
  const auto commit = std::find(points.begin(), points.end(), "after commit") - points.begin();
  for (std::size_t i = 0; i < points.size(); ++i) {
    SCOPED_TRACE(points[i]);
    CrashScene scene;
    crash_child_at(points[i], [&] { run_crash_protocol(scene); });
    expect_whole_files(scene.f.data);
    recover_crash_scene(scene.f.data);
    expect_settled(scene, scene.f.data, static_cast<std::ptrdiff_t>(i) >= commit);
  }
}

// The real file system, but the process ends just before its `kill_before`-th call that gives or takes a
// name (a second name, a rename, an unlink, a folder made or removed); it counts them all. Without
// `second_names` it is one that links no file into another folder and makes no file without a name (a
// file system of its own mounted inside the data folder, an older kernel), so that every file placed
// is a copy under a temporary name.
class KillingFileSystem final : public testing_support::ForwardingFileSystem {
 public:
  explicit KillingFileSystem(int kill_before, bool second_names = true)
      : kill_before_(kill_before), second_names_(second_names) {}
  int calls() const { return calls_.load(); }
  std::error_code open(int dir, const char* name, int flags, mode_t mode, UniqueFd& out) override {
    if (!second_names_ && (flags & O_TMPFILE) == O_TMPFILE) return {EOPNOTSUPP, std::system_category()};
    return target().open(dir, name, flags, mode, out);
  }
  std::error_code link(int from_dir, const char* from, int to_dir, const char* to) override {
    step();
    if (!second_names_) return {EXDEV, std::system_category()};
    return target().link(from_dir, from, to_dir, to);
  }
  std::error_code link_open_file(int fd, int to_dir, const char* to) override {
    step();
    return target().link_open_file(fd, to_dir, to);
  }
  std::error_code rename(int from_dir, const char* from, int to_dir, const char* to) override {
    step();
    return target().rename(from_dir, from, to_dir, to);
  }
  std::error_code unlink(int dir, const char* name) override {
    step();
    return target().unlink(dir, name);
  }
  std::error_code make_directory(int dir, const char* name, mode_t mode) override {
    step();
    return target().make_directory(dir, name, mode);
  }
  std::error_code remove_directory(int dir, const char* name) override {
    step();
    return target().remove_directory(dir, name);
  }

 private:
  void step() {
    if (++calls_ == kill_before_) ::_exit(kCrashedExit);
  }
  const int kill_before_;
  const bool second_names_;
  std::atomic<int> calls_{0};
};

// The apply stopped between any two of its name changes (between the second name an install or a roll
// back gives a file beside its destination and the rename over it, among others), then the next start:
// old or restored as before, and nothing left beside a destination. Also where no file can be linked
// into its destination's folder, so that the install copies each file in under a temporary name.
TEST(FullRestoreCrashOracle, AStopBetweenAnyTwoNameChangesLeavesNoTemporary) {
  for (const bool second_names : {true, false}) {
    SCOPED_TRACE(second_names ? "second names" : "copies");
    CrashScene scene;
    const auto copy_of_scene = [&] {
      const auto data = scene.f.tmp.path() / "stopped";
      fsys::remove_all(data);
      fsys::copy(scene.f.data, data, fsys::copy_options::recursive);
      return data;
    };
    const auto apply_on = [&](const fsys::path& data, FileSystem& fs) {
      auto conn = open_restore_test_connection(data);
      testing_support::run_full_restore_protocol(conn, data, scene.ops, insert_crash_probe, fs);
    };
    int calls = 0;
    {
      const auto data = copy_of_scene();
      KillingFileSystem counting(0, second_names);
      apply_on(data, counting);
      calls = counting.calls();
      expect_settled(scene, data, true);
    }
    ASSERT_GT(calls, 20);
    for (int n = 1; n <= calls; ++n) {
      SCOPED_TRACE(::testing::Message() << "stopped before name change " << n << " of " << calls);
      const auto data = copy_of_scene();
      crash_child_at("", [&] {
        KillingFileSystem killing(n, second_names);
        apply_on(data, killing);
      });
      expect_whole_files(data);
      recover_crash_scene(data);
      expect_settled(scene, data, restore_committed(data));
    }
  }
}

// The recovery stopped at each of its points, with a journal to roll back and with one to keep, then a
// second recovery.
TEST(FullRestoreCrashOracle, EveryPointOfTheRecoveryEndsOldOrRestored) {
  for (const auto& [left_at, committed] : {std::pair{"before marker", false}, std::pair{"after commit", true}}) {
    SCOPED_TRACE(left_at);
    CrashScene scene;
    crash_child_at(left_at, [&] { run_crash_protocol(scene); });
    const auto left = scene.f.tmp.path() / "left";
    fsys::copy(scene.f.data, left, fsys::copy_options::recursive);
    const auto fresh_copy = [&](const std::string& name) {
      const auto copy = scene.f.tmp.path() / name;
      fsys::remove_all(copy);
      fsys::copy(left, copy, fsys::copy_options::recursive);
      return copy;
    };
    const auto rehearsal = fresh_copy("rehearsal");
    const auto points = points_of([&] { recover_crash_scene(rehearsal); });
    expect_settled(scene, rehearsal, committed);
    ASSERT_GE(points.size(), 6u);
    for (const std::string& point : points) {
      SCOPED_TRACE(point);
      const auto data = fresh_copy("interrupted");
      crash_child_at(point, [&] { recover_crash_scene(data); });
      expect_whole_files(data);
      recover_crash_scene(data);
      expect_settled(scene, data, committed);
    }
  }
}

// ---- a disk that stays full -------------------------------------------------------------------------

// The file system of the data directory: a small tmpfs where the test may mount one, else the real one
// behind a seam that answers ENOSPC to every write while full.
class FullDiskSeam final : public testing_support::ForwardingFileSystem {
 public:
  bool full = false;
  std::error_code write(int fd, std::span<const std::uint8_t> bytes) override {
    return full ? std::error_code(ENOSPC, std::system_category()) : target().write(fd, bytes);
  }
  std::error_code pwrite(int fd, std::uint64_t offset, std::span<const std::uint8_t> bytes) override {
    return full ? std::error_code(ENOSPC, std::system_category()) : target().pwrite(fd, offset, bytes);
  }
  std::error_code write_from(int fd, int in, std::uint64_t in_offset, std::uint64_t count) override {
    return full ? std::error_code(ENOSPC, std::system_category()) : target().write_from(fd, in, in_offset, count);
  }
  std::error_code make_directory(int dir, const char* name, mode_t mode) override {
    return full ? std::error_code(ENOSPC, std::system_category()) : target().make_directory(dir, name, mode);
  }
};

class SmallDisk {
 public:
  SmallDisk() {
    mount_point_ = tmp_.path() / "disk";
    fsys::create_directories(mount_point_);
    mounted_ = ::geteuid() == 0 && ::mount("tmpfs", mount_point_.c_str(), "tmpfs", 0, "size=24m,mode=0700") == 0;
  }
  ~SmallDisk() {
    if (mounted_) ::umount2(mount_point_.c_str(), MNT_DETACH);
  }
  bool mounted() const { return mounted_; }
  fsys::path data() const { return mount_point_ / "data"; }
  FileSystem& fs() { return seam_; }
  // Fills the disk to its last byte (or makes the seam answer ENOSPC).
  void fill() {
    if (!mounted_) {
      seam_.full = true;
      return;
    }
    std::FILE* filler = std::fopen((mount_point_ / "filler").c_str(), "ab");
    const std::string block(64 * 1024, 'f');
    std::size_t piece = block.size();
    while (piece > 0) {
      if (std::fwrite(block.data(), 1, piece, filler) != piece || std::fflush(filler) != 0) {
        std::clearerr(filler);
        piece /= 2;
      }
    }
    std::fclose(filler);
  }
  void free() {
    seam_.full = false;
    fsys::remove(mount_point_ / "filler");
  }

 private:
  testing_support::TempDir tmp_;
  fsys::path mount_point_;
  bool mounted_ = false;
  FullDiskSeam seam_;
};

// Two blobs of 1 MiB in a data directory on a small disk, and a restore that replaces both.
struct FullDiskScene {
  SmallDisk disk;
  RestoreFilesFixture f{disk.data()};
  const std::string aa_before = std::string(1 << 20, 'a'), aa_after = std::string(1 << 20, 'A');
  const std::string bb_before = std::string(1 << 20, 'b'), bb_after = std::string(1 << 20, 'B');
  std::vector<RestoreFileOperation> ops;

  FullDiskScene() {
    if (!disk.mounted()) std::printf("no tmpfs could be mounted: the seam stands in for the full disk\n");
    f.put("blobs/aa", aa_before);
    f.put("blobs/bb", bb_before);
    ops = {f.stage("blobs/aa", aa_before, aa_after), f.stage("blobs/bb", bb_before, bb_after)};
  }
  // The library as before the restore, and no journal.
  void expect_old() const {
    EXPECT_TRUE(f.get("blobs/aa") == aa_before) << "blobs/aa is not as before";
    EXPECT_TRUE(f.get("blobs/bb") == bb_before) << "blobs/bb is not as before";
    EXPECT_TRUE(testing_support::no_restore_journal_left(f.data));
    EXPECT_FALSE(restore_committed(f.data));
  }
};

// A disk that fills during the apply, and stays full: the roll back writes nothing (a kept copy goes back
// by a second name, a destination the install never reached is left as it is), so the apply answers the
// disk's own error, with the files as before, no journal and the write gate open. Whether the disk fills
// after the preparation (no file installed yet) or after the first install (the installs themselves only
// add names, so the checkpoint before the next one answers as the apply's next write would).
TEST(FullRestoreFullDisk, ARollBackNeedsNoFreeSpace) {
  for (const bool after_first_install : {false, true}) {
    SCOPED_TRACE(after_first_install ? "full after the first install" : "full after the preparation");
    FullDiskScene scene;
    bool filled = false;
    const auto fill = [&] {
      scene.disk.fill();
      filled = true;
      throw map_io_error(std::error_code(ENOSPC, std::system_category()));
    };
    const auto rows = [&](sql::Connection& conn) {
      insert_crash_probe(conn);
      if (!after_first_install) fill();
    };
    const backup::Checkpoint fill_after_first_install = [&] {
      if (after_first_install && !filled && scene.f.get("blobs/aa") == scene.aa_after) fill();
    };
    auto conn = open_restore_test_connection(scene.f.data);
    const CommandError answer = error_of([&] {
      testing_support::run_full_restore_protocol(conn, scene.f.data, scene.ops, rows, scene.disk.fs(),
                                                 fill_after_first_install);
    });
    EXPECT_TRUE(filled);
    EXPECT_EQ(answer.code, "fs/no-space");
    EXPECT_FALSE(db::write_gate_closed(conn));
    scene.expect_old();
  }
}

// A journal left by a stop after the installs, and a disk that is full at the next start: the start's
// journal run puts the files back without writing one, and the program starts.
TEST(FullRestoreFullDisk, TheStartRecoversWithTheDiskStillFull) {
  FullDiskScene scene;
  crash_child_at("after install 1", [&] {
    auto conn = open_restore_test_connection(scene.f.data);
    testing_support::run_full_restore_protocol(conn, scene.f.data, scene.ops, insert_crash_probe);
  });
  ASSERT_TRUE(scene.f.get("blobs/bb") == scene.bb_after) << "the restore was not installed";
  scene.disk.fill();
  db::OpenDatabaseHooks hooks;
  hooks.run_full_restore_journal = [&](sql::Connection& conn, const db::DataDir& dir) {
    run_full_restore_journal(conn, dir.path(), scene.disk.fs());
  };
  EXPECT_EQ(error_of([&] { db::OpenedDatabase opened = db::open_database(scene.f.data, hooks); }), kNoError);
  scene.expect_old();
}

}  // namespace
}  // namespace qm::restore
