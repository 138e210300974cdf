// "backup_import_open" through the headless host: the answer, the progress channel and the stage an
// opened archive leaves parked; archives packed by GNU tar and encrypted by `age` and by the npm peer;
// the refusals of the source and the task, each leaving the registry free for a retry.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <memory>
#include <thread>

#include <nlohmann/json.hpp>

#include "archive_fixtures.h"
#include "support/headless_peer.h"

namespace qm::backup::testing {
namespace {

using Json = nlohmann::json;
using shell::testing::error_reply;
using shell::testing::HeadlessPeerTest;
using shell::testing::ok_reply;

constexpr std::string_view kOtherTaskId = "0b7e2d9c-3f41-4c8e-a6d2-5e9f1b3c7a20";
constexpr std::uint64_t kProgressChannel = 7;

// A live blob registered for the member "blobs/font%3Aserif", and one event.
void add_blob_and_event(sql::Connection& conn, const Bytes& blob) {
  db::Param size(static_cast<std::int64_t>(blob.size()));
  sql::Statement insert = db::prepare_statement(
      conn,
      "INSERT INTO blob_objects (key,kind,byte_size,sha256,storage_uri,created_at) "
      "VALUES ('font:serif','font',?1,?2,'blobs/font%3Aserif','2026-01-01T00:00:00Z')");
  db::execute(insert, {size, hex_sha256(blob)});
  conn.exec(
      "INSERT INTO domain_events (id,type,schema_version,hlc_wall_ms,hlc_counter,hlc_device,payload_json,actor_id,"
      "created_at,origin) VALUES ('e1','book.imported',1,1000,0,'dev1','{}','local','2026-01-01T00:00:00Z','user')");
}

struct BackupImportOpenTest : HeadlessPeerTest {
  afs::path staging_root() const { return data_dir() / "backup-staging-v1"; }

  Json open(std::string_view source, std::string_view task_id = kTaskId, std::string_view password = kPassphrase) {
    return host.call("backup_import_open", {{"taskId", task_id},
                                            {"source", source},
                                            {"password", password},
                                            {"progress", "__CHANNEL__:" + std::to_string(kProgressChannel)}});
  }

  // The messages of the progress channel so far.
  std::vector<Json> progress_messages() const {
    std::vector<Json> out;
    for (const Json& c : host.callbacks())
      if (c["callback"] == kProgressChannel && c["argument"].contains("message")) out.push_back(c["argument"]["message"]);
    return out;
  }

