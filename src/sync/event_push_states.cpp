/*
 * Moves events between push states with fixed SQL statements, each keyed by event id, by state or
 * by both. Events leave the outbox page through the marking functions, and those marked failed
 * come back on a later page. Unverified events stay outside that page until they are resolved one
 * by one or all returned to pending. Functions that take a list prepare a statement once and run
 * it per id inside one transaction, so a failure midway undoes the whole list.
 */
#include "sync/event_push_states.h"

#include "core/transaction.h"
#include "db/query.h"
#include "events/event_queries.h"

namespace qm::sync {

namespace {

// The pending-and-failed filter is the partial index's own, so the page reads only the outbox.
constexpr std::string_view kOutboxEventsSql =
    "SELECT e.* FROM event_sync_state s JOIN domain_events e ON e.id = s.event_id "
    "WHERE s.push_state IN ('pending','failed') "
    "ORDER BY e.hlc_wall_ms, e.hlc_counter, e.hlc_device LIMIT ?1";

// Matches by id alone, whatever state the row is in, and clears the error of an earlier failed
// attempt.
constexpr std::string_view kMarkPushedSql =
    "UPDATE event_sync_state SET push_state = 'synced', remote_id = ?2, last_error = NULL, "
    "pushed_at = strftime('%Y-%m-%dT%H:%M:%fZ','now'), updated_at = strftime('%Y-%m-%dT%H:%M:%fZ','now') "
    "WHERE event_id = ?1";

constexpr std::string_view kMarkFailedSql =
    "UPDATE event_sync_state SET push_state = 'failed', last_error = ?2, "
    "updated_at = strftime('%Y-%m-%dT%H:%M:%fZ','now') WHERE event_id = ?1";

// The oldest update comes first, so rows that have waited longest are not starved by a small
// limit.
constexpr std::string_view kUnverifiedEventsSql =
    "SELECT event_id FROM event_sync_state WHERE push_state = 'unverified' ORDER BY updated_at LIMIT ?1";

// COALESCE keeps a push time that is already recorded and fills in the current time only where
// there is none. The state test makes this a one-time step: once a row is synced, a second run for
// its id changes nothing.
constexpr std::string_view kResolveKnownSql =
    "UPDATE event_sync_state SET push_state = 'synced', remote_id = ?2, last_error = NULL, "
    "pushed_at = COALESCE(pushed_at, strftime('%Y-%m-%dT%H:%M:%fZ','now')), "
    "updated_at = strftime('%Y-%m-%dT%H:%M:%fZ','now') WHERE event_id = ?1 AND push_state = 'unverified'";

// Clears the number, push time and error along with the state, so the row looks as if it had never
// been pushed.
constexpr std::string_view kResolveMissingSql =
    "UPDATE event_sync_state SET push_state = 'pending', remote_id = NULL, pushed_at = NULL, last_error = NULL, "
    "updated_at = strftime('%Y-%m-%dT%H:%M:%fZ','now') WHERE event_id = ?1 AND push_state = 'unverified'";

// Changes only the state and the update time; a remote id, push time or error already on the row
// stays, unlike in the per-id statement above.
constexpr std::string_view kAssumeEventsMissingSql =
    "UPDATE event_sync_state SET push_state = 'pending', updated_at = strftime('%Y-%m-%dT%H:%M:%fZ','now') "
    "WHERE push_state = 'unverified'";

// The participation rule of blob_push_states.h, for the two blob counts.
constexpr std::string_view kCountSqls[] = {
    "SELECT COUNT(*) FROM event_sync_state WHERE push_state IN ('pending','failed')",
    "SELECT COUNT(*) FROM event_sync_state WHERE push_state = 'unverified'",
    "SELECT COUNT(*) FROM blob_sync_state bs JOIN blob_objects bo ON bo.key = bs.blob_key "
    "WHERE bs.push_state IN ('pending','failed') AND bo.sync_required = 1 AND bo.deleted_at IS NULL "
    "AND bo.storage_uri IS NOT NULL",
    "SELECT COUNT(*) FROM blob_sync_state bs JOIN blob_objects bo ON bo.key = bs.blob_key "
    "WHERE bs.push_state = 'unverified' AND bo.sync_required = 1 AND bo.deleted_at IS NULL "
    "AND bo.storage_uri IS NOT NULL",
};

// COUNT(*) without grouping yields exactly one row even on empty tables, so the plain single-row
// query is enough and an empty outbox reads as 0.
std::int64_t count(sql::Connection& conn, std::string_view sql) {
  auto st = db::prepare_statement(conn, sql);
  return db::query_row(st, {}, [](const db::Row& r) { return r.integer(0); });
}

}  // namespace

std::vector<events::EventRow> list_outbox_events(sql::Connection& conn, std::int64_t limit) {
  auto st = db::prepare_statement(conn, kOutboxEventsSql);
  // The row mapper takes a domain event row, which is why the query selects e.* and no columns of
  // the sync state.
  return db::query_rows(st, {limit}, events::domain_event_from_row);
}

void mark_events_pushed(sql::Connection& conn, std::span<const EventSeqPair> assigned) {
  sql::in_deferred_transaction(conn, [&] {
    auto st = db::prepare_statement(conn, kMarkPushedSql);
    for (const auto& [id, seq] : assigned) db::execute(st, {id, std::to_string(seq)});
  });
}

void mark_events_push_failed(sql::Connection& conn, std::span<const std::string> event_ids, std::string_view error) {
  sql::in_deferred_transaction(conn, [&] {
    auto st = db::prepare_statement(conn, kMarkFailedSql);
    for (const std::string& id : event_ids) db::execute(st, {id, error});
  });
}

std::vector<std::string> list_unverified_events(sql::Connection& conn, std::int64_t limit) {
  auto st = db::prepare_statement(conn, kUnverifiedEventsSql);
  return db::query_rows(st, {limit}, [](const db::Row& r) { return r.text(0); });
}

void resolve_event_push_states(sql::Connection& conn, std::span<const EventSeqPair> known,
                               std::span<const std::string> missing) {
  sql::in_deferred_transaction(conn, [&] {
    auto synced = db::prepare_statement(conn, kResolveKnownSql);
    // The first pair for an id wins here, because it takes the row out of the unverified state:
    // (a, 7) then (a, 9) leaves 7, where mark_events_pushed would leave 9.
    for (const auto& [id, seq] : known) db::execute(synced, {id, std::to_string(seq)});
    auto pending = db::prepare_statement(conn, kResolveMissingSql);
    // Runs after the known ids, so an id named in both lists is already synced, no longer matches
    // and stays synced.
    for (const std::string& id : missing) db::execute(pending, {id});
  });
}

std::int64_t assume_events_missing(sql::Connection& conn) {
  auto st = db::prepare_statement(conn, kAssumeEventsMissingSql);
  return db::execute(st, {});
}

OutboxCounts count_sync_outbox(sql::Connection& conn) {
  OutboxCounts counts;
  // The indexes follow the order of kCountSqls, which differs from the field order of
  // OutboxCounts; reordering the array means changing these lines too.
  counts.events = count(conn, kCountSqls[0]);
  counts.unverified_events = count(conn, kCountSqls[1]);
  counts.blobs = count(conn, kCountSqls[2]);
  counts.unverified_blobs = count(conn, kCountSqls[3]);
  return counts;
}

}  // namespace qm::sync
