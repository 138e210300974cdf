// What every review-phase step of a restore re-establishes before and after it works on the planned
// restore: that the live library is still the one planning saw (its database digest and its managed
// files), that every staged member of the backup is still the file that was verified, and the credential
// catalog and roaming credentials read again from both databases. These are the checks planning makes
// too; the steps after planning repeat them with their own checkpoint, so a library that changed after
// the review fails the step instead of being restored from stale choices.
//
// Only reads. Runs on the blocking pool inside a checked-out backup task; the caller holds the live
// connection (under `Db` where that is the live database) for the whole call.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <set>
#include <string>
#include <string_view>

#include "backup/capture_checkpoint.h"
#include "core/sqlite.h"
#include "restore/planned_restore.h"
#include "secrets/secret_key_file.h"

namespace qm::restore {

// "backup/changed" "target database changed after event merge planning" when the live database's digest
// is not the plan revision; "backup/changed" "target managed files changed after restore planning" when
// the live managed files (shipped trees from the plan's shipped program root) are not the planned
// inventory. The digest's, the walk's and the checkpoint's errors unchanged.
void check_restore_target_unchanged(const PlannedRestore& planned, sql::Connection& live,
                                    const std::filesystem::path& data_dir, const backup::Checkpoint& checkpoint);

// Every staged member but "database.sqlite", in member order, against its recorded size and digest
// (backup::verify_backup_member); the first failure unchanged.
void verify_staged_backup_members(const PlannedRestore& planned, const backup::Checkpoint& checkpoint);

// The sorted credential names of the backup database and then the target database: local secrets
// (`app_kv` "quire-mark-secret:" + name, "sync." names left out), roaming credentials
// (`synced_preferences` "secret:" + name) and pending publications. All refusals "backup/incomplete":
// "invalid credential prefix", "sync identities cannot be roaming credentials", "invalid credential
// slot", "unsupported roaming credential contract", "credential catalog exceeds limit" (more than
// 100,000 names or 16 MiB of names). The checkpoint runs once per row.
std::set<std::string> read_backup_credential_catalog(sql::Connection& source, sql::Connection& target,
                                                     const backup::Checkpoint& checkpoint);

enum class RoamingCredentialState : std::uint8_t { absent, value, deleted, locked };

struct RoamingCredential {
  RoamingCredentialState state = RoamingCredentialState::absent;
  std::optional<std::string> value;  // the opened text, for the state value only
};

// The roaming credential `name` of `conn` (`synced_preferences` "secret:" + name), opened with the side's
// sync master key: no row is absent, a JSON null deleted, an envelope that does not open (or no key)
// locked. "backup/incomplete" "invalid roaming credential JSON" and "invalid roaming credential
// envelope" for a value that is no JSON or no object with a text "sealed".
RoamingCredential read_roaming_credential(sql::Connection& conn, const std::optional<secrets::SecretCipher>& key,
                                          std::string_view name);

}  // namespace qm::restore
