#include "restore/5_apply/row_restore.h"

#include <sqlite3.h>

#include <optional>
#include <span>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "backup/connection_progress_handlers.h"
#include "restore/base/row_key.h"
#include "restore/base/row_statements.h"
#include "core/command_error.h"
#include "core/log.h"
#include "db/annotation_index.h"
#include "db/local_device.h"
#include "db/query.h"
#include "db/schema_queries.h"
#include "events/event_log.h"
#include "events/event_queries.h"
#include "events/projection_replay.h"
#include "restore/5_apply/restored_conversations.h"
#include "restore/base/planned_task_step.h"
#include "restore/base/row_policy.h"
#include "restore/base/target_checks.h"

namespace qm::restore {

namespace {

bool cancel_raised(const PlannedRestore& planned) { return planned.opened.cancel->load(std::memory_order_relaxed); }

// The rows only the upsert writes: the rest reach the live tables through the replay and the facts, or
// are the business of other steps of the apply.
bool is_upserted_row_policy(RowPolicy policy) {
  return policy == RowPolicy::LegacyData || policy == RowPolicy::ReviewSettings || policy == RowPolicy::VirtualBindings;
}

// Proves that the choices being applied are those of `expected_revision` and that this revision passed
// the structural check (checked now, and the outcome committed to the plan, when it never was). The plan
// connection carries the cancel probe only while it is read here.
void check_applied_choices(PlannedRestore& planned, std::string_view expected_revision,
                           const backup::Checkpoint& recheck_probe) {
  if (check_row_revision(planned, recheck_probe, expected_revision).issues != 0)
    throw CommandError::backup_incomplete("Selected restore rows violate structural constraints");
}

// Every source event the target lacks (kind 0) enters the live log as a local event, in id order,
// unprojected: the full replay that follows projects it with the rest of the log.
void merge_new_source_events(PlannedRestore& planned, sql::Connection& live, const backup::Checkpoint& checkpoint) {
  sql::Statement ids = db::prepare_statement(planned.plan, "SELECT source_id FROM event_matches WHERE kind=0 ORDER BY source_id");
  sql::Statement read = db::prepare_statement(planned.opened.source, events::kDomainEventByIdSql);
  while (ids.step()) {
    backup::pass_checkpoint(checkpoint);
    const std::string id(ids.column_text(0));
    const events::EventRow event = events::query_domain_event_by_id(read, id);
    if (event.hlc.wall_ms >= db::kLogWallEndMs) {
      // An earlier build stored a peer's event stamped past what the log holds; it is not taken again.
      log::warn(events::kEventsTarget, "restored event {} of device {} left out: its wall time {} ms lies past what "
                "the event log can hold", event.id, event.hlc.device_id, event.hlc.wall_ms);
      continue;
    }
    if (!events::insert_domain_event(live, event, false, std::nullopt)) {
      throw CommandError::backup_changed("Source event identity changed during restore");
    }
  }
}

std::string joined(const std::vector<std::string>& parts) {
  std::string out;
  for (std::size_t i = 0; i < parts.size(); ++i) out += (i > 0 ? "," : "") + parts[i];
  return out;
}

// The copy of one table's chosen rows from the candidate into the live table, prepared once for all
// of its rows.
struct UpsertTable {
  std::size_t key_count = 0;
  sql::Statement read;  // on the candidate, one row by key
  std::string write_sql;
  std::optional<sql::Statement> write;  // on the live database, prepared once a row is found
};

UpsertTable prepare_upsert_table(sql::Connection& candidate, std::string_view table) {
  const std::vector<ColumnRecord> columns = read_table_columns(candidate, table);
  const std::vector<ColumnRecord> key = primary_key_columns(columns);
  std::vector<std::string> quoted;
  for (const ColumnRecord& column : columns) quoted.push_back(db::quote_sql_identifier(column.name));
  const std::string names = build_column_name_list(columns);
  const std::string quoted_table = db::quote_sql_identifier(table);

  // The columns named, so that the values bound by position are the table's in its own order.
  return UpsertTable{
      key.size(),
      db::prepare_statement(candidate, "SELECT " + names + " FROM " + quoted_table + " WHERE " +
                                           build_primary_key_clause(columns)),
      "INSERT INTO " + quoted_table + " (" + names + ") VALUES (" + build_parameter_list(columns.size()) +
          ") ON CONFLICT (" + build_column_name_list(key) + ") DO UPDATE SET " +
          joined(build_upsert_set_list(quoted)),
      std::nullopt};
}

// One chosen row copied from the candidate into the live table by its key.
void upsert_restore_row(sql::Connection& live, UpsertTable& table, std::span<const std::uint8_t> row_key) {
  const std::vector<sql::Value> key_values = decode_backup_row_key(row_key, table.key_count);
  table.read.reset();
  for (std::size_t i = 0; i < key_values.size(); ++i) table.read.bind(static_cast<int>(i + 1), key_values[i]);
  if (!table.read.step()) throw CommandError::backup_changed("Missing selected local restore row");

  if (!table.write) table.write.emplace(db::prepare_statement(live, table.write_sql));
  sql::Statement& write = *table.write;
  write.reset();
  // Each value goes across in its stored class.
  const int column_count = table.read.column_count();
  for (int i = 0; i < column_count; ++i) {
    const int rc = sqlite3_bind_value(write.handle(), i + 1, sqlite3_column_value(table.read.handle(), i));
    if (rc != SQLITE_OK) throw live.error(rc);
  }
  write.run();
  table.read.reset();
}

}  // namespace

backup::Checkpoint apply_row_check_probe(const PlannedRestore& planned, backup::PhaseReporter& reporter,
                                         const backup::BackupTaskGuard& checkout) {
  return [&planned, &reporter, &checkout] {
    if (cancel_raised(planned)) throw row_check_cancelled_error();
    backup::restore_progress_checkpoint(reporter, checkout);
  };
}

void upsert_restore_rows(PlannedRestore& planned, sql::Connection& live, RowCandidate& candidate,
                         const backup::Checkpoint& checkpoint) {
  sql::Statement chosen = db::prepare_statement(
      planned.plan, "SELECT table_name,row_key,policy FROM row_matches WHERE choice='source' ORDER BY entry_id");
  std::unordered_map<std::string, UpsertTable> tables;
  while (chosen.step()) {
    backup::pass_checkpoint(checkpoint);
    const std::string_view policy = chosen.column_type(2) == SQLITE_TEXT ? chosen.column_text(2) : std::string_view();
    if (!is_upserted_row_policy(parse_row_policy(policy))) continue;
    std::string table(chosen.column_text(0));
    auto prepared = tables.find(table);
    if (prepared == tables.end()) {
      UpsertTable upsert = prepare_upsert_table(candidate.connection, table);
      prepared = tables.emplace(std::move(table), std::move(upsert)).first;
    }
    upsert_restore_row(live, prepared->second, chosen.column_blob(1));
  }
}

RestoreFactsResult apply_restore_rows(PlannedRestore& planned, sql::Connection& live, std::string_view expected_revision,
                                      backup::PhaseReporter& reporter, const backup::BackupTaskGuard& checkout) {
  const backup::Checkpoint checkpoint = [&reporter, &checkout] { backup::restore_progress_checkpoint(reporter, checkout); };
  backup::CancelHandlerScope live_handler(live, planned.opened.cancel);
  try {
    check_restore_target_database_unchanged(planned, live, checkpoint);
    if (planned.conflicting_events != 0) {
      throw CommandError::backup_incomplete("Conflicting immutable event identities must be resolved before restore");
    }
    check_applied_choices(planned, expected_revision, apply_row_check_probe(planned, reporter, checkout));

    // Dropped on every way out: its connection closes, then its directory goes.
    RowCandidate candidate = rebuild_row_candidate(planned, checkpoint);
    merge_new_source_events(planned, live, checkpoint);
    // The replay and the restored rows pass through states a foreign key would refuse; COMMIT checks them.
    live.exec("PRAGMA defer_foreign_keys=ON;");
    // The replay and the facts each rewrite every projection row: the annotation index is filled once,
    // after both.
    db::DeferredAnnotationIndex index(live);
    checkpoint();
    events::replay_full_log(live);
    checkpoint();
    RestoreFactsResult facts = record_restore_facts(live, candidate.connection, checkpoint);
    upsert_restore_rows(planned, live, candidate, checkpoint);
    merge_restored_conversations(live, candidate.connection, checkpoint);
    index.finish();
    live.exec("DELETE FROM projection_checkpoints");
    checkpoint();
    return facts;
  } catch (const CommandError& e) {
    // A statement the handler interrupted fails with SQLite's interrupt error; it is the task's cancel.
    throw cancellation_of(checkout, e);
  }
}

}  // namespace qm::restore
