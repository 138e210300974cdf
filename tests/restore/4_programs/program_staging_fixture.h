// A planned restore built directly from real files, for the tests of the review-phase steps that run
// after planning: a source library made by the normal database open (its plugin rows, documents and
// secrets written by the test), staged as "database.sqlite" (and its "secret.key") in a real leased
// stage together with staged "plugins/<id>/…" members; the live library of the storage test app with
// its own files and a shipped program root; and a plan stage holding the "target.sqlite" copy. The plan
// revision, inventory, file index and program tree list are computed from those files as the plan would
// have them. The plan can be handed to the library calls or parked in the app's task registry, so the
// staged import commands run through the dispatch table.
#pragma once

#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "backup/backup_staging.h"
#include "backup/backup_tasks.h"
#include "db/database.h"
#include "restore/base/planned_restore.h"
#include "support/storage_test_app.h"

namespace qm::restore::testing {

inline constexpr std::string_view kStageTaskId = "0f8fad5b-d9cb-469f-a165-70867728950e";

// A manifest naming its entry module and schema version.
std::string plugin_manifest(std::string_view id, std::uint64_t schema_version, std::string_view main = "main.js");

struct ProgramStageFixture : ::testing::Test, shell::testing::StorageTestApp {
  backup::BackupTasks& tasks = app.manage<backup::BackupTasks>();
  std::filesystem::path live_dir = data_dir.path();
  std::filesystem::path source_dir = dir.path() / "source-library";
  std::filesystem::path shipped_dir = dir.path() / "shipped";
  db::OpenedDatabase source_library = db::open_database(source_dir);
  backup::BackupStaging staging{dir.path() / "staging"};
  std::vector<std::pair<std::string, std::string>> staged_files;  // member path, content

  sql::Connection& source() { return source_library.connection; }
  // SQL on the live connection.
  template <class F>
  auto live(F&& f) {
    return db.with(std::forward<F>(f));
  }

  // A staged member of the backup (written when the plan is built).
  void staged(std::string path, std::string content) { staged_files.emplace_back(std::move(path), std::move(content)); }
  // A file of the live library, under its data directory.
  void live_file(const std::string& path, const std::string& content);
  // A file of a shipped program, "bundled-plugins/<id>/<rel>" as the restore sees it.
  void shipped_file(const std::string& id, const std::string& rel, const std::string& content);
  // A plugin's key-value row, schema key and document in a library.
  static void plugin_kv(sql::Connection& conn, std::string_view id, std::string_view key, std::string_view json);
  static void plugin_schema(sql::Connection& conn, std::string_view id, std::string_view value);
  static void plugin_document(sql::Connection& conn, std::string_view id, std::string_view collection, std::string_view doc);
  // A local secret sealed with the key of `dir` (made when missing).
  static void local_secret(sql::Connection& conn, const std::filesystem::path& dir, std::string_view name,
                           std::string_view value);
  // A roaming credential sealed with `master` (32 bytes), or deleted (JSON null) without a value.
  static void roaming_secret(sql::Connection& conn, std::span<const std::uint8_t> master, std::string_view name,
                             const std::optional<std::string>& value);
  // A sync master key stored as the local secret "sync.master-key" of `dir`.
  static std::vector<std::uint8_t> sync_master_key(sql::Connection& conn, const std::filesystem::path& dir,
                                                   std::uint8_t fill);

  // The planned restore of the files and rows as they are now.
  std::unique_ptr<PlannedRestore> build_plan();
  // The plan parked in the planned phase for `window`.
  void park_plan(std::string_view window = "main", std::string_view task_id = kStageTaskId);
  // The parked plan taken out, inspected by `f`, and parked again.
  template <class F>
  void with_parked_plan(F&& f, std::string_view window = "main", std::string_view task_id = kStageTaskId) {
    backup::BackupTaskGuard guard =
        backup::checkout_backup_task({tasks, window, task_id}, backup::BackupTaskPhase::ImportPlanned);
    std::optional<backup::BackupTaskState> state = guard.take_state();
    f(state->contents_as<PlannedRestore>());
    backup::park_backup_task(std::move(guard), std::move(*state));
  }
};

}  // namespace qm::restore::testing
