#include "restore/3_check/row_candidate.h"

#include <fcntl.h>
#include <sqlite3.h>

#include <algorithm>
#include <span>
#include <string>
#include <system_error>
#include <unordered_set>
#include <vector>

#include "backup/connection_progress_handlers.h"
#include "core/file_system.h"
#include "core/log.h"
#include "core/random.h"
#include "core/transaction.h"
#include "core/files.h"
#include "db/query.h"
#include "db/schema_queries.h"
#include "restore/base/row_key.h"
#include "restore/base/row_policy.h"
#include "restore/base/row_statements.h"
#include "restore/1_plan/row_scan.h"
#include "restore/1_plan/target_snapshot.h"

namespace qm::restore {

namespace fs = std::filesystem;

CommandError row_check_cancelled_error() { return CommandError::backup_cancelled("Row constraint check cancelled"); }

void check_row_check_cancelled(const backup::BackupTaskControl& stage_flag, const backup::BackupTaskGuard& checkout) {
  if (stage_flag->load(std::memory_order_relaxed)) throw row_check_cancelled_error();
  if (checkout.cancelled()) throw backup::backup_task_cancelled();
}

backup::Checkpoint row_check_probe(const PlannedRestore& planned, const backup::BackupTaskGuard& checkout) {
  return [&flag = planned.opened.cancel, &checkout] { check_row_check_cancelled(flag, checkout); };
}

void RowIssueSink::record_row_issue(std::string_view kind, std::string_view table,
                                    std::optional<std::int64_t> entry_id, std::optional<std::string_view> related_table) {
  const std::uint64_t id = count_ + 1;
  db::execute_cached(*plan_,
                     "INSERT INTO row_structure_issues(id,kind,table_name,entry_id,related_table) VALUES (?1,?2,?3,?4,?5)",
                     {id, kind, table, entry_id, related_table});
  count_ = id;
}

RowCandidateDirectory::~RowCandidateDirectory() {
  if (path_.empty()) return;
  std::error_code ec;
  fs::remove_all(path_, ec);
  if (ec) log::warn(kRowCandidateTarget, "Row candidate cleanup failed: {}", map_io_error(ec).display());
}

namespace {

constexpr int kCandidateCopyStepPages = kSnapshotStepPages;

CommandError invalid_selected_row() { return CommandError::backup_changed("Invalid selected row in candidate"); }

// A new "row-candidate-XXXXXX" directory of the stage; a name already taken draws again.
RowCandidateDirectory make_candidate_directory(const fs::path& stage) {
  for (;;) {
    fs::path path = stage / (std::string(kRowCandidateDirPrefix) + random_alphanumeric(6));
    const std::error_code ec = make_private_directory(AT_FDCWD, path.c_str());
    if (!ec) return RowCandidateDirectory(std::move(path));
    if (ec != std::errc::file_exists) throw map_io_error(ec);
  }
}

sql::Connection open_candidate_database(const fs::path& path) {
  {
    UniqueFd made;
    if (auto ec = posix_file_system().open(AT_FDCWD, path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW, 0600, made)) {
      throw map_io_error(ec);
    }
  }
  sql::Connection candidate =
      sql::Connection::open(path.string(), SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOMUTEX | SQLITE_OPEN_NOFOLLOW);
  // The candidate never outlives this process's use of it (its directory goes on every exit, and after a
  // crash with the stale plan stage), so nothing is gained by waiting for its pages to reach the disk.
  candidate.exec("PRAGMA synchronous=OFF;");
  return candidate;
}

// The text of a plan column as stored, or none for NULL (digests and names the planning wrote; they are
// compared, never shown, so no UTF-8 check is needed on this hot path).
std::optional<std::string_view> plan_column_text(const sql::Statement& row, int col) {
  if (row.column_type(col) == SQLITE_NULL) return std::nullopt;
  return row.column_text(col);
}

// How far the walk through a table's source rows in key order may run ahead of the chosen rows before
// the rest of the table is read row by row by key: past this many rows that nobody chose, plus four per
// row found, a keyed read is the cheaper one.
constexpr std::uint64_t kSourceWalkSlack = 256;
constexpr std::uint64_t kSourceWalkRowsPerMatch = 4;

struct ChosenTable {
  std::string name;
  std::size_t column_count = 0;
  std::vector<int> key_positions;  // the key columns' positions in the layout, in key order
  sql::Statement remove;  // on the candidate
  sql::Statement read;    // on the source, one row by key
  sql::Statement insert;  // on the candidate
  // The source rows in the order the scan numbered them (prepared by the first insert), so that rows
  // chosen in entry order are met one after the other instead of looked up one by one.
  std::string walk_query;
  std::optional<sql::Statement> walk;
  bool walking = true;
  std::uint64_t walk_found = 0;
  std::uint64_t walk_passed = 0;
  RowKey walk_key;  // the row key of the walk's current row
};

ChosenTable prepare_chosen_table(std::string_view table, sql::Connection& source, sql::Connection& candidate) {
  const std::vector<ColumnRecord> columns = read_table_columns(source, table);
  std::vector<int> key_positions = key_column_positions(columns);
  const std::vector<ColumnRecord> present = read_table_columns(candidate, table);
  if (key_positions.empty()) throw invalid_selected_row();
  for (const ColumnRecord& column : columns) {
    const bool found = std::any_of(present.begin(), present.end(),
                                   [&](const ColumnRecord& c) { return c.name == column.name; });
    if (!found) throw invalid_selected_row();
  }
  const std::string quoted_table = db::quote_sql_identifier(table);
  const std::string key_clause = build_primary_key_clause(columns);
  ChosenTable chosen{
      std::string(table),
      columns.size(),
      std::move(key_positions),
      db::prepare_statement(candidate, "DELETE FROM " + quoted_table + " WHERE " + key_clause),
      db::prepare_statement(source, "SELECT * FROM " + quoted_table + " WHERE " + key_clause),
      db::prepare_statement(candidate,
                            "INSERT OR ABORT INTO " + quoted_table + " (" + build_column_name_list(columns) +
                                ") VALUES (" + build_parameter_list(columns.size()) + ")"),
      rows_in_key_order_query(table, columns),
      std::nullopt,
      true,
      0,
      0,
      {}};
  // SELECT * must give the layout's columns, one for one, or the values would land in other columns.
  if (chosen.read.column_count() != static_cast<int>(columns.size())) throw invalid_selected_row();
  return chosen;
}

// The per-row statements bind every parameter for each row, so a plain sqlite3_reset readies them: the
// bindings are overwritten, never left from the row before, and clearing them first would only cost.
void rewind(sql::Statement& st) { sqlite3_reset(st.handle()); }

void bind_candidate_key(sql::Statement& st, const std::vector<sql::Value>& key) {
  for (std::size_t i = 0; i < key.size(); ++i) st.bind(static_cast<int>(i + 1), key[i]);
}

// Rewinds the keyed source read once the row it found has been inserted (or given up).
struct RewindOnExit {
  sql::Statement* st;
  ~RewindOnExit() {
    if (st != nullptr) rewind(*st);
  }
};

enum class OverlayPass : std::uint8_t { Delete, Insert };

class CandidateOverlay {
 public:
  // Without a sink (the apply's rebuild) a broken constraint fails the build.
  CandidateOverlay(PlannedRestore& planned, RowCandidate& candidate, const backup::Checkpoint& probe, RowIssueSink* sink)
      : planned_(planned), candidate_(candidate), probe_(probe), sink_(sink) {}

