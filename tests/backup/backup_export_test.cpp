// The export steps in process, over a real migrated database in a temporary data directory with the
// shipped plugins written the way the plugin host writes them: the capture's refusals (each leaving no
// stage and no open transaction), the blob catalog, the destination checks, the passphrase policy, and
// the writer's re-checks of the stage and its cancel checkpoints, acted on at exact points through the
// writer's checkpoint observer.
#include <gtest/gtest.h>

#include <sys/wait.h>
#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <regex>
#include <string>
#include <vector>

#include "backup/backup_archive.h"
#include "backup/backup_export.h"
#include "backup/backup_snapshot.h"
#include "backup/archive_reader.h"
#include "backup/backup_staging.h"
#include "backup/backup_test_support.h"
#include "capture_fixtures.h"
#include "db/database.h"
#include "db/query.h"
#include "secrets/sealed_secret.h"
#include "secrets/secret_key_file.h"
#include "support/failing_file_system.h"
#include "support/forwarding_file_system.h"
#include "support/power_cut_run.h"
#include "support/test_support.h"

namespace qm::backup::export_steps {
namespace {

using namespace qm::backup::testing;
using testing_support::error_of;
using testing_support::kNoError;
using testing_support::TempDir;

constexpr std::string_view kId = "0f8fad5b-d9cb-469f-a165-70867728950e";
constexpr std::string_view kPass = "correct horse battery";
const CommandError kCancelled("backup/cancelled", "Backup task cancelled");
// The answer to a wrong window, an ended task and a destination without a file name alike.
const CommandError kUnavailable("backup/changed", "Backup task is no longer available");

// A data directory with a live database, the shipped plugins, one installed plugin and one blob.
struct LiveData {
  // The order of the members matters: they are destroyed from the last to the first, so a parked
  // snapshot in tasks and the connection are gone before the temporary directory is removed.
  TempDir dir;
  fs::path data = dir.path() / "data";
  sql::Connection conn;
  BackupStaging staging{data / "backup-staging-v1"};
  BackupTasks tasks;
  std::vector<std::string> sent;
  // Lets a test act in the middle of a capture: it runs inside the progress call, with the message
  // just sent.
  std::function<void(const std::string&)> on_progress;

  LiveData() {
    conn = db::open_database(data).connection;
    write_shipped_plugins(data);
    write_plugin(data / "plugins" / "alpha", "alpha", {{"main.js", "alpha()"}});
    add_blob("bookfile:b1", "book one");
  }

  // Writes the file first and takes size and digest from it, so row and file agree until a test
  // changes one of them. The key "bookfile:b1" is stored at blobs/bookfile%3Ab1.
  void add_blob(const std::string& key, std::string_view text) {
    const std::string file = "blobs/" + blobs_name(key);
    write_text_file(data / file, std::string(text));
    add_blob_row(key, file, static_cast<std::int64_t>(text.size()), sha256sum_of(data / file));
  }
  // Encodes the colon alone, which is enough for the keys used here; a key with other characters
  // that need encoding would get a wrong location.
  static std::string blobs_name(const std::string& key) {
    std::string out;
    for (const char c : key) out += c == ':' ? std::string("%3A") : std::string(1, c);
    return out;
  }
  void add_blob_row(const std::string& key, std::optional<std::string> storage_uri, std::optional<std::int64_t> size,
                    std::optional<std::string> sha256) {
    auto st = db::prepare_statement(conn,
                                    "INSERT INTO blob_objects (key, kind, byte_size, sha256, storage_uri, created_at) "
                                    "VALUES (?1, 'unknown', ?2, ?3, ?4, '2026-01-01T00:00:00.000Z')");
    // Bound in the order ?1 to ?4 of the statement, which is not the order of the parameters: the
    // location comes last. An empty optional is stored as NULL.
    db::execute(st, {key, size, sha256, storage_uri});
  }
  void add_secret(std::string_view name, std::string_view value) {
    // Creates secret.key on first use, so a test that adds a secret also has the key file.
    const std::string sealed = secrets::encrypt_secret(secrets::load_or_create_secret_key(data), value);
    auto st = db::prepare_statement(conn, "INSERT INTO app_kv (key, value_json, updated_at) VALUES (?1, ?2, 'now')");
    db::execute(st, {"quire-mark-secret:" + std::string(name), sealed});
  }

