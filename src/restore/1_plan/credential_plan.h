// The credentials of a restore plan: the catalog of credential names that the staged backup or the
// live library knows (local secrets in app_kv, roaming credentials in synced_preferences, pending
// publications), and per name the comparison of both sides' local secret and roaming credential that
// the review shows and the restore's credential choices answer. Also the reader of one roaming
// credential, opened with its side's sync master key.
//
// Read-only; runs on the planning task's thread with the task checked out and the `Db` lock held, on
// the source connection of the plan and the live connection inside the caller's read transaction.
// Decrypted texts and master keys are wiped before they are released and never logged.
#pragma once

#include <nlohmann/json_fwd.hpp>

#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "backup/bundled_programs.h"
#include "backup/capture_checkpoint.h"
#include "core/sqlite.h"
#include "restore/base/planned_restore.h"

namespace qm::restore {

// A text holding a decrypted secret: overwritten with zeros when it goes.
// Moving one wipes what the move leaves behind (a short text is copied, not handed over).
struct WipedSecret {
  std::string text;
  WipedSecret() = default;
  explicit WipedSecret(std::string&& t);
  WipedSecret(WipedSecret&& other) noexcept;
  WipedSecret& operator=(WipedSecret&&) = delete;
  WipedSecret(const WipedSecret&) = delete;
  WipedSecret& operator=(const WipedSecret&) = delete;
  ~WipedSecret();
};

// How a side's roaming credential of one name stands.
enum class RoamingValueState : std::uint8_t { absent, value, deleted, locked };
std::string_view roaming_value_state_name(RoamingValueState state);

struct RoamingCredential {
  RoamingValueState state = RoamingValueState::absent;
  std::optional<WipedSecret> plaintext;  // with state value only
};

// The synced_preferences row "secret:" + name: absent without a row; deleted for JSON null; locked
// without a key or when the key does not open it (the opening error is dropped); value with the
// plaintext. Throws "secrets/unavailable" "backup credential cannot be opened with its owning key" for a
// stored text over 64 MiB, "backup/incomplete" "invalid roaming credential JSON" and "invalid roaming
// credential envelope" (neither null nor an object with a string "sealed").
RoamingCredential read_roaming_credential(sql::Connection& conn, std::optional<std::span<const std::uint8_t>> key,
                                          std::string_view name);

// "secrets/unavailable" "backup credential cannot be opened with its owning key": a stored credential
// that its owning key does not open, or a text too large to be one.
CommandError unopenable_backup_credential_error();

// The catalog bounds.
inline constexpr std::size_t kMaxCredentialCatalogNames = 100'000;
inline constexpr std::size_t kMaxCredentialCatalogBytes = 16 * 1024 * 1024;

// The names of the source's and then the target's local secrets, roaming credentials and pending
// publications, in byte order, without the "sync." identities of app_kv. The checkpoint runs per row.
// Throws "backup/incomplete" "invalid credential prefix", "sync identities cannot be roaming
// credentials", "invalid credential slot", "unsupported roaming credential contract" and "credential
// catalog exceeds limit".
std::vector<std::string> read_backup_credential_catalog(sql::Connection& source, sql::Connection& target,
                                                        const backup::Checkpoint& checkpoint);

struct CredentialSlotComparison {
  std::string slot;
  bool source_local = false;
  bool target_local = false;
  bool source_pending_publication = false;
  bool target_pending_publication = false;
  std::optional<bool> local_equal;
  RoamingValueState source_roaming = RoamingValueState::absent;
  RoamingValueState target_roaming = RoamingValueState::absent;
  std::optional<bool> source_local_matches_roaming;
  std::optional<bool> target_local_matches_roaming;
  friend bool operator==(const CredentialSlotComparison&, const CredentialSlotComparison&) = default;
};

// The review entry's JSON value (keys in byte order).
nlohmann::json credential_slot_comparison_json(const CredentialSlotComparison& comparison);

// The comparison of every catalogued name, in name order, bracketed by the plan's target and member
// checks. The source's secrets open with the staged "secret.key", the target's with the data
// directory's; the roaming ones with each side's sync master key.
std::vector<CredentialSlotComparison> plan_backup_credentials(PlannedRestore& planned, sql::Connection& live,
                                                              const std::filesystem::path& data_dir,
                                                              const backup::BundledProgramSource& shipped,
                                                              const backup::Checkpoint& checkpoint);

}  // namespace qm::restore
