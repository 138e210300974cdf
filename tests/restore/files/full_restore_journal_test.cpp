#include "restore/files/full_restore_journal.h"

#include <gtest/gtest.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <regex>
#include <string>
#include <vector>

#include "app/desktop_seams.h"
#include "blobs/blob_put_records.h"
#include "core/sha256.h"
#include "db/database.h"
#include "db/write_gate.h"
#include "restore/base/target_digest.h"
#include "restore/files/crash_points.h"
#include "support/child_process.h"
#include "support/failing_file_system.h"
#include "support/full_restore_driver.h"
#include "support/log_capture.h"
#include "support/power_cut_vfs.h"
#include "support/test_support.h"

namespace qm::restore {
namespace {

namespace fsys = std::filesystem;
using testing_support::error_of;
using testing_support::kNoError;
using testing_support::managed_test_files;
using testing_support::open_restore_test_connection;
using testing_support::read_restore_test_file;
using testing_support::restore_digest_of;
using testing_support::restore_journal_names;
using testing_support::RestoreFilesFixture;
using testing_support::run_full_restore_protocol;

const std::string kJournalTestKey(32, 's');
const std::string kJournalId = "0d3c7a4e-7f3b-4a43-9f5e-2b1c2d3e4f50";
const std::vector<std::string> kEmptyRoot;

std::string journal_marker_key(std::string_view id) { return "quire-mark-backup-restore-accepted:" + std::string(id); }

void insert_journal_marker(const fsys::path& data, std::string_view id, std::string_view value) {
  auto conn = open_restore_test_connection(data);
  auto st = conn.prepare("INSERT INTO app_kv(key,value_json,updated_at) VALUES (?1,?2,'now')");
  st.bind(1, journal_marker_key(id));
  st.bind(2, value);
  st.run();
}

std::vector<std::string> journal_markers(const fsys::path& data) {
  auto conn = open_restore_test_connection(data);
  auto st = conn.prepare("SELECT key FROM app_kv WHERE key LIKE 'quire-mark-backup-restore-accepted:%' ORDER BY key");
  std::vector<std::string> keys;
  while (st.step()) keys.emplace_back(st.column_text(0));
  return keys;
}

void recover_journal(const fsys::path& data, FileSystem& fs = posix_file_system()) {
  auto conn = open_restore_test_connection(data);
  run_full_restore_journal(conn, data, fs);
  EXPECT_FALSE(conn.in_transaction());
}

// The restore every journal test runs: a changed blob, a removed blob, a new plugin file in a new
// folder, a new key and an entry without before or after.
std::vector<RestoreFileOperation> journal_test_operations(RestoreFilesFixture& f) {
  f.put("blobs/aa", "aa before");
  f.put("blobs/bb", "bb before");
  return {f.stage("blobs/aa", "aa before", "aa after"), RestoreFilesFixture::removal("blobs/bb", "bb before"),
          f.stage("plugins/my-plugin/sub/main.js", std::nullopt, "plugin after"),
          RestoreFilesFixture::credential_key(kJournalTestKey), RestoreFilesFixture::removal("blobs/cc", std::nullopt)};
}

// A journal left ready and uncommitted (the apply stopped after its preparation, or after `install`).
PreparedRestoreFiles abandoned_journal(RestoreFilesFixture& f, const std::vector<RestoreFileOperation>& ops,
                                       bool install) {
  auto conn = open_restore_test_connection(f.data);
  conn.exec("BEGIN IMMEDIATE");
  auto prepared = prepare_restore_files(conn, f.data, ops, {});
  if (install) install_restore_files(prepared, {});
  conn.exec("ROLLBACK");
  return prepared;
}

// ---- the recovery's refusals ------------------------------------------------------------------------

struct RecoveryRefusal {
  std::string name;
  std::function<void(RestoreFilesFixture&)> setup;
  CommandError expected;
  bool prefix = false;  // the message is the expected text followed by the decoder's position suffix
};

// The manifest of the journal kJournalId, beside the snapshot a roll back would copy.
void write_journal_manifest(RestoreFilesFixture& f, std::string_view text) {
  f.put("full-restore-v1/" + kJournalId + "/0.before", "aa snapshot");
  f.put("full-restore-v1/" + kJournalId + "/ready.json", text);
}

// A manifest that would roll blobs/aa back to "aa snapshot" if it were accepted.
std::string journal_manifest(std::string_view id, std::string_view extra_entries = "") {
  const auto d = restore_digest_of("aa snapshot");
  return fmt::format(R"({{"version":1,"id":"{}","entries":[{{"path":"blobs/aa","before":{{"bytes":{},"sha256":"{}"}},"after":null}}{}]}})",
                     id, d.bytes, d.sha256, extra_entries);
}

std::vector<RecoveryRefusal> recovery_refusals() {
  const auto incomplete = [](std::string m) { return CommandError::backup_incomplete(std::move(m)); };
  return {
      {"the root as a file", [](RestoreFilesFixture& f) { f.put("full-restore-v1", "file"); },
       incomplete("Invalid restore journal root")},
      {"the root as a link",
       [](RestoreFilesFixture& f) {
         fsys::create_directories(f.tmp.path() / "elsewhere");
         fsys::create_directory_symlink(f.tmp.path() / "elsewhere", f.data / "full-restore-v1");
       },
       incomplete("Invalid restore journal root")},
      {"a file in the root", [](RestoreFilesFixture& f) { f.put("full-restore-v1/stray", "x"); },
       incomplete("Unknown file in restore journal root")},
      {"retired- and no UUID",
       [](RestoreFilesFixture& f) { fsys::create_directories(f.data / "full-restore-v1/retired-x"); },
       incomplete("Unknown retired restore journal")},
      {"a directory that is no UUID",
       [](RestoreFilesFixture& f) { fsys::create_directories(f.data / "full-restore-v1/journal"); },
       incomplete("Unknown restore journal identity")},
      {"ready.json as a directory",
       [](RestoreFilesFixture& f) { fsys::create_directories(f.data / "full-restore-v1" / kJournalId / "ready.json"); },
       CommandError::backup_changed("Restore path is not a regular file")},
      {"a manifest of another journal",
       [](RestoreFilesFixture& f) { write_journal_manifest(f, journal_manifest("1d3c7a4e-7f3b-4a43-9f5e-2b1c2d3e4f50")); },
       incomplete("Invalid restore recovery manifest")},
      {"version 2",
       [](RestoreFilesFixture& f) {
         auto text = journal_manifest(kJournalId);
         text.replace(text.find("\"version\":1"), 11, "\"version\":2");
         write_journal_manifest(f, text);
       },
       incomplete("Invalid restore recovery manifest")},
      {"a key with a before",
       [](RestoreFilesFixture& f) {
         const auto d = restore_digest_of(kJournalTestKey);
         write_journal_manifest(f, journal_manifest(kJournalId, fmt::format(R"(,{{"path":"secret.key","before":{{"bytes":32,"sha256":"{}"}},"after":{{"bytes":32,"sha256":"{}"}}}})", d.sha256, d.sha256)));
       },
       incomplete("Invalid credential key recovery operation")},
      {"a key of 33 bytes",
       [](RestoreFilesFixture& f) {
         write_journal_manifest(f, journal_manifest(kJournalId, R"(,{"path":"secret.key","before":null,"after":{"bytes":33,"sha256":"x"}})"));
       },
       incomplete("Invalid credential key recovery operation")},
      {"a key removal",
       [](RestoreFilesFixture& f) {
         write_journal_manifest(f, journal_manifest(kJournalId, R"(,{"path":"secret.key","before":null,"after":null})"));
       },
       incomplete("Invalid credential key recovery operation")},
      {"blob names differing in case",
       [](RestoreFilesFixture& f) {
         write_journal_manifest(f, journal_manifest(kJournalId, R"(,{"path":"blobs/A.bin"},{"path":"blobs/a.bin"})"));
       },
       incomplete("Duplicate recovery destination")},
      {"a path outside the scope",
       [](RestoreFilesFixture& f) {
         write_journal_manifest(f, journal_manifest(kJournalId, R"(,{"path":"database.sqlite"})"));
       },
       incomplete("Restore file is outside the managed restore scope")},
      {"a manifest over 96 MiB",
       [](RestoreFilesFixture& f) {
         write_journal_manifest(f, journal_manifest(kJournalId));
         fsys::resize_file(f.data / "full-restore-v1" / kJournalId / "ready.json", 100'663'297);
       },
       incomplete("Restore recovery manifest exceeds limit")},
      {"version 256",
       [](RestoreFilesFixture& f) { write_journal_manifest(f, R"({"version":256,"id":"x","entries":[]})"); },
       incomplete("invalid value: integer `256`, expected u8 at line 1 column "), true},
      {"no id", [](RestoreFilesFixture& f) { write_journal_manifest(f, R"({"version":1,"entries":[]})"); },
       incomplete("missing field `id` at line 1 column "), true},
      {"a marker that is not true",
       [](RestoreFilesFixture& f) {
         write_journal_manifest(f, journal_manifest(kJournalId));
         insert_journal_marker(f.data, kJournalId, "1");
       },
       incomplete("Invalid restore commit marker")},
  };
}

class RestoreJournalRecovery : public ::testing::TestWithParam<RecoveryRefusal> {};

// Each refusal stops the recovery before any destination is touched and leaves the journal for the
// next start.
TEST_P(RestoreJournalRecovery, RefusesBeforeTouchingAnyFile) {
  const RecoveryRefusal& c = GetParam();
  RestoreFilesFixture f;
  f.put("blobs/aa", "aa now");
  c.setup(f);
  const auto names = restore_journal_names(f.data);
  const CommandError error = error_of([&] { recover_journal(f.data); });
  if (c.prefix) {
    EXPECT_EQ(error.code, c.expected.code);
    EXPECT_TRUE(error.message.starts_with(c.expected.message)) << error.message;
    EXPECT_TRUE(std::regex_match(error.message.substr(c.expected.message.size()), std::regex("[0-9]+"))) << error.message;
  } else {
    EXPECT_EQ(error, c.expected);
  }
  EXPECT_EQ(f.get("blobs/aa"), "aa now");
  EXPECT_EQ(restore_journal_names(f.data), names);
}

INSTANTIATE_TEST_SUITE_P(Table, RestoreJournalRecovery, ::testing::ValuesIn(recovery_refusals()),
                         [](const ::testing::TestParamInfo<RecoveryRefusal>& info) {
                           return testing_support::case_test_name(info.param.name);
                         });

// ---- the recovery's outcomes ------------------------------------------------------------------------

TEST(RestoreJournalOutcomes, WithoutARootNothingHappens) {
  RestoreFilesFixture f;
  f.put("blobs/aa", "aa");
  recover_journal(f.data);
  EXPECT_EQ(restore_journal_names(f.data), std::nullopt);
  EXPECT_EQ(f.get("blobs/aa"), "aa");
}

// A journal that never got its "ready.json" is removed and no destination it names is touched.
TEST(RestoreJournalOutcomes, AnUnfinishedJournalIsRemovedUntouched) {
  RestoreFilesFixture f;
  f.put("blobs/aa", "aa now");
  f.put("full-restore-v1/" + kJournalId + "/0.before", "aa snapshot");
  f.put("full-restore-v1/" + kJournalId + "/.tmpabcdef", "partial");
  recover_journal(f.data);
  EXPECT_EQ(restore_journal_names(f.data), kEmptyRoot);
  EXPECT_EQ(f.get("blobs/aa"), "aa now");
}

// No marker: every destination is put back (removed where it did not exist) and the journal retired;
// "true": the installed files stay. Either way the root ends empty, the marker is gone, and a second
// recovery finds nothing to do.
TEST(RestoreJournalOutcomes, RollsBackWithoutAMarkerAndKeepsWithIt) {
  for (const bool committed : {false, true}) {
    SCOPED_TRACE(committed ? "committed" : "abandoned");
    RestoreFilesFixture f;
    const auto ops = journal_test_operations(f);
    const auto before = managed_test_files(f.data);
    const auto prepared = abandoned_journal(f, ops, true);
    const auto installed = managed_test_files(f.data);
    ASSERT_NE(before, installed);
    if (committed) insert_journal_marker(f.data, prepared.journal_id, "true");
    recover_journal(f.data);
    EXPECT_EQ(managed_test_files(f.data), committed ? installed : before);
    EXPECT_EQ(restore_journal_names(f.data), kEmptyRoot);
    EXPECT_TRUE(journal_markers(f.data).empty());
    recover_journal(f.data);
    EXPECT_EQ(managed_test_files(f.data), committed ? installed : before);
  }
}

// A retired journal left by a stopped recovery goes with its marker.
TEST(RestoreJournalOutcomes, ARetiredJournalGoesWithItsMarker) {
  RestoreFilesFixture f;
  f.put("full-restore-v1/retired-" + kJournalId + "/0.before", "x");
  insert_journal_marker(f.data, kJournalId, "true");
  recover_journal(f.data);
  EXPECT_EQ(restore_journal_names(f.data), kEmptyRoot);
  EXPECT_TRUE(journal_markers(f.data).empty());
}

// A marker whose journal is gone (its deletion lost to a power cut after the journal's folder went)
// goes at the next recovery; a key that only starts like one, and the marker of a journal still there,
// are not taken for it.
TEST(RestoreJournalOutcomes, AMarkerWithoutItsJournalGoes) {
  RestoreFilesFixture f;
  const std::string orphan = "5a0c7a4e-7f3b-4a43-9f5e-2b1c2d3e4f51";
  f.put("full-restore-v1/retired-" + kJournalId + "/0.before", "x");
  insert_journal_marker(f.data, kJournalId, "true");
  insert_journal_marker(f.data, orphan, "true");
  {
    auto conn = open_restore_test_connection(f.data);
    conn.exec("INSERT INTO app_kv(key,value_json,updated_at) VALUES ('quire-mark-backup-restore-accepted','1','now')");
  }
  recover_journal(f.data);
  EXPECT_EQ(restore_journal_names(f.data), kEmptyRoot);
  EXPECT_TRUE(journal_markers(f.data).empty());
  auto conn = open_restore_test_connection(f.data);
  EXPECT_TRUE(read_restore_kv_value(conn, "quire-mark-backup-restore-accepted"));
}

// A retired folder that cannot be removed is logged; the start goes on, and the next recovery removes
// it.
TEST(RestoreJournalOutcomes, AFailedRemovalOfARetiredJournalIsDeferred) {
  RestoreFilesFixture f;
  const auto ops = journal_test_operations(f);
  const auto before = managed_test_files(f.data);
  const auto prepared = abandoned_journal(f, ops, true);
  testing_support::LogCapture logs;
  FailingFileSystem failing;
  failing.fail(FileCall::RemoveDirectory, EIO);
  EXPECT_EQ(error_of([&] { recover_journal(f.data, failing); }), kNoError);
  EXPECT_TRUE(failing.failed());
  EXPECT_EQ(managed_test_files(f.data), before);
  EXPECT_EQ(restore_journal_names(f.data), (std::vector<std::string>{"retired-" + prepared.journal_id}));
  EXPECT_TRUE(journal_markers(f.data).empty());
  const auto messages = logs.messages(kRestoreFilesLogTarget);
  ASSERT_EQ(messages.size(), 1u);
  EXPECT_TRUE(messages[0].starts_with("Restored file baseline cleanup deferred: [internal] ")) << messages[0];
  recover_journal(f.data);
  EXPECT_EQ(restore_journal_names(f.data), kEmptyRoot);
}

// The start itself, with the application's hooks: the open runs the recovery before its migrations,
// on the library's database and beside a new database that has no app_kv table yet; then the start's
// recovery of blob writes, and the sweep of a start after a run that did not end settled, leave the
// rolled-back files (the .before contents) as they are, though no row of a new database names them.
TEST(RestoreJournalOutcomes, TheApplicationStartRollsBackAnAbandonedJournal) {
  for (const bool new_database : {false, true}) {
    SCOPED_TRACE(new_database ? "beside a new database" : "beside the library's database");
    RestoreFilesFixture f;
    const auto ops = journal_test_operations(f);
    const auto before = managed_test_files(f.data);
    abandoned_journal(f, ops, true);
    if (new_database) {
      for (const char* suffix : {"", "-wal", "-shm"}) fsys::remove(f.data / (std::string(db::kDatabaseFileName) + suffix));
    }
    const app::DesktopSeams seams = app::default_desktop_seams();
    EXPECT_EQ(error_of([&] {
                db::OpenedDatabase opened = db::open_database(f.data, seams.open_database_hooks);
                seams.recover_blob_writes(opened.connection, f.data);
                blobs::remove_unregistered_blob_files(opened.connection, f.data);
              }),
              kNoError);
    EXPECT_EQ(managed_test_files(f.data), before);
    EXPECT_EQ(restore_journal_names(f.data), kEmptyRoot);
  }
}

// ---- the apply's protocol ---------------------------------------------------------------------------

void insert_restore_probe(sql::Connection& conn) {
  conn.exec("INSERT INTO app_kv(key,value_json,updated_at) VALUES ('restore-probe','\"restored\"','2026-01-01')");
}

std::string restore_test_digest(const fsys::path& data) {
  auto conn = open_restore_test_connection(data);
  return digest_target_database(conn, [] {});
}

TEST(RestoreJournalProtocol, ACommittedRestoreEndsInstalledWithNothingLeft) {
  RestoreFilesFixture f;
  const auto ops = journal_test_operations(f);
  auto conn = open_restore_test_connection(f.data);
  const auto run = run_full_restore_protocol(conn, f.data, ops, insert_restore_probe);
  EXPECT_FALSE(run.cleanup_pending);
  EXPECT_EQ(f.get("blobs/aa"), "aa after");
  EXPECT_FALSE(f.get("blobs/bb"));
  EXPECT_EQ(f.get("plugins/my-plugin/sub/main.js"), "plugin after");
  EXPECT_EQ(f.get("secret.key"), kJournalTestKey);
  EXPECT_EQ(restore_journal_names(f.data), kEmptyRoot);
  EXPECT_TRUE(journal_markers(f.data).empty());
  auto st = conn.prepare("PRAGMA synchronous");
  ASSERT_TRUE(st.step());
  EXPECT_EQ(st.column_int64(0), 1);  // NORMAL again
}

// ENOSPC or EIO at any one file call of the preparation or the install: the apply answers that error,
// the files are as before and no journal remains.
TEST(RestoreJournalProtocol, AFaultAtAnyFileCallRollsBack) {
  for (const int err : {ENOSPC, EIO}) {
    RestoreFilesFixture f;
    const auto ops = journal_test_operations(f);
    const auto before = managed_test_files(f.data);
    const auto digest_before = restore_test_digest(f.data);
    auto conn = open_restore_test_connection(f.data);
    int faults = 0;
    for (int n = 1;; ++n) {
      SCOPED_TRACE(::testing::Message() << "errno " << err << ", call " << n);
      FailingFileSystem failing;
      failing.fail_nth(err, n);
      // Only the preparation and the install go through the failing file system; the apply's own
      // recovery has a sound disk.
      const backup::Checkpoint none;
      CommandError error = kNoError;
      {
        conn.exec("BEGIN IMMEDIATE");
        try {
          const auto prepared = prepare_restore_files(conn, f.data, ops, none, failing);
          insert_restore_probe(conn);
          install_restore_files(prepared, none, failing);
          if (!failing.failed()) {
            conn.exec("ROLLBACK");
            run_full_restore_journal(conn, f.data);
            break;
          }
        } catch (const CommandError& e) {
          error = settle_failed_full_restore(conn, f.data, e);
        }
      }
      ++faults;
      EXPECT_EQ(error.code, err == ENOSPC ? "fs/no-space" : "internal");
      EXPECT_EQ(managed_test_files(f.data), before);
      EXPECT_TRUE(testing_support::no_restore_journal_left(f.data));
      EXPECT_EQ(restore_test_digest(f.data), digest_before);
    }
    EXPECT_GT(faults, 30);
  }
}

// A COMMIT that SQLite refuses with the transaction still open (a deferred foreign key is checked
// there) committed nothing: the apply answers that refusal, puts the files back and leaves no journal,
// and the write gate stays open.
TEST(RestoreJournalProtocol, ACommitRefusedWithItsTransactionOpenRollsBack) {
  RestoreFilesFixture f;
  const auto ops = journal_test_operations(f);
  const auto before = managed_test_files(f.data);
  const auto digest_before = restore_test_digest(f.data);
  auto conn = open_restore_test_connection(f.data);
  const CommandError answer = error_of([&] {
    run_full_restore_protocol(conn, f.data, ops, [](sql::Connection& c) {
      insert_restore_probe(c);
      c.exec("CREATE TABLE parent_rows(id INTEGER PRIMARY KEY); CREATE TABLE child_rows(p REFERENCES parent_rows(id));"
             "PRAGMA defer_foreign_keys = ON; INSERT INTO child_rows VALUES (7)");
    });
  });
  EXPECT_EQ(answer.message, "FOREIGN KEY constraint failed");
  EXPECT_FALSE(conn.in_transaction());
  EXPECT_EQ(managed_test_files(f.data), before);
  EXPECT_TRUE(testing_support::no_restore_journal_left(f.data));
  EXPECT_TRUE(journal_markers(f.data).empty());
  EXPECT_EQ(restore_test_digest(f.data), digest_before);
  EXPECT_FALSE(db::write_gate_closed(conn));
  EXPECT_EQ(error_of([&] { insert_restore_probe(conn); }), kNoError);
  auto st = conn.prepare("PRAGMA synchronous");
  ASSERT_TRUE(st.step());
  EXPECT_EQ(st.column_int64(0), 1);  // NORMAL again
}

// A rollback that cannot finish closes the write gate: every write of the database answers the
// recovery-required error and changes nothing while reads go on, and a second failing run keeps it
// closed. A journal run that succeeds (on the same connection, or the next start on a new one) puts the
// files back and writes work again.
TEST(RestoreJournalProtocol, AFailedRollbackClosesTheWriteGateUntilARecoverySucceeds) {
  for (const bool next_start : {false, true}) {
    SCOPED_TRACE(next_start ? "the next start" : "the next journal run");
    RestoreFilesFixture f;
    const auto ops = journal_test_operations(f);
    const auto before = managed_test_files(f.data);
    auto conn = std::make_unique<sql::Connection>(open_restore_test_connection(f.data));
    const auto probes = [&](sql::Connection& c) {
      auto st = c.prepare("SELECT count(*) FROM app_kv WHERE key = 'restore-probe'");
      return st.step() ? st.column_int64(0) : -1;
    };
    const backup::Checkpoint none;
    conn->exec("BEGIN IMMEDIATE");
    const auto prepared = prepare_restore_files(*conn, f.data, ops, none);
    insert_restore_probe(*conn);
    install_restore_files(prepared, none);
    FailingFileSystem failing;
    failing.fail(FileCall::Rename, EIO);
    const CommandError error =
        settle_failed_full_restore(*conn, f.data, CommandError::internal("a later step failed"), failing);
    ASSERT_TRUE(failing.failed());
    EXPECT_EQ(error, db::recovery_required_error());
    EXPECT_TRUE(db::write_gate_closed(*conn));
    EXPECT_NE(managed_test_files(f.data), before);
    EXPECT_EQ(error_of([&] { insert_restore_probe(*conn); }), db::recovery_required_error());
    EXPECT_EQ(probes(*conn), 0);

    FailingFileSystem again;
    again.fail(FileCall::Rename, EIO);
    EXPECT_NE(error_of([&] { run_full_restore_journal(*conn, f.data, again); }), kNoError);
    EXPECT_TRUE(db::write_gate_closed(*conn));
    EXPECT_EQ(error_of([&] { insert_restore_probe(*conn); }), db::recovery_required_error());

    if (next_start) {
      conn.reset();
      const db::OpenDatabaseHooks hooks = app::default_desktop_seams().open_database_hooks;
      db::OpenedDatabase opened = db::open_database(f.data, hooks);
      conn = std::make_unique<sql::Connection>(std::move(opened.connection));
    } else {
      run_full_restore_journal(*conn, f.data);
    }
    EXPECT_FALSE(db::write_gate_closed(*conn));
    EXPECT_EQ(managed_test_files(f.data), before);
    EXPECT_TRUE(testing_support::no_restore_journal_left(f.data));
    EXPECT_EQ(error_of([&] { insert_restore_probe(*conn); }), kNoError);
    EXPECT_EQ(probes(*conn), 1);
  }
}

// A COMMIT whose flush of the write-ahead log fails with EIO (the database's VFS answers the sync so)
// may still stand: its frames are in the log, which the next open of the database recovers. The apply
// undoes nothing then and answers that recovery is required; its connection keeps the write gate closed
// and no journal run on it decides. The next start decides from the marker it reads: after a process
// that ended abruptly the restore stands with its files, after one that closed the database (whose last
// checkpoint leaves out what the failed COMMIT wrote) it does not and the files are put back. Either way
// database and files agree.
TEST(RestoreJournalProtocol, AFailedCommitIsDecidedByTheNextStart) {
  for (const bool closed : {false, true}) {
    SCOPED_TRACE(closed ? "the database closed" : "the process ended abruptly");
    RestoreFilesFixture f;
    const auto ops = journal_test_operations(f);
    const auto before = managed_test_files(f.data);
    const pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      int code = 0;
      try {
        auto conn = testing_support::open_through_power_cut_vfs(f.data / db::kDatabaseFileName);
        set_restore_crash_hook([](std::string_view point) {
          if (point == "after marker") testing_support::fail_next_wal_commit_sync();
        });
        const CommandError answer = error_of([&] { run_full_restore_protocol(conn, f.data, ops, insert_restore_probe); });
        if (!testing_support::wal_sync_failed()) code = 2;
        else if (answer != db::recovery_required_error()) code = 3;
        else if (!db::write_gate_closed(conn) || error_of([&] { insert_restore_probe(conn); }) != answer) code = 4;
        else if (error_of([&] { run_full_restore_journal(conn, f.data); }) != answer) code = 5;
        else if (testing_support::no_restore_journal_left(f.data)) code = 6;
        if (!closed) ::_exit(code);
      } catch (...) {
        code = 1;
      }
      ::_exit(code);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0) << "2 no failed sync, 3 another answer, 4 writes pass, 5 a journal run "
                                         "decided on the same connection, 6 no journal left";

    const db::OpenDatabaseHooks hooks = app::default_desktop_seams().open_database_hooks;
    db::OpenedDatabase opened = db::open_database(f.data, hooks);
    const bool committed = read_restore_kv_value(opened.connection, "restore-probe").has_value();
    EXPECT_EQ(committed, !closed);
    if (committed) {
      EXPECT_EQ(f.get("blobs/aa"), "aa after");
      EXPECT_FALSE(f.get("blobs/bb"));
      EXPECT_EQ(f.get("plugins/my-plugin/sub/main.js"), "plugin after");
      EXPECT_EQ(f.get("secret.key"), kJournalTestKey);
    } else {
      EXPECT_EQ(managed_test_files(f.data), before);
    }
    EXPECT_EQ(restore_journal_names(f.data), kEmptyRoot);
    EXPECT_TRUE(journal_markers(f.data).empty());
    EXPECT_FALSE(db::write_gate_closed(opened.connection));
  }
}

// ---- the order of the system calls ------------------------------------------------------------------

// Run by the test below under strace: a committed restore, its calls after an access(2) of a name that
// marks where the protocol starts.
TEST(RestoreJournalTraceChild, DISABLED_RunsACommittedRestore) {
  RestoreFilesFixture f;
  const auto ops = journal_test_operations(f);
  auto conn = open_restore_test_connection(f.data);
  (void)::access("/qm-restore-trace-begins", F_OK);
  run_full_restore_protocol(conn, f.data, ops, insert_restore_probe);
}

bool trace_tool_present() { return std::system("strace -V >/dev/null 2>&1") == 0; }

// Each published file is flushed before the rename that gives it its name (an installed one as the
// journal file it is a second name of) and its folder after; the installs precede the COMMIT (the
// write-ahead log flushed), which precedes the retire rename.
TEST(RestoreJournalProtocol, StraceShowsFlushRenameFlushCommitRetire) {
  if (!trace_tool_present()) GTEST_SKIP() << "strace is not installed";
  testing_support::TempDir tmp;
  const auto log = tmp.path() / "trace";
  const std::string self = fsys::read_symlink("/proc/self/exe").string();
  const std::string command = fmt::format(
      "strace -f -y -qq -o {} -e trace=access,faccessat,faccessat2,fsync,fdatasync,rename,renameat,renameat2,link,linkat {} "
      "--gtest_also_run_disabled_tests --gtest_filter=RestoreJournalTraceChild.DISABLED_RunsACommittedRestore "
      ">/dev/null 2>&1",
      log.string(), self);
  ASSERT_EQ(std::system(command.c_str()), 0) << command;
  std::vector<std::string> calls;  // "fsync <path>", "rename <from> <to>", "link <from> <to>"
  {
    std::istringstream lines(*read_restore_test_file(log));
    const std::regex sync(R"re((?:fsync|fdatasync)\(\d+<([^>]*)>\) = 0)re");
    const std::regex move(R"re(renameat2?\(\d+<([^>]*)>, "([^"]*)", \d+<([^>]*)>, "([^"]*)"(?:, \d+)?\) = 0)re");
    const std::regex second_name(R"re(linkat\(\d+<([^>]*)>, "([^"]*)", \d+<([^>]*)>, "([^"]*)", 0\) = 0)re");
    bool begun = false;
    std::smatch m;
    // A call of one thread that another interrupts in the log is written in two lines, "<pid> call(args
    // <unfinished ...>" and later "<pid> <... call resumed>) = result"; it is taken whole where it ended.
    std::map<std::string, std::string> unfinished;  // pid -> the call's first line, without the marker
    const std::string cut = " <unfinished ...>";
    const std::regex resumed(R"re(^(\d+)\s+<\.\.\. \w+ resumed>\)\s+(.*)$)re");
    for (std::string line; std::getline(lines, line);) {
      if (line.ends_with(cut)) {
        unfinished[line.substr(0, line.find(' '))] = line.substr(0, line.size() - cut.size());
        continue;
      }
      if (std::regex_match(line, m, resumed)) {
        const auto start = unfinished.find(m[1].str());
        if (start == unfinished.end()) continue;
        line = start->second + ") " + m[2].str();
        unfinished.erase(start);
      }
      if (line.find("qm-restore-trace-begins") != std::string::npos) begun = true;
      if (!begun) continue;
      if (std::regex_search(line, m, sync)) calls.push_back("fsync " + m[1].str());
      if (std::regex_search(line, m, move)) calls.push_back("rename " + m[1].str() + "/" + m[2].str() + " " + m[3].str() + "/" + m[4].str());
      if (std::regex_search(line, m, second_name)) calls.push_back("link " + m[1].str() + "/" + m[2].str() + " " + m[3].str() + "/" + m[4].str());
    }
  }
  ASSERT_FALSE(calls.empty());
  const auto find = [&](const std::regex& re, std::size_t from) {
    for (std::size_t i = from; i < calls.size(); ++i)
      if (std::regex_search(calls[i], re)) return i;
    return calls.size();
  };
  // Whether the file named `path` at call `before` was flushed earlier, under that name or under the one
  // it had before a rename or a link gave it this one.
  const std::function<bool(const std::string&, std::size_t)> flushed_before = [&](const std::string& path, std::size_t before) {
    for (std::size_t j = before; j-- > 0;) {
      if (calls[j] == "fsync " + path) return true;
      const std::string named = " " + path;
      if ((calls[j].starts_with("rename ") || calls[j].starts_with("link ")) && calls[j].ends_with(named)) {
        const std::size_t from = calls[j].find(' ') + 1;
        return flushed_before(calls[j].substr(from, calls[j].size() - from - named.size()), j);
      }
    }
    return false;
  };
  // Every publishing rename: the temporary flushed before it, its folder after it.
  const std::regex publish(R"(^rename (.*)/(\.tmp[A-Za-z0-9]{6}) (.*)/([^/]+)$)");
  std::vector<std::string> published;
  std::size_t last_install = 0;
  for (std::size_t i = 0; i < calls.size(); ++i) {
    std::smatch m;
    if (!std::regex_match(calls[i], m, publish)) continue;
    const std::string tmp_path = m[1].str() + "/" + m[2].str();
    const std::string folder = m[3].str();
    published.push_back(m[4].str());
    EXPECT_TRUE(flushed_before(tmp_path, i)) << calls[i];
    EXPECT_EQ(find(std::regex("^fsync " + folder + "$"), i + 1) < calls.size(), true) << calls[i];
    if (folder.find("full-restore-v1") == std::string::npos) last_install = i;
  }
  EXPECT_EQ(published, (std::vector<std::string>{"0.before", "0.after", "1.before", "2.after", "3.after", "ready.json",
                                                 "aa", "main.js", "secret.key"}));
  const std::size_t ready = find(std::regex("^rename .*/ready.json$"), 0);
  EXPECT_LT(ready, last_install);
  const std::size_t commit = find(std::regex("^fsync .*quire-mark.db-wal$"), last_install);
  const std::size_t retire = find(std::regex("^rename .*full-restore-v1/[0-9a-f-]{36} .*full-restore-v1/retired-[0-9a-f-]{36}$"), 0);
  ASSERT_LT(commit, calls.size()) << "no flush of the write-ahead log after the installs";
  ASSERT_LT(retire, calls.size());
  EXPECT_LT(commit, retire);
  EXPECT_LT(find(std::regex("^fsync .*full-restore-v1$"), retire), calls.size()) << "the root is not flushed after the retire rename";
}

}  // namespace
}  // namespace qm::restore
