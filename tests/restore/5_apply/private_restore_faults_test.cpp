// The private steps of a restore write only inside the apply's transaction: whatever ends the apply
// before its COMMIT (a later step's refusal, a full disk while the files are placed, the process killed
// with the restored files already in place) leaves no blob registration, secret or publication of the
// restore once the database is reopened, and the journal puts the files back.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <string>

#include "restore/5_apply/blob_restore_fixture.h"
#include "restore/5_apply/private_restore.h"
#include "restore/files/crash_points.h"
#include "settings/kv_store.h"
#include "support/child_process.h"
#include "support/failing_file_system.h"
#include "support/full_restore_driver.h"
#include "support/test_support.h"

namespace qm::restore::testing {
namespace {

namespace fs = std::filesystem;
using testing_support::error_of;

// What the sqlite3 shell reads of the rows the private steps write.
std::string private_rows_dump(const fs::path& data) {
  shell::testing::ChildProcess shell("/usr/bin/sqlite3", {"-bail", (data / db::kDatabaseFileName).string()},
                                     {{"PATH", "/usr/bin:/bin"}});
  shell.write_line(
      "SELECT * FROM blob_objects ORDER BY key; SELECT * FROM blob_sync_state ORDER BY blob_key; "
      "SELECT key, value_json FROM app_kv WHERE key LIKE 'quire-mark-secret:%' ORDER BY key; "
      "SELECT * FROM restored_credential_publications ORDER BY slot;");
  shell.close_stdin();
  std::string out;
  while (const auto line = shell.read_line()) out += *line + "\n";
  EXPECT_EQ(shell.wait(), 0) << shell.stderr_text();
  return out;
}

// The blob files of the data directory, path -> content.
std::map<std::string, std::string> live_blob_files(const fs::path& data) {
  std::map<std::string, std::string> files = testing_support::managed_test_files(data);
  std::erase_if(files, [](const auto& file) { return !file.first.starts_with("blobs/"); });
  return files;
}

void kill_before_marker(std::string_view point) {
  if (point == "before marker") ::kill(::getpid(), SIGKILL);
}

struct PrivateFaultCase {
  std::string name;
  bool killed = false;         // SIGKILL of a forked child once the files are placed, before the marker
  std::string fail_after_rows;  // "check": a restored ready cover without a blob; "enospc": a full disk next
  std::string code;            // the apply's answer (not for a kill)
};

void PrintTo(const PrivateFaultCase& c, std::ostream* os) { *os << c.name; }

struct PrivateRestoreFaults : BlobPlanFixture, ::testing::WithParamInterface<PrivateFaultCase> {};

TEST_P(PrivateRestoreFaults, NothingOfTheRestoreSurvivesAnEndBeforeCommit) {
  const PrivateFaultCase& c = GetParam();
  plan_changed_blobs();
  const fs::path data = library.data;
  const std::string rows_before = private_rows_dump(data);
  const std::map<std::string, std::string> files_before = live_blob_files(data);

  PreparedCredentialRestore secrets;
  secrets.credentials["ai-api-key.openai"] = {"restored sealed key", CredentialPublicationFlag::queued_connected};
  secrets.credentials["token"] = {"restored sealed token", CredentialPublicationFlag::not_queued};

  with_planned([&](PlannedRestore& planned) {
    const TakenBlobPaths taken = check_blob_choices(planned, {{kChangedBlob, Side::source}, {kGoneBlob, Side::source}});
    const std::vector<RestoreFileOperation> ops = apply_blob_selection(planned, taken, {}, {});
    ASSERT_EQ(ops.size(), 2u);
    FailingFileSystem disk;
    const auto rows = [&](sql::Connection& conn) {
      restore_private_blobs(planned, conn, taken, {});
      restore_private_kv(conn, secrets, {});
      // Written, inside the transaction.
      EXPECT_EQ(settings::read_app_kv_value(conn, "quire-mark-secret:token"), "restored sealed token");
      if (c.fail_after_rows == "check")
        conn.exec(
            "INSERT INTO books(id,title,author,format,file_name,file_size,created_at,updated_at,cover_status) "
            "VALUES ('v1','T','A','virtual','f',0,'c','u','ready')");
      check_restored_book_files(conn, planned, taken);
      // Placing gives each file its new name (the journal's copy under a second name), so the full disk
      // meets the naming.
      if (c.fail_after_rows == "enospc") disk.fail(FileCall::Rename, ENOSPC);
    };

    if (c.killed) {
      const pid_t child = ::fork();
      ASSERT_GE(child, 0);
      if (child == 0) {
        set_restore_crash_hook(&kill_before_marker);
        auto conn = testing_support::open_restore_test_connection(data);
        try {
          testing_support::run_full_restore_protocol(conn, data, ops, rows);
        } catch (...) {
        }
        ::_exit(3);
      }
      int status = 0;
      ASSERT_EQ(::waitpid(child, &status, 0), child);
      ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << status;
      EXPECT_NE(live_blob_files(data), files_before) << "the restored files were in place";
      // The next start's recovery.
      auto reopened = testing_support::open_restore_test_connection(data);
      run_full_restore_journal(reopened, data);
    } else {
      auto conn = testing_support::open_restore_test_connection(data);
      EXPECT_EQ(error_of([&] { testing_support::run_full_restore_protocol(conn, data, ops, rows, disk); }).code, c.code);
    }
  });

  EXPECT_EQ(private_rows_dump(data), rows_before);
  EXPECT_EQ(live_blob_files(data), files_before);
  EXPECT_TRUE(testing_support::no_restore_journal_left(data));
}

INSTANTIATE_TEST_SUITE_P(Table, PrivateRestoreFaults,
                         ::testing::Values(PrivateFaultCase{"a later step refuses", false, "check", "backup/incomplete"},
                                           PrivateFaultCase{"the disk fills while the files are placed", false,
                                                            "enospc", "fs/no-space"},
                                           PrivateFaultCase{"the process is killed before the commit", true, "", ""}),
                         [](const ::testing::TestParamInfo<PrivateFaultCase>& info) {
                           return testing_support::case_test_name(info.param.name);
                         });

}  // namespace
}  // namespace qm::restore::testing
