// The sync profile: the single row of `sync_profile` that holds this device's sync settings (whether sync
// is on, the relay account, the key reference, the last push and pull times) and the account the push
// states and pull cursors belong to. Account adoption withdraws every pushed state when the web
// application reports another account, so that events and blobs are verified anew against it.
//
// Store functions on the connection the caller holds (the `Db` lock); database errors are thrown through
// map_db_error. A missing row reads as the column defaults; only the upserts create it.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "core/sqlite.h"
#include "json/record.h"

namespace qm::sync {

// The five user-facing columns of row 1. The texts are stored and returned unchanged.
struct SyncProfile {
  bool sync_enabled = false;
  std::optional<std::string> remote_account_id;
  std::optional<std::string> encryption_key_ref;
  std::optional<std::string> last_push_at;
  std::optional<std::string> last_pull_at;
  friend bool operator==(const SyncProfile&, const SyncProfile&) = default;
};

constexpr auto describe_record(json::RecordTag<SyncProfile>) {
  using namespace qm::json;
  return record<SyncProfile>("SyncProfile", Unknown::ignore,
                             member("syncEnabled", &SyncProfile::sync_enabled),
                             member("remoteAccountId", &SyncProfile::remote_account_id),
                             member("encryptionKeyRef", &SyncProfile::encryption_key_ref),
                             member("lastPushAt", &SyncProfile::last_push_at),
                             member("lastPullAt", &SyncProfile::last_pull_at));
}

// `get_sync_profile`: row 1, or the defaults (sync off, four nones) when there is none.
SyncProfile get_sync_profile(sql::Connection& conn);

// `set_sync_profile`: upserts row 1 with all five values (a none writes NULL); the bookkeeping account
// and the three flags keep their values, or take their defaults on the first insert.
void set_sync_profile(sql::Connection& conn, const SyncProfile& profile);

// Which time `touch_sync_profile` stamps.
enum class SyncProfileField { push, pull };

// The field named exactly "push" or "pull"; any other text is refused ("internal", "sync_profile_touch:
// unknown field `<text>`"). Checked before the lock is taken.
SyncProfileField parse_sync_profile_field(std::string_view text);

// Stamps last_push_at or last_pull_at (and updated_at) of row 1 with the current time. An update, not an
// upsert: without a row nothing is written and the call still succeeds.
void touch_sync_profile(sql::Connection& conn, SyncProfileField field);

// `adopt_sync_account`: false, writing nothing, when `account_id` is byte for byte the stored bookkeeping
// account. Otherwise, in one transaction, every event and every live blob that must travel gets a push
// row, every push row of both tables becomes "unverified" with its remote id, push time and error
// cleared, every pull cursor is deleted, the push and pull times are cleared and the account is recorded;
// true. A failure changes nothing.
bool adopt_sync_account(sql::Connection& conn, std::string_view account_id);

}  // namespace qm::sync
