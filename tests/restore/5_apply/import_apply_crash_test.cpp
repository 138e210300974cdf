// The restore apply stopped at every named point of its file protocol: a reader's archive (made by
// `quiremark --headless`) is opened, planned, chosen, checked and staged through the dispatch table into
// an empty library, and then, for each point the apply passes, a forked child applies it to a copy of
// that library and ends itself at the point (the restore's crash hook calls _exit). After each, the next
// start's journal run (the one the desktop start-up runs) leaves every managed file wholly absent or
// wholly the backup's as the database says, with the database as before when the restore did not stand,
// no marker, an empty journal folder and no temporary file.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "backup/backup_staging.h"
#include "backup/backup_tasks.h"
#include "core/command_error.h"
#include "db/database.h"
#include "db/sql_functions.h"
#include "db/write_gate.h"
#include "json/decode.h"
#include "restore/5_apply/import_apply.h"
#include "restore/files/crash_points.h"
#include "restore/files/full_restore_journal.h"
#include "support/full_restore_driver.h"
#include "support/power_cut_vfs.h"
#include "support/restore_road_test_support.h"
#include "support/storage_test_app.h"

namespace qm::restore::apply_crash {
namespace {

namespace fsys = std::filesystem;
using Json = nlohmann::json;

constexpr int kCrashedExit = 86;

const shell::testing::ExportedReaderLibrary& crash_library() {
  static const shell::testing::ExportedReaderLibrary library(0, 0);
  return library;
}

// A reply as the page sees it ("ok <json>", "error <code> <message>", "text <rejection>") in the host's
// wire form.
Json wire_reply(const std::string& shown) {
  if (shown.starts_with("ok ")) return Json{{"ok", Json::parse(shown.substr(3))}};
  if (shown.starts_with("error ")) {
    const std::string rest = shown.substr(6);
    const auto space = rest.find(' ');
    return Json{{"error", {{"code", rest.substr(0, space)}, {"message", space == std::string::npos ? "" : rest.substr(space + 1)}}}};
  }
  return Json{{"error", shown.starts_with("text ") ? shown.substr(5) : shown}};
}

void fail_the_commit_sync(std::string_view point) {
  if (point == "after marker") testing_support::fail_next_wal_commit_sync();
}

std::vector<std::string> recorded_points;
std::string crash_target;
void record_point(std::string_view point) { recorded_points.emplace_back(point); }
void crash_at_target(std::string_view point) {
  if (point == crash_target) ::_exit(kCrashedExit);
}

// The planned restore of the archive into an empty library, parked in this process's registry; each
// apply runs in a forked child on a copy of the library (the plan's checks see the same content there),
// the task's folders put back as the plan left them.
struct ApplyCrashScene {
  shell::testing::StorageTestApp s;
  const backup::BackupTasks& tasks = s.app.manage<backup::BackupTasks>();
  const backup::BackupStaging& staging = s.app.manage<backup::BackupStaging>(s.data_dir.path() / "backup-staging-v1");
  shell::testing::RestoreRoad road{[this](std::string_view cmd, Json args) { return wire_reply(s.call(std::string(cmd), args.dump())); }};
  std::string digest_before;
  std::map<std::string, std::string> files_before;

  explicit ApplyCrashScene(const fsys::path& archive) {
    road.prepare(archive);
    s.exec("PRAGMA wal_checkpoint(TRUNCATE)");
    digest_before = shell::testing::road_database_digest(s.data_dir.path());
    files_before = shell::testing::road_files(s.data_dir.path());
    fsys::create_directories(s.dir.path() / "kept");
    for (const char* kept : kTaskFolders) {
      if (fsys::exists(s.data_dir.path() / kept)) fsys::copy(s.data_dir.path() / kept, kept_folder(kept), fsys::copy_options::recursive);
    }
  }

  // The folders of the planned task (the stages and the staged program), which an apply removes when it
  // releases the task: each child's apply finds them as the plan left them.
  static constexpr const char* kTaskFolders[] = {"backup-staging-v1", "plugins/.candidates"};
  fsys::path kept_folder(const std::string& folder) const {
    return s.dir.path() / "kept" / std::to_string(std::hash<std::string>{}(folder));
  }
  void put_back_task_folders() const {
    for (const char* kept : kTaskFolders) {
      if (!fsys::exists(kept_folder(kept))) continue;
      fsys::remove_all(s.data_dir.path() / kept);
      fsys::copy(kept_folder(kept), s.data_dir.path() / kept, fsys::copy_options::recursive);
    }
  }

  // A copy of the library as it is before the apply.
  fsys::path copy(const std::string& name) const {
    const fsys::path to = s.dir.path() / "copies" / name;
    fsys::create_directories(to.parent_path());
    fsys::copy(s.data_dir.path(), to, fsys::copy_options::recursive);
    return to;
  }

