#include "restore/credential_restore.h"

#include <openssl/crypto.h>

#include <span>
#include <utility>
#include <vector>

#include "core/command_error.h"
#include "restore/credential_plan.h"
#include "restore/restore_target_checks.h"
#include "secrets/credential_publications.h"
#include "secrets/prepared_keys.h"
#include "secrets/sealed_secret.h"
#include "secrets/secret_keys.h"
#include "secrets/secret_queries.h"

namespace qm::restore {

namespace {

constexpr std::size_t kMaxStoredCredentialText = 64 * 1024 * 1024;

// A decrypted credential text, wiped when it goes.
struct ChosenText {
  std::optional<std::string> text;
  ~ChosenText() {
    if (text) OPENSSL_cleanse(text->data(), text->size());
  }
};

std::optional<std::string> read_roaming_choice(sql::Connection& conn, const std::optional<secrets::SecretCipher>& key,
                                               const std::string& name) {
  std::optional<std::span<const std::uint8_t>> key_bytes;
  if (key) key_bytes = std::span<const std::uint8_t>(key->key());
  RoamingCredential roaming = read_roaming_credential(conn, key_bytes, name);
  switch (roaming.state) {
    case RoamingValueState::value: return std::move(roaming.plaintext->text);
    case RoamingValueState::deleted: return std::nullopt;
    case RoamingValueState::absent:
      throw CommandError::backup_incomplete("selected roaming credential is absent");
    case RoamingValueState::locked: break;
  }
  throw CommandError::secrets_unavailable("backup credential cannot be opened with its owning key");
}

// The local secret `name` of one side, opened with that side's key file read once for the whole restore
// rather than once per secret. Without a key file the secret store's own reader answers (nothing for a
// missing row, its refusal for a row it cannot open).
std::optional<std::string> read_local_choice(sql::Connection& conn, const std::filesystem::path& dir,
                                             const std::optional<secrets::SecretCipher>& key, const std::string& name) {
  if (!key) return secrets::read_stored_secret(conn, dir, name);
  const auto sealed = secrets::query_synced_preference_json(conn, "app_kv", std::string(secrets::kSecretKeyPrefix) + name);
  if (!sealed) return std::nullopt;
  if (sealed->size() > kMaxStoredCredentialText)
    throw CommandError::secrets_unavailable("backup credential cannot be opened with its owning key");
  return secrets::open_sealed_secret(*key, secrets::parse_sealed_secret(*sealed));
}

}  // namespace

PreparedCredentialRestore restore_backup_credentials(PlannedRestore& planned, sql::Connection& target,
                                                     const std::filesystem::path& data_dir,
                                                     const CredentialChoices& choices,
                                                     const backup::Checkpoint& checkpoint) {
  sql::Connection& source = planned.opened.source;
  const std::filesystem::path& staged_dir = planned.opened.stage.directory();
  check_restore_target_unchanged(planned, target, data_dir, planned.shipped_programs, checkpoint);
  verify_staged_backup_members(planned.opened, checkpoint);

  const std::vector<std::string> catalog = read_backup_credential_catalog(source, target, checkpoint);
  bool exact = catalog.size() == choices.size();
  for (auto it = catalog.begin(); exact && it != catalog.end(); ++it) exact = choices.contains(*it);
  if (!exact) throw CommandError::backup_incomplete("credential choices must cover the exact inspected catalog");

  const std::optional<secrets::SecretCipher> source_master = secrets::read_sync_master_key(source, staged_dir);
  const std::optional<secrets::SecretCipher> target_master = secrets::read_sync_master_key(target, data_dir);
  const std::optional<secrets::SecretCipher> target_key = secrets::read_secret_key_file(data_dir);
  const std::optional<secrets::SecretCipher> source_key = secrets::read_secret_key_file(staged_dir);

  PreparedCredentialRestore prepared;
  for (const auto& [name, choice] : choices) {
    backup::pass_checkpoint(checkpoint);
    ChosenText chosen;
    switch (choice) {
      case CredentialChoice::source_local: chosen.text = read_local_choice(source, staged_dir, source_key, name); break;
      case CredentialChoice::target_local: chosen.text = read_local_choice(target, data_dir, target_key, name); break;
      case CredentialChoice::source_roaming: chosen.text = read_roaming_choice(source, source_master, name); break;
      case CredentialChoice::target_roaming: chosen.text = read_roaming_choice(target, target_master, name); break;
    }
    PreparedCredential entry;
    if (chosen.text) {
      if (!target_key && !prepared.generated_key) prepared.generated_key.emplace(secrets::generate_random_key());
      const secrets::SecretCipher& key = target_key ? *target_key : *prepared.generated_key;
      entry.sealed = secrets::encrypt_with_prepared_key(key.key(), *chosen.text);
    }
    if (secrets::is_ai_api_key_name(name))
      entry.publication = target_master ? CredentialPublicationFlag::queued_connected
                                        : CredentialPublicationFlag::queued_awaiting_connection;
    prepared.credentials.emplace(name, std::move(entry));
  }

  backup::pass_checkpoint(checkpoint);
  check_restore_target_unchanged(planned, target, data_dir, planned.shipped_programs, checkpoint);
  verify_staged_backup_members(planned.opened, checkpoint);
  return prepared;
}

void queue_prepared_credential_publications(sql::Connection& conn, const PreparedCredentialRestore& prepared) {
  for (const auto& [name, entry] : prepared.credentials)
    if (entry.publication != CredentialPublicationFlag::not_queued)
      secrets::record_restored_credential_publication(conn, name, std::nullopt);
}

}  // namespace qm::restore
