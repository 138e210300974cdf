// The restore apply's durability through `quiremark --headless`, on the road a reader takes (a library
// exported, its data folder wiped, the archive opened, planned, chosen and checked): the host killed at
// each progress report of the apply and started again, where every managed file is wholly absent or
// wholly the backup's, as the database says, and nothing of the journal is left; a journal folder on a
// full disk, where the apply answers "fs/no-space" and leaves files and database as they were; and the
// order strace shows, the restore's durable COMMIT before the journal is retired, and the apply's
// progress reports at least 150 ms apart as their writes to the page show.
#include <gtest/gtest.h>
#include <sys/mount.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include <csignal>
#include <filesystem>
#include <fstream>
#include <map>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "restore/files/full_restore_journal.h"
#include "support/full_restore_driver.h"
#include "support/headless_peer.h"
#include "support/restore_road_test_support.h"
#include "support/temp_dir.h"

namespace qm::commands::restore_faults {
namespace {

namespace fs = std::filesystem;
using Json = nlohmann::json;
using shell::testing::HeadlessPeer;
using shell::testing::kRoadApplyChannel;
using shell::testing::LibraryPicture;
using shell::testing::RestoreRoad;
using testing_support::TempDir;

// One archive for all the tests of this file, with blobs beside the books so that the apply runs long
// enough to report its progress several times.
const shell::testing::ExportedReaderLibrary& exported_library() {
  static const shell::testing::ExportedReaderLibrary library(48, 256 * 1024);
  return library;
}

// A data folder that lost everything, with a host on it whose restore of the archive waits for its
// apply.
struct WipedScene {
  TempDir own_root;
  fs::path root;
  fs::path data;
  std::unique_ptr<HeadlessPeer> host;
  std::unique_ptr<RestoreRoad> road;
  std::string digest_before;
  std::map<std::string, std::string> files_before;

