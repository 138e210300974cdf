/*
 * Keeps sync settings and bookkeeping in the one row with id 1 of `sync_profile`. A read turns a
 * missing row into defaults, the two upserts create it, and the time stamps change it only if it
 * exists. Adopting an account compares it with the recorded one and, if they differ, resets the
 * push states and cursors and records the new account in one transaction.
 */
#include "sync/sync_profile.h"

#include <fmt/format.h>

#include "core/command_error.h"
#include "core/transaction.h"
#include "db/query.h"

namespace qm::sync {

namespace {

// The reader in get_sync_profile takes these columns by position, 0 to 4, so a change of order
// here must be made there too.
constexpr std::string_view kProfileSql =
    "SELECT sync_enabled, remote_account_id, encryption_key_ref, last_push_at, last_pull_at FROM sync_profile "
    "WHERE id = 1";

// The parameters ?1 to ?5 follow the order of the list bound in set_sync_profile. A column not
// named here, such as bookkeeping_account_id, survives the conflict branch untouched.
constexpr std::string_view kSetProfileSql =
    "INSERT INTO sync_profile (id, sync_enabled, remote_account_id, encryption_key_ref, last_push_at, last_pull_at, "
    "updated_at) VALUES (1, ?1, ?2, ?3, ?4, ?5, strftime('%Y-%m-%dT%H:%M:%fZ','now')) "
    "ON CONFLICT(id) DO UPDATE SET sync_enabled = excluded.sync_enabled, "
    "remote_account_id = excluded.remote_account_id, encryption_key_ref = excluded.encryption_key_ref, "
    "last_push_at = excluded.last_push_at, last_pull_at = excluded.last_pull_at, updated_at = excluded.updated_at";

// The statement texts are fixed per field: the caller's text never reaches the SQL.
constexpr std::string_view kTouchPushSql =
    "UPDATE sync_profile SET last_push_at = strftime('%Y-%m-%dT%H:%M:%fZ','now'), "
    "updated_at = strftime('%Y-%m-%dT%H:%M:%fZ','now') WHERE id = 1";
constexpr std::string_view kTouchPullSql =
    "UPDATE sync_profile SET last_pull_at = strftime('%Y-%m-%dT%H:%M:%fZ','now'), "
    "updated_at = strftime('%Y-%m-%dT%H:%M:%fZ','now') WHERE id = 1";

// Read on its own because SyncProfile does not carry this column; it is separate from
// remote_account_id, which set_sync_profile may change without withdrawing any push state.
constexpr std::string_view kBookkeepingAccountSql = "SELECT bookkeeping_account_id FROM sync_profile WHERE id = 1";

// Every push state withdrawn and every cursor dropped, as one batch: rows first for the events and live
// blobs that have none, so that everything is verified against the new account.
constexpr std::string_view kWithdrawPushStatesSql = R"sql(
INSERT OR IGNORE INTO event_sync_state (event_id, updated_at)
  SELECT id, strftime('%Y-%m-%dT%H:%M:%fZ','now') FROM domain_events;
UPDATE event_sync_state SET push_state = 'unverified', remote_id = NULL, pushed_at = NULL, last_error = NULL,
  updated_at = strftime('%Y-%m-%dT%H:%M:%fZ','now');
INSERT OR IGNORE INTO blob_sync_state (blob_key, updated_at)
  SELECT key, strftime('%Y-%m-%dT%H:%M:%fZ','now') FROM blob_objects WHERE sync_required = 1 AND deleted_at IS NULL;
UPDATE blob_sync_state SET push_state = 'unverified', remote_uri = NULL, pushed_at = NULL, last_error = NULL,
  updated_at = strftime('%Y-%m-%dT%H:%M:%fZ','now');
DELETE FROM sync_cursors;
)sql";

// The conflict branch clears both times, since they tell of exchanges with the account recorded
// before.
constexpr std::string_view kRecordAccountSql =
    "INSERT INTO sync_profile (id, bookkeeping_account_id, updated_at) "
    "VALUES (1, ?1, strftime('%Y-%m-%dT%H:%M:%fZ','now')) "
    "ON CONFLICT(id) DO UPDATE SET bookkeeping_account_id = excluded.bookkeeping_account_id, last_push_at = NULL, "
    "last_pull_at = NULL, updated_at = excluded.updated_at";

}  // namespace

SyncProfile get_sync_profile(sql::Connection& conn) {
  auto st = db::prepare_statement(conn, kProfileSql);
  std::optional<SyncProfile> row = db::query_row_optional(st, {}, [](const db::Row& r) {
    return SyncProfile{r.boolean(0), r.optional_text(1), r.optional_text(2), r.optional_text(3), r.optional_text(4)};
  });
  return row ? std::move(*row) : SyncProfile{};
}

void set_sync_profile(sql::Connection& conn, const SyncProfile& profile) {
  auto st = db::prepare_statement(conn, kSetProfileSql);
  db::execute(st, {profile.sync_enabled, profile.remote_account_id, profile.encryption_key_ref,
                        profile.last_push_at, profile.last_pull_at});
}

SyncProfileField parse_sync_profile_field(std::string_view text) {
  if (text == "push") return SyncProfileField::push;
  if (text == "pull") return SyncProfileField::pull;
  throw internal_error(fmt::format("sync_profile_touch: unknown field `{}`", text));
}

void touch_sync_profile(sql::Connection& conn, SyncProfileField field) {
  auto st = db::prepare_statement(conn, field == SyncProfileField::push ? kTouchPushSql : kTouchPullSql);
  db::execute(st, {});
}

bool adopt_sync_account(sql::Connection& conn, std::string_view account_id) {
  auto read = db::prepare_statement(conn, kBookkeepingAccountSql);
  // Two levels of optional: the outer is empty without a row, the inner when the column is NULL.
  // Both count as a different account, so a first adoption also runs the whole reset.
  const std::optional<std::optional<std::string>> stored =
      db::query_row_optional(read, {}, [](const db::Row& r) { return r.optional_text(0); });
  if (stored && *stored && **stored == account_id) return false;
  sql::in_deferred_transaction(conn, [&] {
    // The inserts must precede the updates: a new row gets its "unverified" state from the update
    // that follows. A deleted blob gains no row, but one it already has is reset.
    conn.exec(kWithdrawPushStatesSql);
    // Recorded in the same transaction as the reset. Were the account stored alone, the next call
    // would find it equal, return false and leave the old push states standing.
    auto record = db::prepare_statement(conn, kRecordAccountSql);
    db::execute(record, {account_id});
  });
  return true;
}

}  // namespace qm::sync
