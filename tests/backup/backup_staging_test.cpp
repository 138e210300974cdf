/*
 * Exercises the private stage directories that hold decrypted backup data, using real directories,
 * SQLite lease files and a second process. Creating a stage takes the registry lock in .control,
 * makes a stage- directory and holds a lease inside it; ending the BackupStage removes the
 * directory. A scan takes the same lock and reads the leases to tell held stages from abandoned
 * ones. Its report counts, in order, removed, active, skipped and failed entries. A stage that
 * cannot be removed when it ends stays on disk for a later scan.
 */
#include "backup/backup_staging.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <optional>
#include <regex>
#include <string>
#include <vector>

#include "support/failing_file_system.h"
#include "support/log_capture.h"
#include "support/temp_dir.h"
#include "support/test_support.h"

namespace qm::backup {
namespace {

using testing_support::error_of;

namespace fs = std::filesystem;
using testing_support::LogCapture;
using testing_support::TempDir;

std::vector<std::string> stage_names(const fs::path& root) {
  std::vector<std::string> names;
  // Iterating a missing directory would throw, and a creation refused early may leave no root at
  // all.
  if (!fs::exists(root)) return names;
  for (const auto& entry : fs::directory_iterator(root)) {
    const std::string name = entry.path().filename().string();
    if (name.starts_with("stage-")) names.push_back(name);
  }
  return names;
}

// A stage directory left as a crash leaves it: the lease is a valid, unlocked lease file.
void write_stale_lease(const fs::path& lease_path, std::int64_t application_id, std::int64_t user_version) {
  sql::Connection lease = sql::Connection::open(lease_path.string(), SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE);
  // Setting these values makes SQLite write its header page, so the file is a real database
  // without a table. The connection closes on return, which leaves no lock behind.
  lease.exec("PRAGMA journal_mode=DELETE; PRAGMA application_id=" + std::to_string(application_id) +
             "; PRAGMA user_version=" + std::to_string(user_version) + ";");
}

std::uint32_t big_endian_at(const std::vector<char>& bytes, std::size_t offset) {
  std::uint32_t v = 0;
  // The cast keeps a byte of 0x80 or more from being sign-extended over the bytes already shifted
  // in. The bytes 51 4D 42 4B give 0x514D424B, which is 1364017739.
  for (std::size_t i = 0; i < 4; ++i) v = (v << 8) | static_cast<std::uint8_t>(bytes[offset + i]);
  return v;
}

// A second process holding one stage until it is told to let go (or is killed).
class StageHolderProcess {
 public:
  // Returns once the child has reported its directory, so the stage is already held when the test
  // goes on. If the child fails, its end of the pipe closes, the read loop stops and the directory
  // stays empty.
  explicit StageHolderProcess(const fs::path& root) {
    int to_parent[2];
    int to_child[2];
    if (::pipe(to_parent) != 0 || ::pipe(to_child) != 0) throw std::runtime_error("pipe failed");
    pid_ = ::fork();
    if (pid_ == 0) {
      ::close(to_parent[0]);
      ::close(to_child[1]);
      // The child leaves through _exit on both paths, so it never runs the exit handlers or the
      // remaining tests it inherited from the parent.
      try {
        BackupStage stage = create_backup_stage(BackupStaging(root));
        const std::string dir = stage.directory().string() + "\n";
        (void)!::write(to_parent[1], dir.data(), dir.size());
        // Blocks while the stage is held; a byte or the closing of the parent's end would let the
        // child go on and remove its stage normally.
        char c;
        (void)!::read(to_child[0], &c, 1);
      } catch (...) {
        ::_exit(1);
      }
      ::_exit(0);
    }
    ::close(to_parent[1]);
    ::close(to_child[0]);
    // Kept open on purpose: closing it here would end the child's read and, with it, the stage.
    release_fd_ = to_child[1];
    std::string line;
    char c;
    while (::read(to_parent[0], &c, 1) == 1 && c != '\n') line.push_back(c);
    ::close(to_parent[0]);
    directory_ = line;
  }
  ~StageHolderProcess() {
    // The test on pid_ matters beyond avoiding a second kill: passing -1 to kill would signal
    // every process this user may signal.
    if (pid_ > 0) kill_now();
  }
  const fs::path& directory() const { return directory_; }
  // SIGKILL runs no destructors, so the directory stays as after a crash while the system drops
  // the locks. Waiting for the child makes sure it is gone before the next scan looks at the
  // lease.
  void kill_now() {
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
    ::close(release_fd_);
    pid_ = -1;
  }