  // On a folder of its own, or on `peer_root` with the host `peer` already started there.
  explicit WipedScene(const fs::path& archive, const fs::path& peer_root = {}, std::unique_ptr<HeadlessPeer> peer = nullptr)
      : root(peer_root.empty() ? own_root.path() : peer_root), data(shell::testing::peer_data_dir(root)) {
    host = peer ? std::move(peer) : std::make_unique<HeadlessPeer>(root);
    road = std::make_unique<RestoreRoad>(*host);
    road->prepare(archive);
    digest_before = shell::testing::road_database_digest(data);
    files_before = shell::testing::road_files(data);
  }
};

// The host killed right after it sent its k-th progress report of the apply, for every k an
// uninterrupted apply reaches; then the start that follows.
TEST(BackupRestoreFaults, AHostKilledAtEachProgressReportOfTheApplyStartsOldOrRestored) {
  const auto& library = exported_library();
  ASSERT_FALSE(::testing::Test::HasFailure());
  std::size_t reports = 0;
  {
    WipedScene scene(library.archive);
    ASSERT_FALSE(::testing::Test::HasFatalFailure());
    const Json applied = scene.host->call("backup_import_apply", scene.road->apply_args());
    ASSERT_TRUE(applied.contains("ok")) << applied;
    for (const Json& line : scene.host->callbacks()) reports += line.at("callback") == kRoadApplyChannel ? 1 : 0;
  }
  ASSERT_GE(reports, 2u) << "too short an apply to interrupt between its reports";
  std::size_t committed_runs = 0, temporaries_left = 0;
  for (std::size_t k = 1; k <= reports; ++k) {
    SCOPED_TRACE("killed after report " + std::to_string(k) + " of " + std::to_string(reports));
    WipedScene scene(library.archive);
    ASSERT_FALSE(::testing::Test::HasFatalFailure());
    scene.host->send_call("backup_import_apply", scene.road->apply_args());
    std::size_t seen = 0;
    bool answered = false;
    // A run may report less often than the first one; it is then killed after its answer.
    while (seen < k && !answered) {
      const Json line = scene.host->next_message();
      if (line.is_null()) break;
      if (line.contains("callback")) {
        seen += line.at("callback") == kRoadApplyChannel ? 1 : 0;
      } else {
        answered = true;
      }
    }
    ::kill(scene.host->pid(), SIGKILL);
    EXPECT_EQ(scene.host->wait(), 128 + SIGKILL);
    scene.host.reset();
    shell::testing::expect_whole_road_files(scene.data, scene.files_before, library.picture);
    // The journal run of the next start (the one the desktop start-up runs), on its own so that the
    // database is seen before a host writes its start-up settings; then the host itself starts.
    {
      auto conn = testing_support::open_restore_test_connection(scene.data);
      restore::run_full_restore_journal(conn, scene.data);
    }
    const bool committed =
        shell::testing::expect_settled_road(scene.data, scene.files_before, scene.digest_before, library.picture);
    temporaries_left += shell::testing::restore_temporaries_left(scene.data);
    HeadlessPeer restarted(scene.root);
    EXPECT_TRUE(shell::testing::names_in_folder(scene.data / "full-restore-v1").empty());
    if (committed) {
      ++committed_runs;
      shell::testing::expect_same_library(shell::testing::library_picture(restarted, scene.data), library.picture);
    } else {
      EXPECT_EQ(restarted.call("secret_get", {{"key", "token"}}), shell::testing::ok_reply(nullptr));
    }
  }
  RecordProperty("committed_runs", static_cast<int>(committed_runs));
  RecordProperty("temporaries_left", static_cast<int>(temporaries_left));
}

// A tmpfs of `size` mounted on `dir` for the life of the object (only where mounting is allowed).
struct SmallTmpfs {
  fs::path dir;
  bool mounted = false;
  SmallTmpfs(fs::path where, const std::string& size) : dir(std::move(where)) {
    fs::create_directories(dir);
    mounted = ::geteuid() == 0 &&
              ::mount("tmpfs", dir.c_str(), "tmpfs", 0, ("size=" + size + ",mode=0700").c_str()) == 0;
  }
  ~SmallTmpfs() {
    if (mounted) ::umount2(dir.c_str(), MNT_DETACH);
  }
};

// The journal folder on a disk with room for a little of the restore's copies: the preparation runs out
// of space, and the apply answers so with the library as it was.
TEST(BackupRestoreFaults, AFullDiskDuringThePreparationAnswersNoSpaceAndChangesNothing) {
  const auto& library = exported_library();
  ASSERT_FALSE(::testing::Test::HasFailure());
  TempDir root;
  const fs::path data = shell::testing::peer_data_dir(root.path());
  const SmallTmpfs journal(data / "full-restore-v1", "1m");
  if (!journal.mounted) GTEST_SKIP() << "mounting a tmpfs is not allowed here";
  WipedScene scene(library.archive, root.path(), std::make_unique<HeadlessPeer>(root.path()));
  ASSERT_FALSE(::testing::Test::HasFatalFailure());
  ASSERT_EQ(scene.data, data);
  const Json applied = scene.host->call("backup_import_apply", scene.road->apply_args());
  ASSERT_TRUE(applied.contains("error")) << applied;
  EXPECT_EQ(applied.at("error").at("code"), "fs/no-space") << applied;
  EXPECT_EQ(shell::testing::road_files(data), scene.files_before);
  EXPECT_EQ(shell::testing::road_database_digest(data), scene.digest_before);
  EXPECT_TRUE(shell::testing::names_in_folder(data / "full-restore-v1").empty());
  // Writes go on as before.
  EXPECT_EQ(scene.host->call("set_kv", {{"key", "after-the-full-disk"}, {"value", "1"}}), shell::testing::ok_reply(nullptr));
}

// The calls strace printed during the whole road: the restore's files put in place, then the write-ahead
// log flushed (the COMMIT under "PRAGMA synchronous = FULL"), then the journal's retire rename.
TEST(BackupRestoreFaults, StraceShowsTheDurableCommitBeforeTheRetireRename) {
  const auto& library = exported_library();
  ASSERT_FALSE(::testing::Test::HasFailure());
  TempDir root;
  const fs::path log = root.path() / "strace.log";
  {
    auto host = std::make_unique<HeadlessPeer>(
        "/usr/bin/strace",
        std::vector<std::string>{"-f", "-qq", "-y", "-ttt", "-s", "256", "-e",
                                 "trace=fsync,fdatasync,rename,renameat,renameat2,write", "-o", log.string()},
        shell::testing::isolated_environment(root.path()));
    WipedScene scene(library.archive, root.path(), std::move(host));
    ASSERT_FALSE(::testing::Test::HasFatalFailure());
    const Json applied = scene.host->call("backup_import_apply", scene.road->apply_args());
    ASSERT_TRUE(applied.contains("ok")) << applied;
  }
  std::ifstream in(log);
  std::vector<std::string> calls;  // "fsync <path>" and "rename <from dir>/<from> <to dir>/<to>"
  const std::regex sync(R"re((?:fsync|fdatasync)\(\d+<([^>]*)>\) = 0)re");
  const std::regex move(R"re(renameat2?\(\d+<([^>]*)>, "([^"]*)", \d+<([^>]*)>, "([^"]*)"(?:, \d+)?\) = 0)re");
  std::smatch m;
  // When each report of the apply's channel was written to the page.
  std::vector<double> reports;
  const std::regex report(R"re(^\d+\s+(\d+\.\d+) write\(\d+<[^>]*>, ".*\\"callback\\":)re" + std::to_string(kRoadApplyChannel) + "[,}]");
  for (std::string line; std::getline(in, line);) {
    if (std::regex_search(line, m, report)) reports.push_back(std::stod(m[1].str()));
    if (std::regex_search(line, m, sync)) calls.push_back("fsync " + m[1].str());
    if (std::regex_search(line, m, move)) calls.push_back("rename " + m[1].str() + "/" + m[2].str() + " " + m[3].str() + "/" + m[4].str());
  }
  const auto find_from = [&](const std::regex& re, std::size_t from) {
    for (std::size_t i = from; i < calls.size(); ++i)
      if (std::regex_search(calls[i], re)) return i;
    return calls.size();
  };
  const std::size_t ready = find_from(std::regex(R"(^rename .*/full-restore-v1/[0-9a-f-]{36}/\.tmp\w+ .*/ready\.json$)"), 0);
  ASSERT_LT(ready, calls.size()) << "no journal manifest published";
  std::size_t last_install = ready;
  for (std::size_t i = ready; i < calls.size(); ++i) {
    if (std::regex_search(calls[i], std::regex(R"(^rename .*/(blobs|plugins/alpha)(/[^ ]*)?/\.tmp\w+ )"))) last_install = i;
  }
  EXPECT_GT(last_install, ready) << "no file installed after the manifest";
  const std::size_t retire = find_from(std::regex(R"(^rename .*full-restore-v1/[0-9a-f-]{36} .*full-restore-v1/retired-[0-9a-f-]{36}$)"), ready);
  ASSERT_LT(retire, calls.size()) << "no retire rename";
  const std::size_t commit = find_from(std::regex(R"(^fsync .*quire-mark\.db-wal$)"), last_install);
  EXPECT_LT(commit, retire) << "the write-ahead log is not flushed between the installs and the retire rename";

  // "restoring" at most once per 150 ms: the gaps between the writes, allowing for the delay between the
  // report and its write that the hand-over to the page's thread adds.
  ASSERT_GE(reports.size(), 2u) << "the apply under strace reported once only";
  for (std::size_t i = 1; i < reports.size(); ++i) EXPECT_GE(reports[i] - reports[i - 1], 0.100) << "report " << i;
}

}  // namespace
}  // namespace qm::commands::restore_faults
