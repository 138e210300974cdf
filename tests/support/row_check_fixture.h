// A planned restore built straight from real SQLite files, for the tests of the structural row check:
// a backup database (the source) and a library database (the live one) with a small schema of the
// tables the relation checks read, turned into what "backup_import_plan" leaves parked in the task
// registry — the staged source, the target review snapshot "target.sqlite" and "event-plan.sqlite"
// with every row scanned on both sides and the first decision revision — and then the row choices
// written into the plan database the way "backup_import_choose_rows" stores them.
//
// Edits of the two databases go in before plan(); edits of the stage's files (a row removed from the
// staged source, a damaged choice) go in while the task is parked. One test at a time.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "backup/backup_staging.h"
#include "backup/backup_tasks.h"
#include "core/sqlite.h"
#include "restore/base/plan_side_databases.h"
#include "support/temp_dir.h"

namespace qm::restore::testing {

inline constexpr std::string_view kRowCheckTaskId = "5b0c2f5e-8a1d-4c4e-9a53-2f1d7b3c6e90";
inline constexpr std::string_view kRowCheckWindow = "main";

// Runs `sql` through the sqlite3 shell on the database file at `path`; a failure fails the test.
void run_sqlite3(const std::filesystem::path& path, std::string_view sql);

// The encoded row key of a one-column key.
std::vector<std::uint8_t> single_row_key(const sql::Value& key);

// One row_structure_issues row as the tests compare it.
struct IssueRow {
  std::int64_t id = 0;
  std::string kind;
  std::string table;
  std::optional<std::int64_t> entry_id;
  std::optional<std::string> related_table;
  friend bool operator==(const IssueRow&, const IssueRow&) = default;
};
void PrintTo(const IssueRow& row, std::ostream* os);

class RowCheckFixture {
 public:
  // The schema both databases start with: the tables the relation checks read (with the columns they
  // read and the constraints the library keeps) and three of the fixture's own: "notes" (a foreign key
  // to books), "reading_log" (a foreign key and no primary key) and "odd""name" (a quote in its name).
  static constexpr std::string_view kSchema =
      "CREATE TABLE app_kv(key TEXT PRIMARY KEY, value_json TEXT NOT NULL, updated_at TEXT NOT NULL);"
      "CREATE TABLE books(id TEXT PRIMARY KEY, title TEXT NOT NULL, format TEXT NOT NULL);"
      "CREATE TABLE book_aliases(merged_id TEXT PRIMARY KEY, keep_id TEXT NOT NULL);"
      "CREATE TABLE entity_redirects(merged_id TEXT PRIMARY KEY, keep_id TEXT NOT NULL, CHECK(merged_id != keep_id));"
      "CREATE TABLE ai_conversations(id TEXT PRIMARY KEY, created_at TEXT NOT NULL);"
      "CREATE TABLE ai_messages(id TEXT PRIMARY KEY, conversation_id TEXT NOT NULL, seq INTEGER NOT NULL, "
      "content TEXT NOT NULL);"
      "CREATE UNIQUE INDEX ix_ai_messages_conversation_seq ON ai_messages(conversation_id, seq);"
      "CREATE TABLE notes(id INTEGER PRIMARY KEY, book_id TEXT NOT NULL REFERENCES books(id), body TEXT);"
      "CREATE TABLE reading_log(book_id TEXT REFERENCES books(id), minutes INTEGER);"
      "CREATE TABLE \"odd\"\"name\"(id INTEGER PRIMARY KEY, label TEXT UNIQUE);";

  // `tasks` must outlive the fixture; the registry must be empty when plan() runs. The stages go under
  // `staging_root` when one is given (a small file system, a folder another process looks at), else
  // under the fixture's own folder.
  explicit RowCheckFixture(const backup::BackupTasks& tasks, std::filesystem::path staging_root = {});
  ~RowCheckFixture();
  RowCheckFixture(const RowCheckFixture&) = delete;
  RowCheckFixture& operator=(const RowCheckFixture&) = delete;

  const std::filesystem::path& source_path() const { return source_path_; }
  const std::filesystem::path& library_path() const { return library_path_; }
  // SQL on the backup's and on the library's database (before plan()).
  void source_sql(std::string_view sql) const;
  void library_sql(std::string_view sql) const;

  // Plans the restore: the staged source, "target.sqlite", "event-plan.sqlite" with every fixture table
  // scanned on both sides, and the first revision; parks the task of kRowCheckTaskId for kRowCheckWindow in
  // its planned phase. Answers the revision. The staged source is read inside one read transaction, as
  // the preflight leaves it, unless `source_in_read_transaction` is false (so that a test can take a row
  // away from the staged file while the task is parked).
  std::string plan(bool source_in_read_transaction = true);

  // The stage directories of the parked plan.
  const std::filesystem::path& staging_root() const { return staging_.root(); }
  const std::filesystem::path& plan_stage() const { return plan_stage_; }
  const std::filesystem::path& staged_source() const { return staged_source_; }
  std::filesystem::path event_plan() const { return plan_stage_ / kEventPlanName; }
  // The row_matches entry of the row of `table` with the one-column key `key`.
  std::int64_t entry_id(std::string_view table, const sql::Value& key) const;
  // Stores `choice` ("source", "target" or NULL for none) for the entry, and a new revision; answers it.
  std::string choose(std::string_view table, const sql::Value& key, std::optional<std::string_view> choice) const;
  // Chooses every applicable row (a source digest that differs from the target's) of every table.
  std::string choose_all(std::string_view choice) const;
  // The current revision, and the stored check outcome and issues, read through a connection of the test.
  std::string revision() const;
  std::optional<RowStructureState> stored_state(std::string_view revision) const;
  std::vector<IssueRow> issues() const;
  // The "row-candidate-" directories of the plan stage (there should never be one between calls).
  std::vector<std::filesystem::path> candidate_dirs() const;

 private:
  sql::Connection open_plan() const;

  const backup::BackupTasks& tasks_;
  testing_support::TempDir root_;
  std::filesystem::path source_path_;
  std::filesystem::path library_path_;
  backup::BackupStaging staging_;
  std::filesystem::path plan_stage_;
  std::filesystem::path staged_source_;
};

}  // namespace qm::restore::testing