  // The message is recorded before the hook runs, so sent is complete even when the hook cancels
  // the task. The sink holds this and must not outlive the LiveData.
  ProgressSink progress() {
    return [this](const std::string& message) {
      sent.push_back(message);
      if (on_progress) on_progress(message);
      return true;
    };
  }
  std::unique_ptr<BackupSnapshot> capture(const BackupTaskGuard& task) {
    return capture_backup_snapshot(conn, data, staging, shipped_source(data), task, progress());
  }
  // The guard is a local, so the task has ended by the time the caller looks at the slot. A
  // capture that succeeds gives kNoError, and its snapshot is dropped at once.
  CommandError capture_error() {
    const BackupTaskGuard task = register_backup_task({tasks, "main", kId});
    return error_of([&] { capture(task); });
  }
  // A captured snapshot parked in the export task of the window "main".
  void capture_and_park() {
    // Guard and snapshot are both handed over, so from here on the stage lives and dies with the
    // parked task; check_backup_destination finds it by tasks, window and id.
    BackupTaskGuard task = register_backup_task({tasks, "main", kId});
    std::unique_ptr<BackupSnapshot> snapshot = capture(task);
    park_export_snapshot(std::move(task), std::move(snapshot));
  }
  // Folders named "stage-" count; other entries of the root do not. The root may not exist yet
  // when a capture is refused early, which counts as none.
  std::size_t stages() const {
    std::size_t count = 0;
    if (!fs::exists(staging.root())) return 0;
    for (const auto& entry : fs::directory_iterator(staging.root()))
      if (entry.path().filename().string().starts_with("stage-")) ++count;
    return count;
  }
  std::int64_t count(const std::string& sql) {
    auto st = db::prepare_statement(conn, sql);
    return db::query_row(st, {}, [](const db::Row& row) { return row.integer(0); });
  }
};

// Replaces the costly key derivation by fake_scrypt. An archive written with these options must be
// opened with the same function, which is why the power-cut test passes it to open_backup_archive.
ArchiveWriteOptions fast_options() {
  ArchiveWriteOptions options;
  options.age.scrypt = fake_scrypt;
  return options;
}

// ---- capture ------------------------------------------------------------------------------------------

struct CaptureRefusal {
  std::string_view name;
  // Runs on a fresh LiveData before the capture; it may break the data at once or leave a hook in
  // on_progress to act during the capture.
  std::function<void(LiveData&)> setup;
  CommandError expected;
};

TEST(BackupCapture, RefusalsLeaveNoStageAndNoTransaction) {
  const CaptureRefusal rows[] = {
      {"migration 52", [](LiveData& d) { d.conn.exec("DELETE FROM schema_migrations WHERE version = 53"); },
       CommandError("backup/incomplete", "unsupported source database schema")},
      {"migration 54",
       [](LiveData& d) { d.conn.exec("INSERT INTO schema_migrations (version, name) VALUES (54, 'later')"); },
       CommandError("backup/incomplete", "unsupported source database schema")},
      {"plugin update journal",
       [](LiveData& d) {
         d.conn.exec(
             "INSERT INTO plugin_update_journal (update_id,plugin_id,candidate_token,had_previous,baseline_json,"
             "phase) VALUES ('u1','alpha','t',0,'{\"pluginId\":\"alpha\",\"kv\":{},\"documents\":[],\"schema\":null}',"
             "'prepared')");
       },
       CommandError("plugin/recovery-required", "plugin update must finish before full backup: alpha")},
      {"pending reading session",
       [](LiveData& d) {
         d.conn.exec(
             "INSERT INTO reading_sessions_pending (book_id, local_day, local_hour, ms, started_at, last_at) "
             "VALUES ('b1', '2026-01-01', 9, 1000, 1, 2)");
       },
       CommandError("backup/incomplete", "close pending reading sessions before backup capture or merge planning")},
      {"secrets without their key",
       [](LiveData& d) {
         // add_secret makes the key, and removing it leaves a sealed value that nothing can open.
         d.add_secret("token", "hunter2");
         fs::remove(d.data / "secret.key");
       },
       CommandError("secrets/unavailable", "backup cannot preserve credentials without their existing key")},
      {"blob stored under its unencoded key",
       [](LiveData& d) {
         // File and size agree, so the location is what is refused: the key a:b belongs at
         // blobs/a%3Ab.
         write_text_file(d.data / "blobs" / "a:b", "x");
         d.add_blob_row("a:b", "blobs/a:b", 1, std::nullopt);
       },
       CommandError("backup/incomplete", "registered blob is unavailable or has an invalid path/size: a:b")},
      {"blob without a location", [](LiveData& d) { d.add_blob_row("gone", std::nullopt, std::nullopt, std::nullopt); },
       CommandError("backup/incomplete", "registered blob is unavailable or has an invalid path/size: gone")},
      {"blob of a negative size", [](LiveData& d) { d.conn.exec("UPDATE blob_objects SET byte_size = -1"); },
       CommandError("backup/incomplete", "registered blob is unavailable or has an invalid path/size: bookfile:b1")},
      {"a plugin file changed between the listings",
       [](LiveData& d) {
         // Edits the file once, at the first message of the "files" phase; the mutable done keeps
         // later messages from appending again. The quotes in the search match the whole JSON
         // word. By then the programs have been listed once, and the second listing must differ
         // from it.
         d.on_progress = [&d, done = false](const std::string& message) mutable {
           if (!done && message.find("\"files\"") != std::string::npos) {
             done = true;
             append_text(d.data / "plugins" / "alpha" / "main.js", "// edited");
           }
         };
       },
       CommandError("backup/changed", "runtime programs changed during backup capture")},
      // The events' rules run beside the copying of the files, on a connection of their own.
      {"an event whose payload is no object",
       [](LiveData& d) {
         // The payload is valid JSON but an array, so it gets past parsing and fails on its kind.
         d.conn.exec("INSERT INTO domain_events (id,type,hlc_wall_ms,hlc_counter,hlc_device,payload_json,created_at) "
                     "VALUES ('e1','t',1,0,'d','[1]','t')");
       },
       CommandError("backup/incomplete", "event payload must be an object: e1")},
      {"an event of a blank origin among many",
       [](LiveData& d) {
         // Makes 20,000 events, of which the one numbered 15,000 has a single space as its origin.
         // The error must name that one, so the rules have to reach far into the table.
         d.conn.exec(
             "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i+1 FROM n WHERE i < 20000) "
             "INSERT INTO domain_events (id,type,hlc_wall_ms,hlc_counter,hlc_device,payload_json,created_at,origin) "
             "SELECT 'e'||i,'t',i,0,'d','{}','t',CASE i WHEN 15000 THEN ' ' ELSE 'user' END FROM n");
       },
       CommandError("backup/incomplete", "invalid event identity: e15000")},
      {"cancelled while the files are copied, the events still being read",
       [](LiveData& d) {
         // Valid events, so the cancel is the one reason to stop; their number keeps the event
         // reading busy when the cancel comes.
         d.conn.exec(
             "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i+1 FROM n WHERE i < 20000) "
             "INSERT INTO domain_events (id,type,hlc_wall_ms,hlc_counter,hlc_device,payload_json,created_at) "
             "SELECT 'e'||i,'t',i,0,'d','{}','t' FROM n");
         d.on_progress = [&d](const std::string& message) {
           if (message.find("\"files\"") != std::string::npos) cancel_backup_task(d.tasks, "main", kId);
         };
       },
       kCancelled},
      {"cancelled during the page copy",
       [](LiveData& d) {
         // Set from inside a progress call, the cancel has to be noticed by the capture that is
         // making that call.
         d.on_progress = [&d](const std::string& message) {
           if (message.find("\"database\"") != std::string::npos) cancel_backup_task(d.tasks, "main", kId);
         };
       },
       kCancelled},
  };
  for (const CaptureRefusal& row : rows) {
    SCOPED_TRACE(row.name);
    LiveData live;
    row.setup(live);
    // Counted before the capture, as the rows set up different numbers of events.
    const std::int64_t events_before = live.count("SELECT count(*) FROM domain_events");
    EXPECT_EQ(live.capture_error(), row.expected);
    EXPECT_EQ(live.stages(), 0u);
    // The capture reads in a transaction on the live connection, so a refusal has to end it; one
    // left open would pass to whatever uses the connection next.
    EXPECT_FALSE(live.conn.in_transaction());
    EXPECT_EQ(live.count("SELECT count(*) FROM domain_events"), events_before);
    EXPECT_EQ(live.tasks.slot_view(), BackupTasks::SlotView::Empty);
  }
}

TEST(BackupCapture, AKeyThatOpensNoStoredSecretFailsWithItsDecryptionError) {
  LiveData live;
  live.add_secret("token", "hunter2");
  // The length is right, so the failure comes from decrypting and not from the size of the key
  // file.
  std::vector<std::uint8_t> other(32, 0x5a);
  write_file(live.data / "secret.key", other);
  auto st = db::prepare_statement(live.conn, "SELECT value_json FROM app_kv WHERE key = 'quire-mark-secret:token'");
  const std::string sealed = db::query_row(st, {}, [](const db::Row& row) { return row.text(0); });
  // Taken from the decryption itself, so the test does not depend on its wording. The assertion
  // after it matters: if the wrong key opened the value, there would be no error to compare with.
  const CommandError expected = error_of([&] { secrets::decrypt_secret_with_key_file(live.data, sealed); });
  ASSERT_NE(expected, kNoError);
  // Named by the secret's slot.
  EXPECT_EQ(live.capture_error(), CommandError(expected.code, expected.message + ": token"));
  EXPECT_EQ(live.stages(), 0u);
}

TEST(BackupCapture, TheManifestListsEveryMemberOnceInByteOrder) {
  LiveData live;
  live.add_secret("token", "hunter2");
  live.add_blob_row("virtual", std::nullopt, std::nullopt, std::nullopt);
  live.conn.exec("DELETE FROM blob_objects WHERE key = 'virtual'");
  const BackupTaskGuard task = register_backup_task({live.tasks, "main", kId});
  const std::unique_ptr<BackupSnapshot> snapshot = live.capture(task);
  const BackupManifest& manifest = snapshot->manifest;
  std::vector<std::string> paths;
  for (const CapturedFile& file : manifest.files) paths.push_back(file.path);
  EXPECT_TRUE(std::is_sorted(paths.begin(), paths.end()));
  // Sorted order still allows equal neighbours, so the two members are counted as well.
  EXPECT_EQ(std::count(paths.begin(), paths.end(), "secret.key"), 1);
  EXPECT_EQ(std::count(paths.begin(), paths.end(), "blobs/bookfile%3Ab1"), 1);
  // One row per migration, 53 for schema version 53. sqlite_sequence is SQLite's own table and is
  // left out of the counts.
  EXPECT_EQ(manifest.tables.at("schema_migrations"), 53u);
  EXPECT_EQ(manifest.tables.count("sqlite_sequence"), 0u);
  // The staged manifest must equal the serialized one byte for byte: the writer later refuses a
  // stage whose manifest differs even by one added space.
  EXPECT_EQ(read_text_file(snapshot->stage.directory() / "manifest.json"), serialize_backup_manifest(manifest));
  // Nothing of the live data was changed and the read transaction is over.
  EXPECT_FALSE(live.conn.in_transaction());
  EXPECT_EQ(live.sent.front(), R"({"phase":"preparing"})");
}

// ---- sources ------------------------------------------------------------------------------------------

TEST(BackupSources, TheCatalogListsLiveBlobsWithoutAFile) {
  LiveData live;
  live.add_blob_row("null-location", std::nullopt, std::nullopt, std::nullopt);
  // The location is the right one for its key, so this blob counts as missing rather than refused.
  live.add_blob_row("missing:file", "blobs/missing%3Afile", 3, std::nullopt);
  live.add_blob_row("deleted", std::nullopt, std::nullopt, std::nullopt);
  live.conn.exec("UPDATE blob_objects SET deleted_at = 'x' WHERE key = 'deleted'");
  // bookfile:b1 has its file and so is not listed, and the deleted row is passed over.
  EXPECT_EQ(collect_backup_blob_catalog(live.conn, live.data),
            (std::vector<std::string>{"missing:file", "null-location"}));
}

TEST(BackupSources, RefusedLocations) {
  struct Row {
    std::string_view name;
    std::function<void(LiveData&)> setup;
    CommandError expected;
  };
  const Row rows[] = {
      {"the unencoded location",
       [](LiveData& d) {
         write_text_file(d.data / "blobs" / "a:b", "x");
         d.add_blob_row("a:b", "blobs/a:b", 1, std::nullopt);
       },
       CommandError("backup/incomplete", "Invalid registered blob location: a:b")},
      {"a directory",
       [](LiveData& d) {
         fs::create_directories(d.data / "blobs" / "dir");
         d.add_blob_row("dir", "blobs/dir", std::nullopt, std::nullopt);
       },
       CommandError("backup/incomplete", "Registered blob is not a regular file: dir")},
      {"a link to a file",
       [](LiveData& d) {
         // The target is a regular file with good content, so the link itself is what is refused.
         make_link(d.data / "blobs" / "bookfile%3Ab1", d.data / "blobs" / "link");
         d.add_blob_row("link", "blobs/link", std::nullopt, std::nullopt);
       },
       CommandError("backup/incomplete", "Registered blob is not a regular file: link")},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    LiveData live;
    row.setup(live);
    EXPECT_EQ(error_of([&] { collect_backup_blob_catalog(live.conn, live.data); }), row.expected);
  }
}

TEST(BackupSources, OneHundredThousandLiveBlobsPassAndOneMoreDoesNot) {
  LiveData live;
  // Removes the fixture's own blob, so the numbers below are exact.
  live.conn.exec("DELETE FROM blob_objects");
  // The rows have no location, so all 100,000 belong in the result, which lists blobs without a
  // file.
  live.conn.exec(
      "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i+1 FROM n WHERE i < 100000) "
      "INSERT INTO blob_objects (key, kind, created_at) SELECT 'k' || i, 'unknown', 'c' FROM n");
  EXPECT_EQ(collect_backup_blob_catalog(live.conn, live.data).size(), 100000u);
  live.conn.exec("INSERT INTO blob_objects (key, kind, created_at) VALUES ('one more', 'unknown', 'c')");
  EXPECT_EQ(error_of([&] { collect_backup_blob_catalog(live.conn, live.data); }),
            CommandError("backup/incomplete", "Backup blob catalog exceeds its bound"));
}

// ---- destination and write ----------------------------------------------------------------------------

std::vector<std::string> names_in(const fs::path& dir) {
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(dir)) names.push_back(entry.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

struct WriteRefusal {
  std::string_view name;
  // A function, since some destinations depend on the temporary directory of the LiveData made for
  // the row.
  std::function<fs::path(LiveData&)> destination;
  CommandError expected;
};

TEST(BackupWrite, DestinationRefusalsEndTheTaskAndItsStage) {
  const WriteRefusal rows[] = {
      {"relative", [](LiveData&) { return fs::path("backup.qm"); },
       CommandError("backup/invalid-archive", "Backup destination must be absolute")},
      {"a missing folder", [](LiveData& d) { return d.dir.path() / "missing" / "backup.qm"; },
       CommandError("fs/not-found", "No such file or directory")},
      {"the data directory", [](LiveData& d) { return d.data / "backup.qm"; },
       CommandError("backup/invalid-archive", "Backup destination overlaps managed application data")},
      {"a folder inside it", [](LiveData& d) { return d.data / "blobs" / "backup.qm"; },
       CommandError("backup/invalid-archive", "Backup destination overlaps managed application data")},
      {"the root", [](LiveData&) { return fs::path("/"); }, kUnavailable},
  };
  for (const WriteRefusal& row : rows) {
    SCOPED_TRACE(row.name);
    LiveData live;
    live.capture_and_park();
    const fs::path destination = row.destination(live);
    const CommandError got = error_of([&] {
      check_backup_destination({live.tasks, "main", kId}, Passphrase(std::string(kPass)), destination, live.data,
                               fast_options());
    });
    EXPECT_EQ(got.code, row.expected.code);
    // The message of a missing folder holds the system's text, so the code alone is compared
    // there.
    if (row.expected.code != "fs/not-found") {
      EXPECT_EQ(got.message, row.expected.message);
    }
    EXPECT_EQ(live.stages(), 0u);
    EXPECT_EQ(live.tasks.slot_view(), BackupTasks::SlotView::Empty);
    // A refusal uses the task up: a second call with a good destination finds nothing to write,
    // and the caller has to start a new capture.
    EXPECT_EQ(error_of([&] {
                check_backup_destination({live.tasks, "main", kId}, Passphrase(std::string(kPass)),
                                         live.dir.path() / "retry.qm", live.data, fast_options());
              }),
              kUnavailable);
    EXPECT_FALSE(fs::exists(live.dir.path() / "retry.qm"));
  }
}

TEST(BackupWrite, AnotherWindowFindsNoTaskAndTheOwnerStillHasIt) {
  LiveData live;
  live.capture_and_park();
  const fs::path destination = live.dir.path() / "backup.qm";
  EXPECT_EQ(error_of([&] {
              check_backup_destination({live.tasks, "other", kId}, Passphrase(std::string(kPass)), destination,
                                       live.data, fast_options());
            }),
            kUnavailable);
  // The wrong window must not cost the owner anything: the task stays parked with its stage, and
  // the same call from "main" then writes the archive.
  EXPECT_EQ(live.tasks.slot_view(), BackupTasks::SlotView::Parked);
  EXPECT_EQ(live.stages(), 1u);
  check_backup_destination({live.tasks, "main", kId}, Passphrase(std::string(kPass)), destination, live.data,
                           fast_options());
  EXPECT_TRUE(fs::exists(destination));
  EXPECT_EQ(live.stages(), 0u);
}

TEST(BackupWrite, ThePassphrasePolicyCountsCharactersAndBytes) {
  const CommandError refused("backup/password-policy",
                             "backup passphrase must contain at least 12 characters and at most 1024 UTF-8 bytes");
  std::string twelve_three_byte;
  for (int i = 0; i < 12; ++i) twelve_three_byte += "\xE2\x82\xAC";  // the euro sign
  struct Row {
    std::string passphrase;
    CommandError expected;
  };
  // The lower bound counts characters and the upper bound bytes: 11 characters are refused and 12
  // pass, here in 36 bytes; 1024 bytes pass and 1025 do not.
  const Row rows[] = {
      {"eleven char", refused},
      {twelve_three_byte, kNoError},
      {std::string(1024, 'p'), kNoError},
      {std::string(1025, 'p'), refused},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.passphrase.size());
    LiveData live;
    live.capture_and_park();
    const fs::path destination = live.dir.path() / "backup.qm";
    EXPECT_EQ(error_of([&] {
                check_backup_destination({live.tasks, "main", kId}, Passphrase(row.passphrase), destination, live.data,
                                         fast_options());
              }),
              row.expected);
    EXPECT_EQ(fs::exists(destination), row.expected == kNoError);
    EXPECT_EQ(live.stages(), 0u);
  }
}

// What a test does to the stage at one writer checkpoint (the first of its kind, or the first after the
// named member's own checkpoint), and what the write then answers.
struct StageChange {
  std::string_view name;
  ArchiveCheckpoint at;
  std::function<void(const fs::path& stage, LiveData&)> change;
  CommandError expected;
};

TEST(BackupWrite, ReChecksOfTheStageAndCancelsAtEveryCheckpointLeaveTheDestinationAsItWas) {
  // This is the first member the writer reaches, since "blobs/" sorts before the other paths, so
  // the first member checkpoint is its own.
  constexpr std::string_view kMember = "blobs/bookfile%3Ab1";
  // Each refusal of the member ends with it, and the key it holds.
  const std::string named = ": blobs/bookfile%3Ab1 (blob key bookfile:b1)";
  const auto cancel = [](const fs::path&, LiveData& d) { cancel_backup_task(d.tasks, "main", kId); };
  // The checkpoint decides which check catches a change. At member the file has not been opened,
  // so a different size is seen there. At member_read the size has been accepted, so growth shows
  // as a byte too many and a shorter or rewritten file as a wrong digest; "BOOK ONE" has 8 bytes,
  // as many as "book one".
  const StageChange rows[] = {
      {"grows after the size check", ArchiveCheckpoint::member_read,
       [&](const fs::path& stage, LiveData&) { append_text(stage / kMember, "+"); },
       CommandError("backup/changed", "snapshot member grew during encryption" + named)},
      {"shrinks after the size check", ArchiveCheckpoint::member_read,
       [&](const fs::path& stage, LiveData&) { fs::resize_file(stage / kMember, fs::file_size(stage / kMember) - 1); },
       CommandError("backup/changed", "snapshot member digest changed" + named)},
      {"same size, other bytes", ArchiveCheckpoint::member_read,
       [&](const fs::path& stage, LiveData&) { write_text_file(stage / kMember, "BOOK ONE"); },
       CommandError("backup/changed", "snapshot member digest changed" + named)},
      {"another size at open", ArchiveCheckpoint::member,
       [&](const fs::path& stage, LiveData&) { append_text(stage / kMember, "+"); },
       CommandError("backup/changed", "snapshot member size changed" + named)},
      {"a link in its place", ArchiveCheckpoint::member,
       [&](const fs::path& stage, LiveData&) {
         // The link leads to the very bytes that were captured, so a writer that followed it would
         // find nothing wrong.
         fs::rename(stage / kMember, stage / "moved");
         fs::create_symlink(stage / "moved", stage / kMember);
       },
       CommandError("backup/invalid-archive", "snapshot symlink" + named)},
      {"an edited stage manifest", ArchiveCheckpoint::start,
       [](const fs::path& stage, LiveData&) { append_text(stage / "manifest.json", " "); },
       CommandError("backup/changed", "snapshot manifest changed")},
      {"cancel at the start", ArchiveCheckpoint::start, cancel, kCancelled},
      {"cancel before the header", ArchiveCheckpoint::header, cancel, kCancelled},
      {"cancel before a member", ArchiveCheckpoint::member, cancel, kCancelled},
      {"cancel at a read", ArchiveCheckpoint::member_read, cancel, kCancelled},
      {"cancel before the finish", ArchiveCheckpoint::finish, cancel, kCancelled},
      {"cancel before the rename", ArchiveCheckpoint::rename, cancel, kCancelled},
  };
  for (const StageChange& row : rows) {
    SCOPED_TRACE(row.name);
    LiveData live;
    live.capture_and_park();
    const fs::path out = live.dir.path() / "out";
    fs::create_directories(out);
    write_text_file(out / "backup.qm", "the old archive");
    fs::path stage;
    for (const auto& entry : fs::directory_iterator(live.staging.root()))
      if (entry.path().filename().string().starts_with("stage-")) stage = entry.path();
    ArchiveWriteOptions options = fast_options();
    bool acted = false;
    // Runs before the writer reads the cancel flag at the same checkpoint, so a cancel set here
    // takes effect there and not one step later. acted is set before the change, so later
    // checkpoints of the kind do nothing.
    options.before_checkpoint = [&](ArchiveCheckpoint at) {
      if (!acted && at == row.at) {
        acted = true;
        row.change(stage, live);
      }
    };
    EXPECT_EQ(error_of([&] {
                check_backup_destination({live.tasks, "main", kId}, Passphrase(std::string(kPass)), out / "backup.qm",
                                         live.data, options);
              }),
              row.expected);
    // Guards the row itself: a checkpoint never reached would leave the stage unchanged.
    EXPECT_TRUE(acted);
    EXPECT_EQ(names_in(out), std::vector<std::string>{"backup.qm"});
    EXPECT_EQ(read_text_file(out / "backup.qm"), "the old archive");
    EXPECT_EQ(live.stages(), 0u);
    EXPECT_EQ(live.tasks.slot_view(), BackupTasks::SlotView::Empty);
  }
}

// The process stops at each place where the writer reads the cancel flag, the last just before the rename
// (a forked child captures and writes, and ends there). The destination is as it was; beside it waits the
// archive's temporary file, named after the archive; the next start's staging cleanup removes it with the
// stage.
TEST(BackupWrite, AStopAtAnyStepLeavesNothingAfterTheNextStartsCleanup) {
  // Differs from the 1 of a child that gets past its checkpoint or throws, and from 0.
  constexpr int kStopped = 86;
  LiveData live;
  const fs::path out = live.dir.path() / "out";
  // A SQLite connection must not be carried across fork, so the parent closes its own first.
  live.conn = sql::Connection();  // the children open their own
  for (const ArchiveCheckpoint at : {ArchiveCheckpoint::start, ArchiveCheckpoint::header, ArchiveCheckpoint::member,
                                     ArchiveCheckpoint::member_read, ArchiveCheckpoint::finish,
                                     ArchiveCheckpoint::rename}) {
    SCOPED_TRACE(static_cast<int>(at));
    // Each pass starts from the old archive alone, so a file left by one child cannot be taken for
    // another's.
    fs::remove_all(out);
    fs::create_directories(out);
    write_text_file(out / "backup.qm", "the old archive");
    const pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    // The child must not return into the test framework, so exceptions are swallowed and it ends
    // by _exit whichever way it goes.
    if (pid == 0) {
      try {
        live.conn = sql::Connection::open((live.data / db::kDatabaseFileName).string(), SQLITE_OPEN_READWRITE);
        const BackupTaskGuard task = register_backup_task({live.tasks, "main", kId});
        const std::unique_ptr<BackupSnapshot> snapshot = live.capture(task);
        ArchiveWriteOptions options = fast_options();
        options.before_checkpoint = [&](ArchiveCheckpoint reached) {
          // _exit runs no destructors, so the stage, its records and the temporary file stay on
          // disk as they would after a crash.
          if (reached == at) ::_exit(kStopped);
        };
        write_backup_archive(*snapshot, Passphrase(std::string(kPass)), out / "backup.qm", task, options);
      } catch (...) {
      }
      ::_exit(1);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == kStopped);
    const std::vector<std::string> left = names_in(out);
    // At start there need be no temporary file yet, so the names are checked from header on.
    // "backup.qm" is a prefix of the other name, so it sorts first and left[1] is the temporary
    // file.
    if (at != ArchiveCheckpoint::start) {
      ASSERT_EQ(left.size(), 2u);
      EXPECT_TRUE(std::regex_match(left[1], std::regex(R"(backup\.qm\.tmp[A-Za-z0-9]{6})"))) << left[1];
    }
    // The scan must find the archive's temporary file through the stage, as it lies outside the
    // staging root.
    EXPECT_EQ(scan_backup_staging(live.staging), (StagingCleanupReport{1, 0, 0, 0}));
    EXPECT_EQ(names_in(out), std::vector<std::string>{"backup.qm"});
    EXPECT_EQ(read_text_file(out / "backup.qm"), "the old archive");
  }
}

// The write through the power-cut double of the file-system seam (a forked child captures and writes),
// the power cut after each of its flushes: after the next start's staging cleanup the destination is the
// old archive or the whole new one (the new one once the write has answered), with nothing beside it.
TEST(BackupWrite, APowerCutAfterAnyFlushLeavesTheOldArchiveOrTheWholeNewOne) {
  LiveData live;
  const fs::path out = live.dir.path() / "out";
  live.conn = sql::Connection();  // the children open their own
  // Runs one whole export in a child and cuts the power after the given number of flushes; 0 means
  // no cut. The destination is reset first, so each run begins with the old archive.
  const auto write_in_child = [&](int cut_after) {
    fs::remove_all(out);
    fs::create_directories(out);
    write_text_file(out / "backup.qm", "the old archive");
    return testing_support::run_until_power_cut(live.dir.path() / "shadow", cut_after, [&](FileSystem& disk) {
      live.conn = sql::Connection::open((live.data / db::kDatabaseFileName).string(), SQLITE_OPEN_READWRITE);
      const BackupTaskGuard task = register_backup_task({live.tasks, "main", kId});
      const std::unique_ptr<BackupSnapshot> snapshot = live.capture(task);
      ArchiveWriteOptions options = fast_options();
      // The capture goes through live.staging and not through disk, so the cut points fall in the
      // archive write.
      options.file_system = &disk;
      write_backup_archive(*snapshot, Passphrase(std::string(kPass)), out / "backup.qm", task, options);
      // Marks how many flushes were done when the write returned; from that count on the new
      // archive must survive.
      testing_support::note_power_cut_point("answered");
    });
  };
  // After the next start's cleanup: only the destination, old or a whole archive.
  const auto archive_is_new = [&] {
    // Runs the next start's cleanup, then tells which archive is there. A file that is not the old
    // text must open, decrypt and pass the reader's checks, so a partly written archive fails
    // here.
    EXPECT_EQ(scan_backup_staging(live.staging).failed, 0u);
    EXPECT_EQ(names_in(out), std::vector<std::string>{"backup.qm"});
    if (read_text_file(out / "backup.qm") == "the old archive") return false;
    UniqueFd archive(::open((out / "backup.qm").c_str(), O_RDONLY | O_CLOEXEC));
    EXPECT_EQ(error_of([&] {
                open_backup_archive(std::move(archive), Passphrase(std::string(kPass)), live.staging, [] {}, fake_scrypt);
              }),
              kNoError);
    return true;
  };
  // The run without a cut comes first: its number of flushes sets the range of the loop below.
  const testing_support::PowerCutRun whole = write_in_child(0);
  ASSERT_EQ(whole.end, testing_support::PowerCutRun::End::Finished) << whole.failure;
  EXPECT_TRUE(archive_is_new());
  ASSERT_GE(whole.flushes, 3);
  for (int cut = 1; cut <= whole.flushes; ++cut) {
    SCOPED_TRACE(::testing::Message() << "power cut after flush " << cut << " of " << whole.flushes);
    ASSERT_EQ(write_in_child(cut).end, testing_support::PowerCutRun::End::Cut);
    const bool is_new = archive_is_new();
    // A cut before the answer may leave either archive, one at or after it only the new one.
    if (cut >= whole.points.at("answered")) {
      EXPECT_TRUE(is_new) << "the written archive was lost";
    }
  }
}

// The names a run removes and the folders it flushes, in order and by path ("unlink <path>", "flush
// <folder>"), passed on to `target`.
class RemovalsAndFlushes final : public testing_support::ForwardingFileSystem {
 public:
  using ForwardingFileSystem::ForwardingFileSystem;
  std::vector<std::string> calls() const {
    const std::lock_guard lock(mutex_);
    return calls_;
  }
  std::error_code unlink(int dir, const char* name) override {
    // Noted after the call and on success alone, so the list holds what took effect and in that
    // order.
    const std::error_code ec = target().unlink(dir, name);
    if (!ec) note("unlink " + (path_of(dir) / name).string());
    return ec;
  }
  std::error_code sync_directory(int dir) override {
    const std::error_code ec = target().sync_directory(dir);
    if (!ec) note("flush " + path_of(dir).string());
    return ec;
  }