 private:
  pid_t pid_ = -1;
  int release_fd_ = -1;
  fs::path directory_;
};

class BackupStagingTest : public ::testing::Test {
 protected:
  TempDir tmp;
  // The fixture does not create this path or its data parent, so a test starts without a staging
  // root unless it makes one.
  fs::path root = tmp.path() / "data" / "backup-staging-v1";
  BackupStaging staging{root};

  fs::path make_dir(const std::string& name) {
    fs::create_directories(root / name);
    return root / name;
  }
};

TEST_F(BackupStagingTest, AStageIsAPrivateLeasedDirectory) {
  // Held in an optional so that the test can end the stage at a chosen point and look at what
  // remains.
  std::optional<BackupStage> stage(create_backup_stage(staging));
  const std::string name = stage->directory().filename().string();
  EXPECT_TRUE(std::regex_match(name, std::regex("stage-[A-Za-z0-9]{16}"))) << name;
  struct stat st {};
  ASSERT_EQ(::stat(stage->directory().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  const fs::path lease = stage->directory() / ".lease.sqlite";
  ASSERT_EQ(::stat(lease.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_EQ(::stat((root / ".control" / "registry.sqlite").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  // Reads the raw file header instead of asking SQLite. The stream stays open until the test ends:
  // SQLite's usual Unix locks are lost as soon as the process closes any descriptor of the locked
  // file.
  std::ifstream in(lease, std::ios::binary);
  std::vector<char> header(100);
  in.read(header.data(), 100);
  EXPECT_EQ(big_endian_at(header, 68), 1364017739u);  // application_id: "QMBK"
  EXPECT_EQ(std::string(header.data() + 68, 4), "QMBK");
  EXPECT_EQ(big_endian_at(header, 60), 1u);  // user_version
  EXPECT_EQ(header[18], 1);                  // rollback journal, not WAL

  // Held: a scan counts it active and leaves it.
  EXPECT_EQ(scan_backup_staging(staging), (StagingCleanupReport{0, 1, 0, 0}));
  EXPECT_TRUE(fs::exists(lease));

  // A file and nested directories make the removal at reset recursive; an empty stage would not
  // show that.
  std::ofstream(stage->directory() / "database.sqlite") << "decrypted";
  fs::create_directories(stage->directory() / "members" / "blobs");
  std::ofstream(stage->directory() / "members" / "blobs" / "x") << "x";
  // Copied first, because the stage can no longer be asked once it is reset.
  const fs::path dir = stage->directory();
  stage.reset();
  EXPECT_FALSE(fs::exists(dir));
}

TEST_F(BackupStagingTest, AStageHeldByAnotherProcessIsActiveUntilItDies) {
  StageHolderProcess holder(root);
  ASSERT_TRUE(fs::is_directory(holder.directory()));
  EXPECT_EQ(scan_backup_staging(staging), (StagingCleanupReport{0, 1, 0, 0}));
  holder.kill_now();
  // The same directory moves from active to removed, with nothing changed on disk but the death of
  // its holder.
  EXPECT_EQ(scan_backup_staging(staging), (StagingCleanupReport{1, 0, 0, 0}));
  EXPECT_FALSE(fs::exists(holder.directory()));
}

TEST_F(BackupStagingTest, CreatingAStageWhileTheRegistryIsHeldIsLocked) {
  sql::Connection held = lock_staging_registry(root);
  // Creation and scan both need the registry lock, so neither can make or judge a stage while
  // someone else holds it. The refused creation leaves no directory.
  EXPECT_EQ(error_of([&] { create_backup_stage(staging); }).code, "db/locked");
  EXPECT_EQ(error_of([&] { scan_backup_staging(staging); }).code, "db/locked");
  EXPECT_TRUE(stage_names(root).empty());
}

TEST_F(BackupStagingTest, TheScanSortsWhatItFinds) {
  // Each row fills a fresh root and names the expected counts, then whether the entry is still
  // there afterwards. Removal needs either an empty directory or a lease of the right application
  // and version that nobody holds; all else is skipped.
  const struct {
    const char* rule;
    std::function<void(const fs::path& root)> make;
    StagingCleanupReport report;
    bool left;
    std::string_view entry = "stage-0123456789abcdef";
  } kCases[] = {
      {"an empty stage without a lease is removed", [](const fs::path& r) { fs::create_directories(r / "stage-0123456789abcdef"); },
       {1, 0, 0, 0}, false},
      {"a stage without a lease holding a file is left",
       [](const fs::path& r) {
         fs::create_directories(r / "stage-0123456789abcdef");
         std::ofstream(r / "stage-0123456789abcdef" / "f") << "f";
       },
       {0, 0, 1, 0}, true},
      {"fifteen characters", [](const fs::path& r) { fs::create_directories(r / "stage-0123456789abcde"); }, {0, 0, 1, 0}, true,
       "stage-0123456789abcde"},
      {"a character that is no letter or digit", [](const fs::path& r) { fs::create_directories(r / "stage-0123456789abcde!"); },
       {0, 0, 1, 0}, true, "stage-0123456789abcde!"},
      {"a file named like a stage", [](const fs::path& r) { std::ofstream(r / "stage-0123456789abcdef") << "f"; }, {0, 0, 1, 0},
       true},
      {"a link named like a stage",
       [](const fs::path& r) {
         fs::create_directories(r / "elsewhere");
         // Two skips: the link itself and its target directory, whose name is not a stage name.
         fs::create_directory_symlink(r / "elsewhere", r / "stage-0123456789abcdef");
       },
       {0, 0, 2, 0}, true},
      {"a lease of another program",
       [](const fs::path& r) {
         fs::create_directories(r / "stage-0123456789abcdef");
         // The version fits but the application id does not, so the lease proves nothing about who
         // owns the directory.
         write_stale_lease(r / "stage-0123456789abcdef" / ".lease.sqlite", 0, 1);
       },
       {0, 0, 1, 0}, true},
      {"a lease of another version",
       [](const fs::path& r) {
         fs::create_directories(r / "stage-0123456789abcdef");
         // The reverse case: the right application id, but version 2 where 1 is expected.
         write_stale_lease(r / "stage-0123456789abcdef" / ".lease.sqlite", 1364017739, 2);
       },
       {0, 0, 1, 0}, true},
      {"a lease that is a directory",
       [](const fs::path& r) { fs::create_directories(r / "stage-0123456789abcdef" / ".lease.sqlite"); }, {0, 0, 1, 0}, true},
      {"a stale stage goes with everything in it",
       [](const fs::path& r) {
         fs::create_directories(r / "stage-0123456789abcdef" / "members");
         std::ofstream(r / "stage-0123456789abcdef" / "members" / "secret.key") << "key";
         // Id and version match and no one holds the lease, so the directory goes, key file
         // included.
         write_stale_lease(r / "stage-0123456789abcdef" / ".lease.sqlite", 1364017739, 1);
       },
       {1, 0, 0, 0}, false},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.rule);
    TempDir dir;
    const fs::path r = dir.path() / "backup-staging-v1";
    fs::create_directories(r);
    c.make(r);
    EXPECT_EQ(scan_backup_staging(BackupStaging(r)), c.report);
    // symlink_status looks at the entry itself and does not follow a link.
    EXPECT_EQ(fs::exists(fs::symlink_status(r / c.entry)), c.left);
  }
}

TEST_F(BackupStagingTest, WithoutARootTheScanCreatesNothing) {
  EXPECT_EQ(scan_backup_staging(staging), (StagingCleanupReport{}));
  EXPECT_FALSE(fs::exists(root));
}

TEST_F(BackupStagingTest, TheScanHandlesTenThousandRootEntriesAndNoMore) {
  fs::create_directories(root / ".control");
  // ".control" is entry one of the 10,000.
  for (int i = 1; i < 10000; ++i) std::ofstream(root / ("entry-" + std::to_string(i)));
  // The loop makes entries 1 to 9999, and with .control the root holds exactly 10,000. The control
  // directory uses up the limit but is not counted as skipped.
  EXPECT_EQ(scan_backup_staging(staging), (StagingCleanupReport{0, 0, 9999, 0}));
  std::ofstream(root / "entry-10000");
  // One entry more makes the whole scan fail instead of returning a partial report.
  EXPECT_EQ(error_of([&] { scan_backup_staging(staging); }),
            CommandError("backup/incomplete", "backup staging directory limit exceeded"));
}

TEST_F(BackupStagingTest, ARootOrRegistryThatIsNotOwnedRefusesEveryStep) {
  {
    TempDir dir;
    fs::create_directories(dir.path() / "real");
    fs::create_directory_symlink(dir.path() / "real", dir.path() / "backup-staging-v1");
    const BackupStaging linked(dir.path() / "backup-staging-v1");
    const CommandError not_owned("backup/incomplete", "backup staging root is not an owned directory");
    EXPECT_EQ(error_of([&] { create_backup_stage(linked); }), not_owned);
    EXPECT_EQ(error_of([&] { scan_backup_staging(linked); }), not_owned);
    // The refusal comes before any write, so nothing was created behind the link.
    EXPECT_TRUE(fs::is_empty(dir.path() / "real"));
  }
  {
    // A directory stands where the registry file belongs, inside a root that is otherwise
    // acceptable.
    fs::create_directories(root / ".control" / "registry.sqlite");
    const CommandError not_owned("backup/incomplete", "backup lease is not an owned regular file");
    EXPECT_EQ(error_of([&] { create_backup_stage(staging); }), not_owned);
    EXPECT_EQ(error_of([&] { scan_backup_staging(staging); }), not_owned);
  }
}

TEST_F(BackupStagingTest, TheRegistryIsNeverOpenedThroughALink) {
  fs::create_directories(root / ".control");
  // The target is an ordinary empty file, which SQLite would open without complaint, so the
  // refusal can come only from the link.
  std::ofstream(tmp.path() / "elsewhere.sqlite");
  fs::create_symlink(tmp.path() / "elsewhere.sqlite", root / ".control" / "registry.sqlite");
  EXPECT_EQ(error_of([&] { create_backup_stage(staging); }),
            CommandError("backup/incomplete", "backup lease is not an owned regular file"));
}

TEST_F(BackupStagingTest, TheCleanupLogsItsOutcomeOnce) {
  // The level rises from Info to Warn when something is skipped, and the line then also carries
  // the skipped and failed counts. An empty root logs nothing, so its level is never compared.
  const struct {
    const char* rule;
    std::function<void(const fs::path& root)> make;
    std::vector<std::string> lines;
    log::Level level;
  } kCases[] = {
      {"removed", [](const fs::path& r) { fs::create_directories(r / "stage-0123456789abcdef"); },
       {"backup staging cleanup: removed=1, active=0"}, log::Level::Info},
      {"skipped",
       [](const fs::path& r) {
         fs::create_directories(r / "stage-0123456789abcdef");
         std::ofstream(r / "stage-0123456789abcdef" / "f") << "f";
       },
       {"backup staging cleanup incomplete: removed=0, active=0, skipped=1, failed=0"}, log::Level::Warn},
      {"nothing", [](const fs::path& r) { fs::create_directories(r); }, {}, log::Level::Info},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.rule);
    TempDir dir;
    const fs::path r = dir.path() / "backup-staging-v1";
    c.make(r);
    LogCapture logs;
    run_backup_staging_cleanup(BackupStaging(r));
    EXPECT_EQ(logs.messages("quire_mark_desktop_lib"), c.lines);
    for (const auto& record : logs.records()) {
      // Records of other targets may carry other levels and are left out of the comparison.
      if (record.target == "quire_mark_desktop_lib") {
        EXPECT_EQ(record.level, c.level);
      }
    }
  }
}

// Every step of a creation that fails (a full disk, a denied permission) leaves no stage behind.
TEST_F(BackupStagingTest, AFailedCreationLeavesNoStage) {
  for (const int err : {ENOSPC, EACCES}) {
    // Has no upper bound: step moves the failure one call further until a creation finishes before
    // reaching it. With five calls, steps 1 to 5 would fail and step 6 would end the loop, so
    // calls added later are covered too.
    for (int step = 1;; ++step) {
      SCOPED_TRACE(::testing::Message() << "errno " << err << ", call " << step);
      TempDir dir;
      FailingFileSystem disk;
      const BackupStaging failing(dir.path() / "backup-staging-v1", disk);
      disk.fail_nth(err, step);
      // Declared after dir and disk, so a stage that was created is removed while both still
      // exist.
      std::optional<BackupStage> stage;
      try {
        stage.emplace(create_backup_stage(failing));
      } catch (const CommandError&) {
      }
      if (!disk.failed()) {
        ASSERT_TRUE(stage.has_value());
        break;
      }
      // A failed call whose work was already done (the folder exists) may let the creation through.
      if (!stage) {
        EXPECT_TRUE(stage_names(failing.root()).empty());
      }
    }
  }
}

TEST_F(BackupStagingTest, AFailedRemovalIsDeferredToTheNextScan) {
  FailingFileSystem disk;
  const BackupStaging failing(root, disk);
  std::optional<BackupStage> stage(create_backup_stage(failing));
  std::ofstream(stage->directory() / "database.sqlite") << "decrypted";
  const fs::path dir = stage->directory();
  LogCapture logs;
  // The removal starts but cannot delete a file. The destructor then logs one line instead of
  // throwing, and the contents stay.
  disk.fail(FileCall::Unlink, EACCES);
  stage.reset();
  const auto lines = logs.messages("quire_mark_desktop_lib::storage::backup_staging");
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_TRUE(lines[0].starts_with("private backup directory cleanup deferred: ")) << lines[0];
  EXPECT_TRUE(fs::exists(dir / "database.sqlite"));
  // Scans through the fixture's staging, which has the same root but a working file system. The
  // lease was let go at reset, so the directory counts as stale, not active.
  EXPECT_EQ(scan_backup_staging(staging), (StagingCleanupReport{1, 0, 0, 0}));
  EXPECT_FALSE(fs::exists(dir));
}

TEST_F(BackupStagingTest, AStageEndingWhileTheRegistryIsHeldIsLeftForTheScan) {
  std::optional<BackupStage> stage(create_backup_stage(staging));
  const fs::path dir = stage->directory();
  {
    // Ending a stage needs the registry too. While it is held elsewhere the directory is left and
    // one line logged; the lease is still given up, or the scan below would count the stage as
    // active.
    sql::Connection held = lock_staging_registry(root);
    LogCapture logs;
    stage.reset();
    EXPECT_EQ(logs.messages("quire_mark_desktop_lib::storage::backup_staging").size(), 1u);
  }
  EXPECT_TRUE(fs::exists(dir));
  EXPECT_EQ(scan_backup_staging(staging), (StagingCleanupReport{1, 0, 0, 0}));
}

}  // namespace
}  // namespace qm::backup
