// The source check as the open body runs it: a full disk while staging and a cancel while decrypting
// each end the task with nothing staged and nothing parked.
#include <gtest/gtest.h>

#include <cerrno>

#include "archive_fixtures.h"
#include "backup/backup_source.h"
#include "support/failing_file_system.h"

namespace qm::backup::testing {
namespace {


struct SourceFixture {
  TempDir root;
  FailingFileSystem fs;
  BackupStaging staging{root.path() / "backup-staging-v1", fs};
  BackupTasks tasks;
  afs::path source = root.path() / "backup.qmbackup";

  SourceFixture() {
    const ArchiveParts parts = archive_parts({}, {{"blobs/k", pattern_bytes(3 * 1024 * 1024, 2)}});
    write_file(source, age_encrypt(tar_of(parts.entries()), kPassphrase, 18, fake_scrypt));
  }

  CommandError open_failing(ProgressSink progress) {
    try {
      check_backup_source(tasks, register_backup_task({tasks, "main", kTaskId}), kTaskId, source.string(),
                          Passphrase(std::string(kPassphrase)), staging, std::move(progress), fake_scrypt);
    } catch (const CommandError& e) {
      return e;
    }
    return CommandError("none", "opened");
  }
};

TEST(BackupSource, AFullDiskWhileStagingAnswersNoSpaceUnchanged) {
  SourceFixture f;
  f.fs.fail(FileCall::Write, ENOSPC, 2);  // the first write of a member, after the manifest's
  EXPECT_EQ(f.open_failing([](const std::string&) { return true; }),
            CommandError("fs/no-space", "No space left on device (os error 28)"));
  EXPECT_TRUE(f.fs.failed());
  EXPECT_TRUE(stage_dirs(f.staging.root()).empty());
  EXPECT_EQ(f.tasks.slot_view(), BackupTasks::SlotView::Empty);
}

TEST(BackupSource, ACancelWhileDecryptingParksNothing) {
  SourceFixture f;
  std::vector<std::string> sent;
  const CommandError error = f.open_failing([&](const std::string& message) {
    sent.push_back(message);
    cancel_backup_task(f.tasks, "main", kTaskId);
    return true;
  });
  EXPECT_EQ(error, backup_task_cancelled());
  EXPECT_EQ(sent, std::vector<std::string>{"\"decrypting\""});
  EXPECT_TRUE(stage_dirs(f.staging.root()).empty());
  EXPECT_EQ(f.tasks.slot_view(), BackupTasks::SlotView::Empty);
}

TEST(BackupSource, APreflightRefusalAfterCheckingSourceParksNothing) {
  SourceFixture f;
  std::vector<std::string> sent;
  BackupTaskGuard guard = register_backup_task({f.tasks, "main", kTaskId});
  // An archive with a "blobs/" member no blob row names is refused by the data preflight.
  EXPECT_THROW(check_backup_source(f.tasks, std::move(guard), kTaskId, f.source.string(),
                                   Passphrase(std::string(kPassphrase)), f.staging,
                                   [&](const std::string& m) {
                                     sent.push_back(m);
                                     return true;
                                   },
                                   fake_scrypt),
               CommandError);
  EXPECT_EQ(sent.back(), "\"checkingSource\"");
  EXPECT_EQ(f.tasks.slot_view(), BackupTasks::SlotView::Empty);
}

}  // namespace
}  // namespace qm::backup::testing
