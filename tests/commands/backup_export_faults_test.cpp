// The export's durability through `quiremark --headless`: the host killed during a capture or a write
// (the live data and the destination as they were, the stale stage and the archive's temporary file gone
// at the next start), and the order
// of the system calls that make a written archive durable before the reply, read off `strace -f`.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/mount.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "support/headless_peer.h"
#include "support/test_support.h"

namespace qm::commands::export_faults {
namespace {

namespace fs = std::filesystem;
using testing_support::eventually;
using Json = nlohmann::json;
using shell::testing::HeadlessPeer;
using shell::testing::isolated_environment;
using shell::testing::ok_reply;
using shell::testing::peer_data_dir;
using shell::testing::TempDir;

constexpr std::string_view kTaskId = "0f8fad5b-d9cb-469f-a165-70867728950e";
constexpr std::string_view kPassword = "correct horse battery";

std::string text_of(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

std::vector<fs::path> stages_of(const fs::path& data) {
  std::vector<fs::path> found;
  const fs::path root = data / "backup-staging-v1";
  if (!fs::exists(root)) return found;
  for (const auto& entry : fs::directory_iterator(root))
    if (entry.path().filename().string().starts_with("stage-")) found.push_back(entry.path());
  return found;
}

std::vector<std::string> names_in(const fs::path& dir) {
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(dir)) names.push_back(entry.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}


Json capture_args() { return {{"taskId", kTaskId}, {"progress", "__CHANNEL__:5"}}; }

// Enough pages for a page copy of many steps.
void fill(HeadlessPeer& host, const fs::path& data) {
  ASSERT_EQ(host.call("local_device_get").count("ok"), 1u);
  auto conn = sql::Connection::open((data / "quire-mark.db").string(), SQLITE_OPEN_READWRITE);
  conn.exec("PRAGMA busy_timeout = 5000");
  conn.exec(
      "CREATE TABLE bulk_probe (x); WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i+1 FROM n WHERE i < 20000) "
      "INSERT INTO bulk_probe SELECT randomblob(2000) FROM n;");
}

std::string table_counts(const fs::path& data) {
  auto conn = sql::Connection::open((data / "quire-mark.db").string(), SQLITE_OPEN_READONLY);
  conn.exec("PRAGMA busy_timeout = 5000");
  std::string out;
  sql::Statement names(conn, "SELECT name FROM sqlite_schema WHERE type='table' ORDER BY name");
  std::vector<std::string> tables;
  while (names.step()) tables.emplace_back(names.column_text(0));
  for (const std::string& t : tables) {
    sql::Statement count(conn, "SELECT count(*) FROM \"" + t + "\"");
    count.step();
    out += t + "=" + std::to_string(count.column_int64(0)) + ";";
  }
  return out;
}

TEST(BackupExportFaults, AHostKilledInTheCaptureLeavesTheLiveDataAndItsStageGoesAtTheNextStart) {
  TempDir root;
  const fs::path data = peer_data_dir(root.path());
  std::string before;
  {
    HeadlessPeer host(root.path());
    fill(host, data);
    // The shell's first placement save writes app_kv on its own clock: let it land before the counts.
    host.wait_for_window_placement_save();
    before = table_counts(data);
    host.send_call("backup_export_capture", capture_args());
    // The page copy has started: a stage exists and the copy is under way.
    Json callback = host.next_callback();
    while (callback.is_object() && callback.dump().find("\"database\"") == std::string::npos)
      callback = host.next_callback();
    ASSERT_EQ(stages_of(data).size(), 1u);
    ::kill(host.pid(), SIGKILL);
    EXPECT_EQ(host.wait(), 128 + SIGKILL);
  }
  EXPECT_EQ(table_counts(data), before);
  ASSERT_EQ(stages_of(data).size(), 1u);
  HeadlessPeer again(root.path());
  EXPECT_TRUE(eventually([&] { return stages_of(data).empty(); }, std::chrono::seconds(20)));
  EXPECT_EQ(table_counts(data), before);
}

// The host killed while it writes the archive: the old archive is as it was, and beside it waits at most
// the temporary file of the new one, named after it; the next start's staging cleanup removes that too.
TEST(BackupExportFaults, AHostKilledInTheWriteLeavesTheOldArchiveAndTheNextStartRemovesItsTemporaryFile) {
  TempDir root;
  const fs::path data = peer_data_dir(root.path());
  const fs::path out = root.path() / "out";
  fs::create_directories(out);
  std::ofstream(out / "backup.qm") << "the old archive";
  {
    HeadlessPeer host(root.path());
    fill(host, data);
    ASSERT_EQ(host.call("backup_export_capture", capture_args()).count("ok"), 1u);
    host.send_call("backup_export_write",
                   {{"taskId", kTaskId}, {"password", kPassword}, {"destination", (out / "backup.qm").string()}});
    ASSERT_TRUE(eventually([&] {
      for (const std::string& name : names_in(out))
        if (name.starts_with("backup.qm.tmp")) return true;
      return false;
    }, std::chrono::seconds(20)));
    ::kill(host.pid(), SIGKILL);
    host.wait();
  }
  std::vector<std::string> names = names_in(out);
  EXPECT_EQ(text_of(out / "backup.qm"), "the old archive");
  ASSERT_LE(names.size(), 2u);
  for (const std::string& name : names) {
    EXPECT_TRUE(name == "backup.qm" || std::regex_match(name, std::regex(R"(backup\.qm\.tmp[A-Za-z0-9]{6})"))) << name;
  }
  HeadlessPeer again(root.path());
  EXPECT_TRUE(eventually([&] { return names_in(out) == std::vector<std::string>{"backup.qm"}; }, std::chrono::seconds(20)));
  EXPECT_TRUE(eventually([&] { return stages_of(data).empty(); }, std::chrono::seconds(20)));
  EXPECT_EQ(text_of(out / "backup.qm"), "the old archive");
}

// A tmpfs of `size` mounted on `dir` for the life of the object (only where mounting is allowed).
struct SmallTmpfs {
  fs::path dir;
  bool mounted = false;
  SmallTmpfs(fs::path where, const std::string& size) : dir(std::move(where)) {
    fs::create_directories(dir);
    mounted = ::mount("tmpfs", dir.c_str(), "tmpfs", 0, ("size=" + size + ",mode=0700").c_str()) == 0;
  }
  ~SmallTmpfs() {
    if (mounted) ::umount2(dir.c_str(), MNT_DETACH);
  }
};

TEST(BackupExportFaults, AFullDiskInTheStageOrAtTheDestinationAnswersNoSpaceAndLeavesNothing) {
  TempDir root;
  const fs::path data = peer_data_dir(root.path());
  const SmallTmpfs staging(data / "backup-staging-v1", "512k");
  const SmallTmpfs out(root.path() / "out", "64k");
  if (!staging.mounted || !out.mounted) GTEST_SKIP() << "mounting a tmpfs is not allowed here";
  {
    HeadlessPeer host(root.path());
    const Json full = host.call("backup_export_capture", capture_args());
    EXPECT_EQ(full.at("error").at("code"), "fs/no-space") << full;
    EXPECT_TRUE(stages_of(data).empty());
  }
  {
    // The same library with room for its stage, and a destination without room for the archive.
    const SmallTmpfs roomy(data / "backup-staging-v1", "256m");
    ASSERT_TRUE(roomy.mounted);
    HeadlessPeer host(root.path());
    ASSERT_EQ(host.call("backup_export_capture", capture_args()).count("ok"), 1u);
    const Json full =
        host.call("backup_export_write",
                  {{"taskId", kTaskId}, {"password", kPassword}, {"destination", (out.dir / "backup.qm").string()}});
    EXPECT_EQ(full.at("error").at("code"), "fs/no-space") << full;
    EXPECT_TRUE(names_in(out.dir).empty());
    EXPECT_TRUE(stages_of(data).empty());
  }
}

TEST(BackupExportFaults, ACaptureWithoutTheShippedProgramsIsRefusedAndEndsItsTask) {
  TempDir root;
  // No room where the shipped programs are written, so that their extraction fails in this run.
  const SmallTmpfs shipped(peer_data_dir(root.path()) / "bundled-plugins", "4k");
  if (!shipped.mounted) GTEST_SKIP() << "mounting a tmpfs is not allowed here";
  HeadlessPeer host(root.path());
  for (const std::string_view id : {kTaskId, std::string_view("1f8fad5b-d9cb-469f-a165-70867728950e")}) {
    EXPECT_EQ(host.call("backup_export_capture", {{"taskId", id}, {"progress", "__CHANNEL__:3"}}),
              shell::testing::error_reply("backup/incomplete", "runtime bundled programs are unavailable"));
  }
  EXPECT_TRUE(stages_of(peer_data_dir(root.path())).empty());
}

// The calls strace printed for the archive: the temporary file's descriptor flushed, then the rename onto
// the destination, then the folder flushed, then the reply written.
TEST(BackupExportFaults, TheArchiveIsFlushedRenamedAndItsFolderFlushedBeforeTheReply) {
  TempDir root;
  const fs::path out = root.path() / "out";
  fs::create_directories(out);
  const fs::path log = root.path() / "strace.log";
  {
    HeadlessPeer host(
        "/usr/bin/strace",
        {"-f", "-qq", "-e", "trace=openat,fsync,fdatasync,rename,renameat,renameat2,write", "-o", log.string()},
        isolated_environment(root.path()));
    ASSERT_EQ(host.call("local_device_get").count("ok"), 1u);
    ASSERT_EQ(host.call("backup_export_capture", capture_args()).count("ok"), 1u);
    EXPECT_EQ(host.call("backup_export_write",
                        {{"taskId", kTaskId}, {"password", kPassword}, {"destination", (out / "backup.qm").string()}}),
              ok_reply(nullptr));
  }
  std::istringstream lines(text_of(log));
  const std::string folder = out.string();
  const std::regex open_tmp("openat\\(([0-9]+), \"(backup\\.qm\\.tmp[A-Za-z0-9]{6})\".* = ([0-9]+)");
  const std::regex open_folder("openat\\(AT_FDCWD, \"" + folder + "\", O_RDONLY[^)]*O_DIRECTORY.* = ([0-9]+)");
  std::string tmp_fd, tmp_name, folder_fd;
  enum { opened, flushed, renamed, folder_flushed, replied } reached = opened;
  bool seen_tmp = false;
  for (std::string line; std::getline(lines, line);) {
    std::smatch m;
    if (!seen_tmp && std::regex_search(line, m, open_folder)) folder_fd = m[1];
    if (!seen_tmp && std::regex_search(line, m, open_tmp) && m[1] == folder_fd) {
      tmp_name = m[2];
      tmp_fd = m[3];
      seen_tmp = true;
      continue;
    }
    if (!seen_tmp) continue;
    if (reached == opened && line.find("fsync(" + tmp_fd + ")") != std::string::npos) reached = flushed;
    if (reached == flushed && line.find("rename") != std::string::npos && line.find(tmp_name) != std::string::npos &&
        line.find("\"backup.qm\"") != std::string::npos) {
      reached = renamed;
    }
    if (reached == renamed && line.find("fsync(" + folder_fd + ")") != std::string::npos) reached = folder_flushed;
    if (reached == folder_flushed && line.find("write(1, \"{\\\"id\\\":3,\\\"ok\\\":null}") != std::string::npos) {
      reached = replied;
    }
  }
  EXPECT_TRUE(seen_tmp);
  std::string relevant;
  std::istringstream again(text_of(log));
  for (std::string line; std::getline(again, line);) {
    if (line.find(folder) != std::string::npos || std::regex_search(line, std::regex("\"backup\\.qm\\.tmp[A-Za-z0-9]{6}\"")) ||
        line.find("write(1,") != std::string::npos) {
      relevant += line + "\n";
    }
  }
  EXPECT_EQ(reached, replied) << relevant;
}

}  // namespace
}  // namespace qm::commands::export_faults