  void run(OverlayPass pass) {
    table_.reset();
    // The deleting pass needs only the rows the target snapshot has a version of: any other deletes
    // nothing, and the inserting pass goes through every chosen row with the same checks before the
    // transaction can commit.
    sql::Statement chosen = db::prepare_statement(
        planned_.plan, pass == OverlayPass::Delete
                           ? "SELECT table_name,entry_id,row_key,policy,source_digest,target_digest FROM row_matches "
                             "WHERE choice='source' AND target_digest IS NOT NULL ORDER BY table_name,entry_id"
                           : "SELECT table_name,entry_id,row_key,policy,source_digest,target_digest FROM row_matches "
                             "WHERE choice='source' ORDER BY table_name,entry_id");
    while (chosen.step()) {
      backup::pass_checkpoint(probe_);
      const std::string_view table_name = chosen.column_text(0);
      const std::int64_t entry_id = chosen.column_int64(1);
      const bool in_target = validate(chosen, table_name);
      ChosenTable& table = table_for(table_name);
      if (pass == OverlayPass::Delete) {
        if (in_target) {
          bind_candidate_key(table.remove, decode_backup_row_key(chosen.column_blob(2), table.key_positions.size()));
          table.remove.run();
          rewind(table.remove);
        }
      } else {
        insert(table, entry_id, chosen.column_blob(2));
      }
    }
    table_.reset();
  }

 private:
  // The rules of a chosen row (the table's own rule is settled once per run of its rows); answers whether
  // the target snapshot holds a version of the row.
  bool validate(const sql::Statement& row, std::string_view table_name) {
    if ((!table_ || table_->name != table_name) && !planned_.tables.contains(std::string(table_name))) {
      throw invalid_selected_row();
    }
    if (row.column_type(3) != SQLITE_TEXT || !is_applicable_row_policy(parse_row_policy(row.column_text(3)))) {
      throw invalid_selected_row();
    }
    const std::optional<std::string_view> source_digest = plan_column_text(row, 4);
    const std::optional<std::string_view> target_digest = plan_column_text(row, 5);
    if (!source_digest || (target_digest && *target_digest == *source_digest)) throw invalid_selected_row();
    return target_digest.has_value();
  }

  ChosenTable& table_for(std::string_view name) {
    if (!table_ || table_->name != name) {
      table_.reset();
      table_.emplace(prepare_chosen_table(name, planned_.opened.source, candidate_.connection));
    }
    return *table_;
  }