 private:
  static fs::path path_of(int dir) {
    // With no folder descriptor the name is the whole path; an empty folder path joined with it
    // leaves it as it is.
    if (dir == AT_FDCWD) return {};
    // Linux shows an open descriptor as a link to the path it stands for, with symbolic links
    // resolved.
    return fs::read_symlink("/proc/self/fd/" + std::to_string(dir));
  }
  void note(std::string call) {
    const std::lock_guard lock(mutex_);
    calls_.push_back(std::move(call));
  }
  mutable std::mutex mutex_;
  std::vector<std::string> calls_;
};

// A write that ends without its archive (cancelled before the rename, or its flush failing) removes the
// temporary file, and the destination's folder is flushed after that removal and before the stage's
// record of the file goes: otherwise a power cut could bring back a temporary file that nothing names.
TEST(BackupWrite, AWriteEndedWithoutItsArchiveFlushesTheRemovalBeforeTheRecordGoes) {
  for (const bool cancelled : {true, false}) {
    SCOPED_TRACE(cancelled ? "cancelled before the rename" : "the archive's flush failed");
    FailingFileSystem failing;
    // Wraps failing, so a flush that failing refuses comes back as an error and is not noted.
    RemovalsAndFlushes disk(failing);
    LiveData live;
    // Set before the capture, so the stage uses the same recorder as the archive write and both
    // kinds of removal land in one ordered list. failing and disk are declared before live and so
    // outlive it.
    live.staging = BackupStaging(live.staging.root(), disk);
    live.capture_and_park();
    // The recorder sees resolved paths, so the expected ones must be resolved too.
    const fs::path out = fs::canonical(live.dir.path()) / "out";
    fs::create_directories(out);
    ArchiveWriteOptions options = fast_options();
    options.file_system = &disk;
    options.before_checkpoint = [&](ArchiveCheckpoint at) {
      // At rename the archive is written and still lacks its final name; at finish a flush is made
      // to fail. Both ends leave a temporary file to remove.
      if (cancelled && at == ArchiveCheckpoint::rename) cancel_backup_task(live.tasks, "main", kId);
      if (!cancelled && at == ArchiveCheckpoint::finish) failing.fail(FileCall::Fsync, EIO);
    };
    EXPECT_NE(error_of([&] {
                check_backup_destination({live.tasks, "main", kId}, Passphrase(std::string(kPass)), out / "backup.qm",
                                         live.data, options);
              }),
              kNoError);
    EXPECT_TRUE(names_in(out).empty());
    const std::vector<std::string> calls = disk.calls();
    const auto at = [&](const std::regex& re) {
      return std::find_if(calls.begin(), calls.end(), [&](const std::string& c) { return std::regex_match(c, re); });
    };
    const auto temporary = at(std::regex("unlink " + out.string() + R"(/backup\.qm\.tmp[A-Za-z0-9]{6})"));
    const auto record = at(std::regex("unlink .*/stage-[A-Za-z0-9]{16}/\\.outside-temporary"));
    ASSERT_NE(temporary, calls.end());
    ASSERT_NE(record, calls.end());
    // The search runs from the temporary file's removal up to the record's: a flush of the folder
    // before or after that stretch does not count, and finding none gives record.
    EXPECT_NE(std::find(temporary, record, "flush " + out.string()), record)
        << "the destination's folder is not flushed between the removal and the record's";
  }
}

// A disk that fills up just before the archive's header is written over the bytes held for it: the one
// write made at an offset.
class HeaderWriteRefused final : public testing_support::ForwardingFileSystem {
 public:
  // Lets the test prove that the failure came from this call and that it was made once.
  int pwrites = 0;
  std::error_code pwrite(int, std::uint64_t, std::span<const std::uint8_t>) override {
    ++pwrites;
    return std::error_code(ENOSPC, std::system_category());
  }
};

// A staged member whose file does not open or read while the archive is written is refused with the file
// system's error and the member it concerns, its blob key too, and the destination stays empty.
TEST(BackupWrite, AStagedMemberThatDoesNotOpenOrReadIsNamed) {
  for (const FileCall call : {FileCall::Open, FileCall::Read}) {
    SCOPED_TRACE(static_cast<int>(call));
    LiveData live;
    live.capture_and_park();
    const fs::path out = live.dir.path() / "out";
    fs::create_directories(out);
    FailingFileSystem failing;
    ArchiveWriteOptions options = fast_options();
    options.file_system = &failing;
    // The fault is set at the first member checkpoint, so the work before it runs undisturbed;
    // armed keeps it from being set again.
    bool armed = false;
    options.before_checkpoint = [&](ArchiveCheckpoint at) {
      // The first member comes next: its open, or its first read.
      if (!armed && at == ArchiveCheckpoint::member) failing.fail(call, call == FileCall::Open ? EACCES : EIO);
      armed = armed || at == ArchiveCheckpoint::member;
    };
    const CommandError e = error_of([&] {
      check_backup_destination({live.tasks, "main", kId}, Passphrase(std::string(kPass)), out / "backup.qm", live.data,
                               options);
    });
    // EACCES has a code of its own, EIO does not and becomes "internal".
    EXPECT_EQ(e.code, call == FileCall::Open ? "fs/permission" : "internal");
    // The system's text comes first and is left open; the member and its key must end the message.
    EXPECT_TRUE(e.message.ends_with(": blobs/bookfile%3Ab1 (blob key bookfile:b1)")) << e.message;
    EXPECT_TRUE(names_in(out).empty());
  }
}

TEST(BackupWrite, AFullDiskAtTheDestinationOrInTheStageLeavesNothingBehind) {
  // Way 0 fails a write, way 1 a flush, way 2 the header's write at an offset.
  for (const int way : {0, 1, 2}) {
    SCOPED_TRACE(way);
    LiveData live;
    live.capture_and_park();
    const fs::path out = live.dir.path() / "out";
    fs::create_directories(out);
    FailingFileSystem failing;
    HeaderWriteRefused header_refused;
    if (way < 2) failing.fail(way == 0 ? FileCall::Write : FileCall::Fsync, ENOSPC);
    ArchiveWriteOptions options = fast_options();
    options.file_system = way < 2 ? static_cast<FileSystem*>(&failing) : &header_refused;
    EXPECT_EQ(error_of([&] {
                check_backup_destination({live.tasks, "main", kId}, Passphrase(std::string(kPass)), out / "backup.qm",
                                         live.data, options);
              }).code,
              "fs/no-space");
    EXPECT_TRUE(names_in(out).empty());
    EXPECT_EQ(live.stages(), 0u);
    if (way == 2) {
      EXPECT_EQ(header_refused.pwrites, 1);
    }
  }
  // The second half fills the disk during the capture instead. The staging over disk has the same
  // root as live.staging, so live.stages() sees what it leaves.
  for (const FileCall call : {FileCall::Write, FileCall::Fsync}) {
    SCOPED_TRACE(static_cast<int>(call));
    LiveData live;
    FailingFileSystem disk;
    const BackupStaging staging(live.staging.root(), disk);
    disk.fail(call, ENOSPC);
    const BackupTaskGuard task = register_backup_task({live.tasks, "main", kId});
    EXPECT_EQ(error_of([&] {
                capture_backup_snapshot(live.conn, live.data, staging, shipped_source(live.data), task,
                                        live.progress());
              }).code,
              "fs/no-space");
    EXPECT_EQ(live.stages(), 0u);
    EXPECT_FALSE(live.conn.in_transaction());
  }
}

}  // namespace
}  // namespace qm::backup::export_steps
