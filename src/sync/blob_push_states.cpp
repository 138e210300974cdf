#include "sync/blob_push_states.h"

#include "core/transaction.h"
#include "db/query.h"

namespace qm::sync {

namespace {

// ?4 is the change time when the caller fixed one, NULL for the current time.
constexpr std::string_view kSetStateSql =
    "INSERT INTO blob_sync_state (blob_key, push_state, last_error, pushed_at, updated_at) "
    "VALUES (?1, ?2, ?3, CASE WHEN ?2 = 'synced' THEN strftime('%Y-%m-%dT%H:%M:%fZ','now') END, "
    "COALESCE(?4, strftime('%Y-%m-%dT%H:%M:%fZ','now'))) "
    "ON CONFLICT(blob_key) DO UPDATE SET push_state = excluded.push_state, last_error = excluded.last_error, "
    "pushed_at = CASE WHEN excluded.push_state = 'synced' THEN excluded.pushed_at ELSE blob_sync_state.pushed_at END, "
    "updated_at = excluded.updated_at";

// A failed blob must move behind every other outbox entry even when the wall clock was set back after
// they were stamped: the later of now and one millisecond after the newest outbox stamp. A stamp that is
// not a time text gives NULL here and counts as none ('' sorts before every time text).
constexpr std::string_view kFailedStampSql =
    "SELECT MAX(strftime('%Y-%m-%dT%H:%M:%fZ','now'), "
    "COALESCE(strftime('%Y-%m-%dT%H:%M:%fZ', MAX(updated_at), '+0.001 seconds'), '')) "
    "FROM blob_sync_state WHERE push_state IN ('pending','failed')";

// The three lists share their columns and the participation rule: the blob must travel, be live and have
// its bytes here.
// Covers travel first: a book's picture matters before its (large) file.
constexpr std::string_view kOutboxBlobsSql =
    "SELECT bo.key, bo.byte_size, bo.mime_type FROM blob_sync_state bs "
    "JOIN blob_objects bo ON bo.key = bs.blob_key "
    "WHERE bs.push_state IN ('pending','failed') "
    "AND bo.sync_required = 1 AND bo.deleted_at IS NULL AND bo.storage_uri IS NOT NULL "
    "ORDER BY CASE WHEN bo.kind = 'cover_image' THEN 0 ELSE 1 END, bs.updated_at LIMIT ?1";

constexpr std::string_view kQuotaRejectedSql =
    "SELECT bo.key, bo.byte_size, bo.mime_type FROM blob_sync_state bs "
    "JOIN blob_objects bo ON bo.key = bs.blob_key "
    "WHERE bs.push_state = 'rejected' AND bs.last_error = ?1 "
    "AND bo.sync_required = 1 AND bo.deleted_at IS NULL AND bo.storage_uri IS NOT NULL "
    "ORDER BY CASE WHEN bo.kind = 'cover_image' THEN 0 ELSE 1 END, bs.updated_at";

constexpr std::string_view kUnverifiedBlobsSql =
    "SELECT bo.key, bo.byte_size, bo.mime_type FROM blob_sync_state bs "
    "JOIN blob_objects bo ON bo.key = bs.blob_key "
    "WHERE bs.push_state = 'unverified' "
    "AND bo.sync_required = 1 AND bo.deleted_at IS NULL AND bo.storage_uri IS NOT NULL "
    "ORDER BY bs.updated_at LIMIT ?1";

constexpr std::string_view kResolvePresentSql =
    "UPDATE blob_sync_state SET push_state = 'synced', last_error = NULL, "
    "pushed_at = COALESCE(pushed_at, strftime('%Y-%m-%dT%H:%M:%fZ','now')), "
    "updated_at = strftime('%Y-%m-%dT%H:%M:%fZ','now') WHERE blob_key = ?1 AND push_state = 'unverified'";

constexpr std::string_view kResolveAbsentSql =
    "UPDATE blob_sync_state SET push_state = 'pending', pushed_at = NULL, last_error = NULL, "
    "updated_at = strftime('%Y-%m-%dT%H:%M:%fZ','now') WHERE blob_key = ?1 AND push_state = 'unverified'";

constexpr std::string_view kAssumeBlobsMissingSql =
    "UPDATE blob_sync_state SET push_state = 'pending', updated_at = strftime('%Y-%m-%dT%H:%M:%fZ','now') "
    "WHERE push_state = 'unverified'";

// The inner join with books leaves out book files whose book is gone: residue, not a book anyone sees.
constexpr std::string_view kBookBacklogSql =
    "SELECT substr(bo.key, length('bookfile:') + 1), b.title, bo.byte_size, bs.push_state, bs.last_error, "
    "bo.storage_uri IS NOT NULL FROM blob_objects bo "
    "JOIN blob_sync_state bs ON bs.blob_key = bo.key "
    "JOIN books b ON b.id = substr(bo.key, length('bookfile:') + 1) "
    "WHERE bo.key LIKE 'bookfile:%' AND bo.deleted_at IS NULL "
    "AND bs.push_state IN ('pending', 'failed', 'rejected', 'unverified') "
    "ORDER BY CASE bs.push_state WHEN 'rejected' THEN 0 WHEN 'failed' THEN 1 ELSE 2 END, bo.byte_size DESC";

OutboxBlob outbox_blob_from_row(const db::Row& r) {
  return {r.text(0), r.optional_integer(1), r.optional_text(2)};
}

}  // namespace

void set_blob_push_states(sql::Connection& conn, std::span<const std::string> keys, std::string_view state,
                          std::optional<std::string_view> error) {
  sql::in_deferred_transaction(conn, [&] {
    // Every key of one failed call gets the same stamp, taken before any of them is written.
    std::optional<std::string> stamp;
    if (state == kBlobFailed) {
      auto at = db::prepare_statement(conn, kFailedStampSql);
      stamp = db::query_row(at, {}, [](const db::Row& r) { return r.text(0); });
    }
    auto st = db::prepare_statement(conn, kSetStateSql);
    for (const std::string& key : keys) db::execute(st, {key, state, error, stamp});
  });
}

std::vector<OutboxBlob> list_outbox_blobs(sql::Connection& conn, std::int64_t limit) {
  auto st = db::prepare_statement(conn, kOutboxBlobsSql);
  return db::query_rows(st, {limit}, outbox_blob_from_row);
}

std::vector<OutboxBlob> list_quota_rejected_blobs(sql::Connection& conn) {
  auto st = db::prepare_statement(conn, kQuotaRejectedSql);
  return db::query_rows(st, {kQuotaRejection}, outbox_blob_from_row);
}

std::vector<OutboxBlob> list_unverified_blobs(sql::Connection& conn, std::int64_t limit) {
  auto st = db::prepare_statement(conn, kUnverifiedBlobsSql);
  return db::query_rows(st, {limit}, outbox_blob_from_row);
}

void resolve_blob_push_states(sql::Connection& conn, std::span<const std::string> present,
                              std::span<const std::string> absent) {
  sql::in_deferred_transaction(conn, [&] {
    auto synced = db::prepare_statement(conn, kResolvePresentSql);
    for (const std::string& key : present) db::execute(synced, {key});
    auto pending = db::prepare_statement(conn, kResolveAbsentSql);
    for (const std::string& key : absent) db::execute(pending, {key});
  });
}

std::int64_t assume_blobs_missing(sql::Connection& conn) {
  auto st = db::prepare_statement(conn, kAssumeBlobsMissingSql);
  return db::execute(st, {});
}

std::vector<BookSyncBacklogRow> list_book_sync_backlog(sql::Connection& conn) {
  auto st = db::prepare_statement(conn, kBookBacklogSql);
  return db::query_rows(st, {}, [](const db::Row& r) {
    return BookSyncBacklogRow{r.text(0), r.text(1), r.optional_integer(2), r.text(3), r.optional_text(4), r.boolean(5)};
  });
}

}  // namespace qm::sync