  // The apply on `data` in a forked child with the crash hook installed: ends at `target`, or, with no
  // target, records the points it passed into `points_file` and exits 0 when the apply answered. With
  // `failing_commit`, the database goes through the power-cut VFS, whose sync of the COMMIT fails; the
  // child exits 0 when the apply answered that recovery is required, without closing the database.
  int apply_in_child(const fsys::path& data, const std::string& target, const fsys::path& points_file = {},
                     bool failing_commit = false) {
    const Json request_json = road.request();
    put_back_task_folders();
    const pid_t pid = ::fork();
    if (pid < 0) return -1;
    if (pid == 0) {
      if (failing_commit) {
        set_restore_crash_hook(&fail_the_commit_sync);
      } else if (target.empty()) {
        set_restore_crash_hook(&record_point);
      } else {
        crash_target = target;
        set_restore_crash_hook(&crash_at_target);
      }
      int code = 0;
      try {
        auto conn = failing_commit ? testing_support::open_through_power_cut_vfs(data / db::kDatabaseFileName)
                                   : testing_support::open_restore_test_connection(data);
        db::register_sql_functions(conn);
        const RestoreRequest request = json::decode_json<RestoreRequest>(request_json.dump());
        const CommandError answer = testing_support::error_of([&] {
          (void)apply_backup_restore({tasks, "main", shell::testing::kRoadImportTask}, conn, data, request,
                                     [](const std::string&) { return true; });
        });
        // Ended here, the database not closed: the process stops as a crash would stop it.
        if (failing_commit) ::_exit(answer == db::recovery_required_error() && testing_support::wal_sync_failed() ? 0 : 1);
        if (answer != testing_support::kNoError) throw answer;
      } catch (const CommandError& e) {
        std::fprintf(stderr, "the apply answered %s\n", e.display().c_str());
        code = 1;
      } catch (const std::exception& e) {
        std::fprintf(stderr, "the apply threw %s\n", e.what());
        code = 1;
      }
      if (!points_file.empty()) {
        std::ofstream out(points_file);
        for (const std::string& p : recorded_points) out << p << "\n";
      }
      ::_exit(code);
    }
    int status = 0;
    if (::waitpid(pid, &status, 0) != pid || !WIFEXITED(status)) return -1;
    return WEXITSTATUS(status);
  }
};

TEST(RestoreApplyCrashOracle, EveryPointOfTheApplyEndsOldOrRestoredAtTheNextStart) {
  const auto& library = crash_library();
  ASSERT_FALSE(::testing::Test::HasFailure());
  ApplyCrashScene scene(library.archive);
  ASSERT_FALSE(::testing::Test::HasFailure());

  // An uninterrupted apply, and the points it passes.
  std::vector<std::string> points;
  {
    const fsys::path data = scene.copy("whole");
    const fsys::path list = scene.s.dir.path() / "points.txt";
    ASSERT_EQ(scene.apply_in_child(data, "", list), 0);
    std::ifstream in(list);
    for (std::string line; std::getline(in, line);) points.push_back(line);
    EXPECT_TRUE(shell::testing::expect_settled_road(data, scene.files_before, scene.digest_before, library.picture));
  }
  for (const char* named : {"before 0.after", "after ready.json", "before install 0", "before retire rename",
                            "after marker delete", "after directory removal"}) {
    EXPECT_NE(std::find(points.begin(), points.end(), named), points.end()) << named;
  }
  const auto retire = std::find(points.begin(), points.end(), "before retire rename");
  ASSERT_NE(retire, points.end());
  std::size_t committed_runs = 0, temporaries_left = 0;
  for (std::size_t i = 0; i < points.size(); ++i) {
    SCOPED_TRACE(points[i]);
    const fsys::path data = scene.copy("at-" + std::to_string(i));
    ASSERT_EQ(scene.apply_in_child(data, points[i]), kCrashedExit) << "the apply did not reach the point";
    shell::testing::expect_whole_road_files(data, scene.files_before, library.picture);
    {
      auto conn = testing_support::open_restore_test_connection(data);
      run_full_restore_journal(conn, data);
    }
    const bool committed =
        shell::testing::expect_settled_road(data, scene.files_before, scene.digest_before, library.picture);
    // The COMMIT comes before the journal is retired: from there on the restore stands.
    if (points.begin() + static_cast<std::ptrdiff_t>(i) >= retire) {
      EXPECT_TRUE(committed);
    }
    committed_runs += committed ? 1 : 0;
    temporaries_left += shell::testing::restore_temporaries_left(data);
    fsys::remove_all(data);
  }
  EXPECT_GT(committed_runs, 0u);
  EXPECT_LT(committed_runs, points.size());
  EXPECT_EQ(temporaries_left, 0u);
  RecordProperty("points", static_cast<int>(points.size()));
  RecordProperty("committed_runs", static_cast<int>(committed_runs));
  RecordProperty("temporaries_left", static_cast<int>(temporaries_left));
}

// The apply's COMMIT fails (EIO at the flush of the write-ahead log, whose frames are written) and the
// process ends: the next start finds the commit in the log, and keeps the restore with its files.
TEST(RestoreApplyFailedCommit, TheNextStartKeepsTheCommitTheLogHoldsWithItsFiles) {
  const auto& library = crash_library();
  ASSERT_FALSE(::testing::Test::HasFailure());
  ApplyCrashScene scene(library.archive);
  ASSERT_FALSE(::testing::Test::HasFailure());
  const fsys::path data = scene.copy("failed-commit");
  ASSERT_EQ(scene.apply_in_child(data, "", {}, true), 0) << "the apply did not answer that recovery is required";
  shell::testing::expect_whole_road_files(data, scene.files_before, library.picture);

  {
    auto conn = testing_support::open_restore_test_connection(data);
    run_full_restore_journal(conn, data);
  }
  EXPECT_TRUE(shell::testing::expect_settled_road(data, scene.files_before, scene.digest_before, library.picture));
  EXPECT_EQ(shell::testing::restore_temporaries_left(data), 0u);
}

}  // namespace
}  // namespace qm::restore::apply_crash
