#include "restore/5_apply/credential_restore.h"

#include <openssl/crypto.h>

#include <span>
#include <utility>
#include <vector>

#include "core/command_error.h"
#include "db/query.h"
#include "restore/base/target_checks.h"
#include "restore/1_plan/credential_plan.h"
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
  throw unopenable_backup_credential_error();
}

// The local secrets of one side, read by one ascending scan of their keys rather than one lookup per
// name. The choices come in ascending byte order of name, which is the order of the keys (the prefix,
// then the name) under SQLite's binary collation, so the scan only moves forward; the range holds exactly
// the keys that begin with the prefix. Every value comes from the one read transaction the caller holds,
// as the lookups would.
class LocalSecretScan {
 public:
  explicit LocalSecretScan(sql::Connection& conn)
      : scan_(db::prepare_statement(conn, "SELECT key,value_json FROM app_kv WHERE key>=?1 AND key<?2 ORDER BY key")) {
    std::string past(secrets::kSecretKeyPrefix);
    ++past.back();
    scan_.bind(1, secrets::kSecretKeyPrefix).bind(2, past);
  }

  // The stored text of `name`, or nothing when it has no row.
  std::optional<std::string> find(const std::string& name) {
    std::string key(secrets::kSecretKeyPrefix);
    key += name;
    if (!last_.empty() && key <= last_) throw internal_error("local secrets asked for out of order");
    if (last_.empty()) more_ = scan_.step();
    last_ = key;
    while (more_ && scan_.column_text(0) < key) more_ = scan_.step();
    if (!more_ || scan_.column_text(0) != key) return std::nullopt;
    return db::Row(scan_).text(1);
  }

 private:
  sql::Statement scan_;
  bool more_ = false;
  std::string last_;
};

// One side's local secrets, opened with that side's key file read once for the whole restore rather than
// once per secret, through a cipher keyed once. Without a key file the secret store's own reader answers
// (nothing for a missing row, its refusal for a row it cannot open).
struct LocalSide {
  sql::Connection& conn;
  const std::filesystem::path& dir;
  std::optional<secrets::PreparedSecretCipher> cipher;
  std::optional<LocalSecretScan> scan;

  LocalSide(sql::Connection& c, const std::filesystem::path& d, const std::optional<secrets::SecretCipher>& key)
      : conn(c), dir(d) {
    if (key) cipher.emplace(*key);
  }

  std::optional<std::string> read(const std::string& name) {
    if (!cipher) return secrets::read_stored_secret(conn, dir, name);
    if (!scan) scan.emplace(conn);
    const std::optional<std::string> sealed = scan->find(name);
    if (!sealed) return std::nullopt;
    if (sealed->size() > kMaxStoredCredentialText)
      throw unopenable_backup_credential_error();
    return cipher->open(secrets::parse_sealed_secret(*sealed));
  }
};

}  // namespace

PreparedCredentialRestore restore_backup_credentials(PlannedRestore& planned, sql::Connection& target,
                                                     const std::filesystem::path& data_dir,
                                                     const CredentialChoices& choices,
                                                     const backup::Checkpoint& checkpoint) {
  sql::Connection& source = planned.opened.source;
  const std::filesystem::path& staged_dir = planned.opened.stage.directory();
  // Nothing here writes. Inside a read transaction the closing database check stands on the opening one
  // while the connection is still in that snapshot; inside the apply's write transaction both digest.
  const ReadTransactionChecks one_snapshot(planned);
  check_restore_target_unchanged(planned, target, data_dir, planned.shipped_programs, checkpoint);
  verify_staged_backup_members(planned, checkpoint);

  const std::vector<std::string> catalog = read_backup_credential_catalog(source, target, checkpoint);
  bool exact = catalog.size() == choices.size();
  for (auto it = catalog.begin(); exact && it != catalog.end(); ++it) exact = choices.contains(*it);
  if (!exact) throw CommandError::backup_incomplete("credential choices must cover the exact inspected catalog");

  const std::optional<secrets::SecretCipher> source_master = secrets::read_sync_master_key(source, staged_dir);
  const std::optional<secrets::SecretCipher> target_master = secrets::read_sync_master_key(target, data_dir);
  const std::optional<secrets::SecretCipher> target_key = secrets::read_secret_key_file(data_dir);
  const std::optional<secrets::SecretCipher> source_key = secrets::read_secret_key_file(staged_dir);
  LocalSide source_local(source, staged_dir, source_key), target_local(target, data_dir, target_key);
  std::optional<secrets::PreparedSecretCipher> generated_cipher;

  PreparedCredentialRestore prepared;
  for (const auto& [name, choice] : choices) {
    backup::pass_checkpoint(checkpoint);
    ChosenText chosen;
    switch (choice) {
      case CredentialChoice::source_local: chosen.text = source_local.read(name); break;
      case CredentialChoice::target_local: chosen.text = target_local.read(name); break;
      case CredentialChoice::source_roaming: chosen.text = read_roaming_choice(source, source_master, name); break;
      case CredentialChoice::target_roaming: chosen.text = read_roaming_choice(target, target_master, name); break;
    }
    PreparedCredential entry;
    if (chosen.text) {
      if (!target_key && !prepared.generated_key) {
        prepared.generated_key.emplace(secrets::generate_random_key());
        generated_cipher.emplace(*prepared.generated_key);
      }
      // Sealed under the live key file when there is one, through the cipher that opens the live side.
      entry.sealed = (target_local.cipher ? *target_local.cipher : *generated_cipher).seal(*chosen.text);
    }
    if (secrets::is_ai_api_key_name(name))
      entry.publication = target_master ? CredentialPublicationFlag::queued_connected
                                        : CredentialPublicationFlag::queued_awaiting_connection;
    prepared.credentials.emplace(name, std::move(entry));
  }

  backup::pass_checkpoint(checkpoint);
  check_restore_target_unchanged(planned, target, data_dir, planned.shipped_programs, checkpoint);
  verify_staged_backup_members(planned, checkpoint);
  return prepared;
}

void queue_prepared_credential_publications(sql::Connection& conn, const PreparedCredentialRestore& prepared) {
  for (const auto& [name, entry] : prepared.credentials)
    if (entry.publication != CredentialPublicationFlag::not_queued)
      secrets::record_restored_credential_publication(conn, name, std::nullopt);
}

}  // namespace qm::restore
