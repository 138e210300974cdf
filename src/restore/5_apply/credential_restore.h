// The credential half of a restore's apply: for every credential name of the catalog (read again now,
// from the staged backup database and the live one), the value the reader chose is read from its side,
// sealed for this library's secret store, and marked for publication when it is an AI API key. Nothing
// is written here: the apply stores or deletes each prepared value as the local secret, installs a key
// that had to be generated as the library's "secret.key" with its file restore, and queues the marked
// names (queue_prepared_credential_publications) inside its transaction.
//
// Runs on the blocking pool inside the apply's checked-out task, with the live connection the apply
// holds under `Db`. Decrypted texts are wiped once sealed; keys are wiped when their holders go.
#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>

#include "backup/capture_checkpoint.h"
#include "core/sqlite.h"
#include "restore/base/credential_choice.h"
#include "restore/base/planned_restore.h"
#include "secrets/secret_key_file.h"

namespace qm::restore {

using CredentialChoices = std::map<std::string, CredentialChoice>;

// Whether a restored credential is to be published to the reader's other devices, and whether this
// library held a sync master key when the restore was prepared.
enum class CredentialPublicationFlag : std::uint8_t { not_queued, queued_connected, queued_awaiting_connection };

struct PreparedCredential {
  std::optional<std::string> sealed;  // the local secret's stored text under the library's key; none: delete it
  CredentialPublicationFlag publication = CredentialPublicationFlag::not_queued;
};

struct PreparedCredentialRestore {
  std::map<std::string, PreparedCredential> credentials;  // by name, in byte order
  // The key every value above was sealed with when the library had no "secret.key"; the apply installs it.
  std::optional<secrets::SecretCipher> generated_key;
};

// Prepares the chosen credentials. Around the work: the target check and the staged member verification
// (before and after), the catalog read again; the checkpoint (the apply's restore progress) runs per
// catalog row, per choice and once at the end. Refusals: "backup/incomplete" "credential choices must
// cover the exact inspected catalog" (the chosen names are not exactly the catalog: an empty map for an
// empty catalog passes), "backup/incomplete" "selected roaming credential is absent", "secrets/unavailable"
// "backup credential cannot be opened with its owning key" (a locked roaming value, a key file that is not
// a plain 32-byte file); the catalog's, the checks', the secret store's and database errors unchanged.
PreparedCredentialRestore restore_backup_credentials(PlannedRestore& planned, sql::Connection& target,
                                                     const std::filesystem::path& data_dir,
                                                     const CredentialChoices& choices,
                                                     const backup::Checkpoint& checkpoint);

// Records, inside the caller's transaction, one pending publication (without a source) for every
// prepared credential marked queued.
void queue_prepared_credential_publications(sql::Connection& conn, const PreparedCredentialRestore& prepared);

}  // namespace qm::restore