  // The walk's next source row, with its row key in table.walk_key; false at the end. A row whose key
  // holds a NULL (which no entry can name) gets an empty key, which matches no entry: not even an empty
  // row key, which is no identity at all and must fail its decoding.
  bool step_walk(ChosenTable& table) {
    if (!table.walk->step()) return false;
    const bool null_key = std::ranges::any_of(
        table.key_positions, [&](int position) { return table.walk->column_type(position) == SQLITE_NULL; });
    if (null_key) {
      table.walk_key.clear();
    } else {
      encode_row_key(table.walk_key, *table.walk, table.key_positions);
    }
    return true;
  }

  // The source statement standing on the row of `row_key`. The walk goes on from where the last row was
  // found, for as long as the chosen rows keep to its order and are not too far apart; otherwise (and
  // from then on for the table) the row is read by its key, and a key that reads nothing means the row
  // is gone from the source. A row is taken only where the row key is the same, byte for byte.
  sql::Statement& locate_source_row(ChosenTable& table, std::span<const std::uint8_t> row_key) {
    if (table.walking) {
      if (!table.walk) table.walk.emplace(db::prepare_statement(planned_.opened.source, table.walk_query));
      while (table.walk_passed <= kSourceWalkSlack + kSourceWalkRowsPerMatch * table.walk_found) {
        if (!step_walk(table)) break;
        if (!table.walk_key.empty() && std::ranges::equal(table.walk_key, row_key)) {
          ++table.walk_found;
          return *table.walk;
        }
        ++table.walk_passed;
      }
      table.walking = false;
      rewind(*table.walk);
    }
    bind_candidate_key(table.read, decode_backup_row_key(row_key, table.key_positions.size()));
    if (!table.read.step()) {
      rewind(table.read);
      throw CommandError::backup_changed("Selected source row disappeared");
    }
    return table.read;
  }

  void insert(ChosenTable& table, std::int64_t entry_id, std::span<const std::uint8_t> row_key) {
    sql::Statement& row = locate_source_row(table, row_key);
    const RewindOnExit rewind_read{&row == &table.read ? &table.read : nullptr};
    // Each value goes across in its stored class; SQLite copies it once, into the candidate's record.
    sql::bind_current_row(table.insert, row, static_cast<int>(table.column_count));
    const int rc = sqlite3_step(table.insert.handle());
    if (rc == SQLITE_DONE) {
      if (candidate_.connection.changes() != 1) {
        throw CommandError::internal("Unexpected candidate insert receipt");
      }
    } else if ((rc & 0xff) == SQLITE_CONSTRAINT) {
      table.insert.reset();
      // The apply rebuilds a mix that was checked: a broken constraint means the plan moved under it.
      if (sink_ == nullptr) throw CommandError::backup_changed("Selected restore rows no longer form a valid candidate");
      // A problem of the chosen mix, not of the check: recorded, and the next row goes on.
      sink_->record_constraint_issue(table.name, entry_id);
      candidate_.inserts_passed = false;
    } else {
      CommandError error = candidate_.connection.error(rc);
      rewind(table.insert);
      throw error;
    }
    rewind(table.insert);
    ++candidate_.selected_source_rows;
  }

  PlannedRestore& planned_;
  RowCandidate& candidate_;
  const backup::Checkpoint& probe_;
  RowIssueSink* sink_;
  std::optional<ChosenTable> table_;
};

RowCandidate build_candidate(PlannedRestore& planned, const backup::Checkpoint& probe, RowIssueSink* sink) {
  RowCandidateDirectory directory = make_candidate_directory(planned.plan_stage.directory());
  sql::Connection connection = open_candidate_database(directory.path() / kRowCandidateDatabaseName);
  RowCandidate candidate{std::move(directory), std::move(connection), 0, true};
  copy_main_database(candidate.connection, planned.target, kCandidateCopyStepPages, probe);
  backup::set_cancel_progress_handler(candidate.connection, planned.opened.cancel);
  // The copy takes the target's write-ahead mark with its header, so the journal mode is set after it. The
  // overlay's one transaction rewrites whole tables of a library: their earlier pages go to a journal
  // file (never synced) rather than memory, where they would grow the process by the tables' size.
  candidate.connection.exec("PRAGMA journal_mode=DELETE; PRAGMA foreign_keys=OFF; PRAGMA trusted_schema=OFF;");
  const std::vector<std::string> triggers = db::list_trigger_names(candidate.connection);
  sql::in_deferred_transaction(candidate.connection, [&] {
    for (const std::string& trigger : triggers) {
      backup::pass_checkpoint(probe);
      candidate.connection.exec("DROP TRIGGER " + db::quote_sql_identifier(trigger));
    }
    CandidateOverlay overlay(planned, candidate, probe, sink);
    overlay.run(OverlayPass::Delete);
    overlay.run(OverlayPass::Insert);
    backup::pass_checkpoint(probe);
  });
  return candidate;
}

}  // namespace

RowCandidate build_row_candidate(PlannedRestore& planned, const backup::Checkpoint& probe, RowIssueSink& sink) {
  return build_candidate(planned, probe, &sink);
}

RowCandidate rebuild_row_candidate(PlannedRestore& planned, const backup::Checkpoint& probe) {
  return build_candidate(planned, probe, nullptr);
}

}  // namespace qm::restore
