// The device-local queue of AI API key names waiting to be published to the reader's other devices
// (table `restored_credential_publications`), and the publication itself: one "preference.changed"
// event per queued name, its value sealed under the sync master key with XChaCha20-Poly1305, appended
// to the log and applied to `synced_preferences`. Names enter the queue from a restore, from a secret
// write or delete with roam, and from enqueue_current_credentials; the queue holds names only, so a
// publication seals whatever the store holds for the name at that moment.
//
// Every function runs on the connection it is given, with the `Db` lock held by the caller for the
// whole call; the key files are read (never created) under that lock.
#pragma once

#include <nlohmann/json.hpp>

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/sqlite.h"
#include "events/event_row.h"
#include "json/record.h"
#include "secrets/secret_key_file.h"

namespace qm::secrets {

inline constexpr std::string_view kAiApiKeyPrefix = "ai-api-key";
inline constexpr std::string_view kSyncMasterKeyName = "sync.master-key";

// A name whose first 10 bytes are "ai-api-key": its writes and deletes take part in publication.
bool is_ai_api_key_name(std::string_view name);
// A queue slot: an AI API key name of at most 4096 bytes without a NUL character.
bool is_valid_credential_slot(std::string_view slot);

// The reply of a publication: the appended events with their new payloads, the queued sources by
// event id, and whether nothing happened for want of a sync master key.
struct CredentialPublication {
  std::vector<events::EventRow> events;
  std::map<std::string, nlohmann::json> sources;
  bool awaiting_connection = false;
};

constexpr auto describe_record(json::RecordTag<CredentialPublication>) {
  using namespace qm::json;
  return record<CredentialPublication>("CredentialPublication", Unknown::ignore,
                                       member("events", &CredentialPublication::events),
                                       member("sources", &CredentialPublication::sources),
                                       member("awaitingConnection", &CredentialPublication::awaiting_connection));
}

// Queues `slot` inside the caller's transaction. A source must pass the job source check and the slot
// must be valid, else "backup/incomplete" "invalid restored credential publication" and nothing is
// written. A slot queued again keeps its first created_at and takes the new source (none clears it).
void record_restored_credential_publication(sql::Connection& conn, std::string_view slot,
                                            const std::optional<nlohmann::json>& source);

// Whether `slot` waits to be published.
bool restored_credential_is_published(sql::Connection& conn, std::string_view slot);

// In one "BEGIN IMMEDIATE" transaction: queues, without a source, every stored AI API key that is not
// queued yet (with `only_unpublished`, only those without a roaming copy). A stored name that is no
// valid slot is skipped with a warning; any failure undoes the whole call.
void enqueue_current_credentials(sql::Connection& conn, bool only_unpublished);

// At most 100 queued slots in ascending byte order.
std::vector<std::string> list_restored_credential_slots(sql::Connection& conn);

// Publishes the queued slots that `events` name (at most 100 events, each checked before any database
// work), in one "BEGIN IMMEDIATE" transaction; stops before an event that would take the source and
// secret texts read past 16 MiB once one event is appended. Without a stored sync master key nothing
// changes and the reply says awaitingConnection. Failures: "backup/incomplete" "invalid restored
// credential publication" (a malformed event, a repeated slot, a bad stored source, an envelope the
// local decision check refuses), "backup/changed" (a stamp that does not follow the log), the key
// file and sealing errors, database errors; any failure leaves the log and the queue as they were.
CredentialPublication publish_restored_credentials(sql::Connection& conn, const std::filesystem::path& data_dir,
                                                   std::span<const events::EventRow> events);

// The stored secret `name` opened with the key file of `data_dir` (never created); absent without a row.
// A sealed text over 64 MiB is "secrets/unavailable" "backup credential cannot be opened with its owning
// key".
std::optional<std::string> read_stored_secret(sql::Connection& conn, const std::filesystem::path& data_dir,
                                              std::string_view name);

// The 32-byte sync master key (the stored secret "sync.master-key", Base64 of exactly 32 bytes), absent
// when none is stored; any other text is "secrets/unavailable" "backup credential cannot be opened with
// its owning key".
std::optional<SecretCipher> read_sync_master_key(sql::Connection& conn, const std::filesystem::path& data_dir);

// The roaming envelope: Base64 of the byte 1, a fresh 24-byte nonce and the XChaCha20-Poly1305 sealing
// of the text with associated data "qm-secret:v1:" + name (41 bytes more than the text). Fails with
// "secrets/unavailable" "backup credential cannot be opened with its owning key" for a key that is not
// 32 bytes, a text over 64 MiB or a failed sealing.
std::string seal_roaming_credential(std::span<const std::uint8_t> key, std::string_view name,
                                    std::string_view plaintext);
// Opens a roaming envelope sealed for `name`: the plaintext with one leading UTF-8 byte-order mark
// dropped. Every failure is "secrets/unavailable" "backup credential cannot be opened with its owning
// key": an envelope over 64 MiB, bad Base64, fewer than 41 bytes, a version other than 1, a key that is
// not 32 bytes, a failed tag (another key or another name), and a plaintext that is not UTF-8 (a changed
// secret is a broken one, so it is never repaired). The decrypted bytes and the key copy are wiped.
std::string open_roaming_credential(std::span<const std::uint8_t> key, std::string_view name,
                                    std::string_view envelope);

}  // namespace qm::secrets