  afs::path write_encrypted(const ArchiveParts& parts, const std::string& name = "backup.qmbackup") const {
    const afs::path path = root.path() / name;
    write_file(path, age_encrypt(tar_of(parts.entries()), kPassphrase, 10));
    return path;
  }
};

Json expected_summary(const ArchiveParts& parts, std::uint64_t events, std::uint64_t blobs) {
  return Json{{"taskId", kTaskId},
              {"format", 2},
              {"schemaVersion", 53},
              {"tables", parts.manifest.tables},
              {"events", events},
              {"blobs", blobs},
              {"credentials", 0},
              {"pluginPrograms", 0}};
}

TEST_F(BackupImportOpenTest, OpensAnArchiveIntoAStageAndParksTheTask) {
  const Bytes blob = pattern_bytes(300'000, 3);
  const ArchiveParts parts = archive_parts([&](sql::Connection& c) { add_blob_and_event(c, blob); },
                                           {{"blobs/font%3Aserif", blob}});
  const afs::path source = write_encrypted(parts);

  EXPECT_EQ(open(source.string()), ok_reply(expected_summary(parts, 1, 1)));

  const std::vector<Json> messages = progress_messages();
  ASSERT_FALSE(messages.empty());
  EXPECT_EQ(messages.front(), "decrypting");
  EXPECT_NE(std::find(messages.begin(), messages.end(), Json("checkingSource")), messages.end());

  const std::vector<afs::path> stages = stage_dirs(staging_root());
  ASSERT_EQ(stages.size(), 1u);
  EXPECT_EQ(files_below(stages[0]),
            (std::vector<std::string>{".lease.sqlite", "blobs/font%3Aserif", "database.sqlite", "manifest.json"}));
  EXPECT_EQ(read_file(stages[0] / "database.sqlite"), parts.database);
  EXPECT_EQ(read_file(stages[0] / "blobs/font%3Aserif"), blob);
  EXPECT_EQ(read_file(stages[0] / "manifest.json"), bytes_of(manifest_json(parts.manifest)));

  // Parked for the plan: a second open is refused while it waits; its cancel removes the stage.
  EXPECT_EQ(open(source.string(), kOtherTaskId), error_reply("backup/busy", "Another backup task is active"));
  EXPECT_EQ(host.call("backup_import_cancel", {{"taskId", kTaskId}}), ok_reply(nullptr));
  EXPECT_TRUE(stage_dirs(staging_root()).empty());
}

TEST_F(BackupImportOpenTest, OpensArchivesOfGnuTarAndBothAgePeers) {
  const Bytes blob = pattern_bytes(70'000, 4);
  const ArchiveParts parts = archive_parts([&](sql::Connection& c) { add_blob_and_event(c, blob); },
                                           {{"blobs/font%3Aserif", blob}});
  const afs::path work = root.path() / "pack";
  // Members after the manifest in another order than the writer's.
  for (const ArchiveEntry& e : parts.entries()) {
    afs::create_directories((work / e.path).parent_path());
    write_file(work / e.path, e.data);
  }
  const afs::path tar_file = root.path() / "backup.tar";
  ASSERT_EQ(run_program({"tar", "-b1", "--format=gnu", "-cf", tar_file.string(), "manifest.json", "blobs/font%3Aserif",
                         "database.sqlite"},
                        work)
                .exit_code,
            0);
  const afs::path by_age = root.path() / "age.age";
  const PeerRun age = run_age({"-p", "-o", by_age.string(), tar_file.string()}, kPassphrase);
  ASSERT_EQ(age.exit_code, 0) << age.output;
  const afs::path by_npm = root.path() / "npm.age";
  const PeerRun npm = run_npm_peer({"encrypt", "10", tar_file.string(), by_npm.string()}, kPassphrase);
  ASSERT_EQ(npm.exit_code, 0) << npm.output;

  for (const afs::path& source : {by_age, by_npm}) {
    SCOPED_TRACE(source.filename().string());
    EXPECT_EQ(open(source.string()), ok_reply(expected_summary(parts, 1, 1)));
    const std::vector<afs::path> stages = stage_dirs(staging_root());
    ASSERT_EQ(stages.size(), 1u);
    EXPECT_EQ(read_file(stages[0] / "blobs/font%3Aserif"), blob);
    EXPECT_EQ(host.call("backup_import_cancel", {{"taskId", kTaskId}}), ok_reply(nullptr));
  }
}

TEST_F(BackupImportOpenTest, RefusesSourcesAndTasksAndLeavesTheRegistryFree) {
  const ArchiveParts parts = archive_parts();
  const afs::path good = write_encrypted(parts);
  const afs::path fifo = root.path() / "pipe";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  const Json not_regular = error_reply("backup/invalid-archive", "Backup source must be an absolute regular file");

  struct Case {
    std::string name;
    std::string source;
    std::string task_id;
    std::string password;
    Json reply;
  };
  const std::vector<Case> cases = {
      {"relative path", "backup.qmbackup", std::string(kTaskId), std::string(kPassphrase), not_regular},
      {"directory", root.path().string(), std::string(kTaskId), std::string(kPassphrase), not_regular},
      {"fifo", fifo.string(), std::string(kTaskId), std::string(kPassphrase), not_regular},
      {"missing file", (root.path() / "absent").string(), std::string(kTaskId), std::string(kPassphrase),
       error_reply("fs/not-found", "No such file or directory (os error 2)")},
      {"task id", good.string(), "abc", std::string(kPassphrase),
       error_reply("backup/invalid-archive", "Invalid backup task ID")},
      {"short passphrase", good.string(), std::string(kTaskId), "short",
       error_reply("backup/password-policy",
                   "backup passphrase must contain at least 12 characters and at most 1024 UTF-8 bytes")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(open(c.source, c.task_id, c.password), c.reply);
    EXPECT_TRUE(stage_dirs(staging_root()).empty());
  }

  const Json wrong = open(good.string(), kTaskId, "a wrong passphrase here");
  EXPECT_EQ(wrong["error"]["code"], "backup/unlock-failed") << wrong.dump();
  EXPECT_TRUE(wrong["error"]["message"].get<std::string>().starts_with("archive authentication failed: "));
  EXPECT_TRUE(stage_dirs(staging_root()).empty());

  // Every refusal ended its task: the same id registers again and opens.
  EXPECT_EQ(open(good.string()), ok_reply(expected_summary(parts, 0, 0)));
}

// Polls `done` every millisecond for up to a minute: a bound on a wait for another process, not a
// measure of its speed.
bool wait_until(const std::function<bool()>& done) {
  for (int i = 0; i < 60'000; ++i) {
    if (done()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return done();
}

// The host killed while it unpacks a large archive leaves a stage behind; the next start removes it.
TEST(BackupImportOpenCrash, TheNextStartRemovesTheStageOfAKilledOpen) {
  TempDir root;
  const afs::path staging = shell::testing::peer_data_dir(root.path()) / "backup-staging-v1";
  const ArchiveParts parts = archive_parts({}, {{"blobs/big", pattern_bytes(96 * 1024 * 1024, 6)}});
  const afs::path source = root.path() / "backup.qmbackup";
  write_file(source, age_encrypt(tar_of(parts.entries()), kPassphrase, 10));
  {
    auto host = std::make_unique<shell::testing::HeadlessPeer>(root.path());
    host->send_call("backup_import_open", {{"taskId", kTaskId},
                                           {"source", source.string()},
                                           {"password", kPassphrase},
                                           {"progress", "__CHANNEL__:7"}});
    // Killed once the unpack is under way: the stage leased and its manifest written.
    ASSERT_TRUE(wait_until([&] {
      const std::vector<afs::path> stages = stage_dirs(staging);
      return !stages.empty() && afs::exists(stages[0] / "manifest.json");
    }));
    ASSERT_EQ(::kill(host->pid(), SIGKILL), 0);
    EXPECT_EQ(host->wait(), 128 + SIGKILL);
  }
  ASSERT_EQ(stage_dirs(staging).size(), 1u);
  shell::testing::HeadlessPeer restarted(root.path());
  // The clean-up runs on the blocking pool at start-up; a call answered after it was queued is no
  // proof it ran, so wait for the directory to go.
  EXPECT_TRUE(wait_until([&] { return stage_dirs(staging).empty(); }));
}

// The peak resident size of a running process (VmHWM of its /proc status), in bytes.
std::uint64_t peak_resident_bytes(pid_t pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(status, line);)
    if (line.starts_with("VmHWM:")) return std::stoull(line.substr(6)) * 1024;
  ADD_FAILURE() << "no VmHWM for " << pid;
  return 0;
}

// A registry row of about 60 MB, the one value of the archive's database that is that large: nested
// arrays 30 million levels deep, or one valid binding whose key takes the room. A fresh host opens each
// archive; the nested one is refused at the reader's 128th level, and the host's peak resident size for it
// stays within 64 MiB of its peak for the clean one.
TEST(BackupImportOpenMemory, ADeeplyNestedRegistryRowIsRefusedWithinTheCleanArchivesPeakMemory) {
  constexpr std::size_t kRowBytes = 60'000'000;
  constexpr std::uint64_t kAllowance = 64ull * 1024 * 1024;
  const std::string deep = std::string(kRowBytes / 2, '[') + std::string(kRowBytes / 2, ']');
  const std::string head = R"({"v1":{"pluginId":"demo","providerId":"p","key":")";
  const std::string clean = head + std::string(kRowBytes - head.size() - 3, 'k') + R"("}})";
  ASSERT_EQ(clean.size(), deep.size());

  const auto peak_of_open = [](const std::string& registry, const Json& reply) {
    TempDir root;
    const afs::path source = root.path() / "backup.qmbackup";
    {
      const ArchiveParts parts = archive_parts([&](sql::Connection& c) {
        sql::Statement insert = db::prepare_statement(
            c, "INSERT INTO app_kv (key,value_json,updated_at) VALUES ('quire-mark-virtual-books',?1,'t')");
        db::execute(insert, {registry});
      });
      write_file(source, age_encrypt(tar_of(parts.entries()), kPassphrase, 10));
    }
    shell::testing::HeadlessPeer host(root.path());
    const Json answer = host.call("backup_import_open", {{"taskId", kTaskId},
                                                         {"source", source.string()},
                                                         {"password", kPassphrase},
                                                         {"progress", "__CHANNEL__:7"}});
    EXPECT_EQ(answer.contains("ok") ? Json("ok") : answer, reply);
    return peak_resident_bytes(host.pid());
  };
  const std::uint64_t clean_peak = peak_of_open(clean, "ok");
  const std::uint64_t deep_peak = peak_of_open(
      deep, error_reply("backup/invalid-archive", "backup preflight rejected: recursion limit exceeded at line 1 column 128"));
  EXPECT_LE(deep_peak, clean_peak + kAllowance) << "clean " << clean_peak << " bytes, nested " << deep_peak << " bytes";
}

// A full disk where the archive is unpacked (a small tmpfs over the staging folder): the open answers
// "fs/no-space" with its text unchanged, leaves no stage, and parks nothing, so the same task id
// registers again and meets the same full disk rather than a busy registry.
TEST(BackupImportOpenFaults, AFullDiskWhileStagingAnswersNoSpaceAndParksNothing) {
  TempDir root;
  const afs::path staging = shell::testing::peer_data_dir(root.path()) / "backup-staging-v1";
  afs::create_directories(staging);
  if (::geteuid() != 0 || ::mount("tmpfs", staging.c_str(), "tmpfs", 0, "size=2m,mode=0700") != 0)
    GTEST_SKIP() << "mounting a tmpfs is not allowed here";
  struct Unmount {
    afs::path dir;
    ~Unmount() { ::umount2(dir.c_str(), MNT_DETACH); }
  } unmount{staging};
  const ArchiveParts parts = archive_parts({}, {{"blobs/big", pattern_bytes(4 * 1024 * 1024, 8)}});
  const afs::path source = root.path() / "backup.qmbackup";
  write_file(source, age_encrypt(tar_of(parts.entries()), kPassphrase, 10));

  shell::testing::HeadlessPeer host(root.path());
  for (int attempt = 0; attempt < 2; ++attempt) {
    SCOPED_TRACE(attempt);
    EXPECT_EQ(host.call("backup_import_open", {{"taskId", kTaskId},
                                               {"source", source.string()},
                                               {"password", kPassphrase},
                                               {"progress", "__CHANNEL__:7"}}),
              error_reply("fs/no-space", "No space left on device (os error 28)"));
    EXPECT_TRUE(stage_dirs(staging).empty());
  }
}

}  // namespace
}  // namespace qm::backup::testing
