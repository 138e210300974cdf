/*
 * Moves queued AI API keys from the local secret store into the event log, sealed so that a holder
 * of the sync master key can open them. A slot waits as a row in restored_credential_publications
 * until publish_restored_credentials gets an event naming it. The stored secret is then opened
 * with the key file, sealed again under the master key and appended as the event's value, and the
 * row is deleted in the same transaction. Sealing and opening share one envelope layout and one
 * context string, so the two must change together.
 */
#include "secrets/credential_publications.h"

#include <openssl/crypto.h>
#include <sodium.h>

#include <set>

#include "core/base64.h"
#include "core/command_error.h"
#include "core/log.h"
#include "core/random.h"
#include "core/utf8.h"
#include "core/transaction.h"
#include "db/query.h"
#include "events/event_log.h"
#include "events/local_event_guard.h"
#include "json/decode_error.h"
#include "json/value.h"
#include "plugin_data/job_source.h"
#include "secrets/sealed_secret.h"
#include "secrets/secret_key_file.h"
#include "secrets/secret_keys.h"
#include "secrets/secret_queries.h"

namespace qm::secrets {
namespace {

constexpr std::size_t kMaxSlotBytes = 4096;
constexpr std::size_t kMaxEventsPerCall = 100;
// A soft limit: the first event of a call passes whatever its size, so one large secret cannot
// block the queue for good.
constexpr std::size_t kMaxPublishedBytes = 16 * 1024 * 1024;
constexpr std::size_t kMaxCredentialBytes = 64 * 1024 * 1024;
// The version byte and the context are part of each envelope. Changing either makes envelopes that
// are already in the log impossible to open.
constexpr std::uint8_t kEnvelopeVersion = 1;
constexpr std::string_view kEnvelopeContext = "qm-secret:v1:";

CommandError invalid_publication() {
  return CommandError::backup_incomplete("invalid restored credential publication");
}

CommandError unopenable_credential() {
  return CommandError::secrets_unavailable("backup credential cannot be opened with its owning key");
}

// The text of a secret wiped when it goes: the published plaintexts and the master key's Base64.
struct WipedText {
  std::string text;
  ~WipedText() { OPENSSL_cleanse(text.data(), text.size()); }
};

// The slot an event publishes ("secret:" + slot in payload.key and aggregateId), or the refusal.
std::string checked_slot(const events::EventRow& event) {
  // For the key "secret:ai-api-key-x" the slot is "ai-api-key-x", and aggregate_id must equal the
  // whole key, prefix included. "secret:theme" is refused because its slot lacks the AI key
  // prefix.
  const nlohmann::json& payload = event.payload;
  if (!payload.is_object()) throw invalid_publication();
  const auto key = payload.find("key");
  if (key == payload.end() || !key->is_string()) throw invalid_publication();
  const std::string& key_text = key->get_ref<const std::string&>();
  if (!key_text.starts_with(kRoamingSecretPrefix)) throw invalid_publication();
  std::string slot = key_text.substr(kRoamingSecretPrefix.size());
  if (!is_valid_credential_slot(slot) || event.type != "preference.changed" || event.origin != "system" ||
      event.aggregate_type != "preference" || event.aggregate_id != key_text)
    throw invalid_publication();
  return slot;
}

// The local decision check in the publication's own words.
void check_publication_clock(sql::Connection& conn, const events::EventRow& event) {
  try {
    events::check_local_decision_clock(conn, event);
  } catch (const CommandError& e) {
    // Two refusals are reworded for the caller of a publication; an error with another code passes
    // through unchanged.
    if (e.code == error_code::memory_invalid_input) throw invalid_publication();
    if (e.code == error_code::memory_conflict)
      throw CommandError::backup_changed("credential publication clock must follow the current log and checkpoint");
    throw;
  }
}

// The queued source of a slot, checked again: the row may predate the check or have been changed.
std::optional<nlohmann::json> stored_source(sql::Connection& conn, std::string_view slot) {
  const auto text = query_credential_publication_source(conn, slot);
  if (!text) return std::nullopt;
  nlohmann::json source;
  // A text that does not parse and a source that fails the job check end in the same error. A bad
  // row therefore stops the publication instead of going out without its source.
  try {
    source = json::parse_json(*text);
    plugin_data::check_job_source(source);
  } catch (const json::DecodeError&) {
    throw invalid_publication();
  } catch (const CommandError&) {
    throw invalid_publication();
  }
  return source;
}

void ensure_sodium() {
  // The static runs sodium_init once, even with several threads. It returns 1 when the library was
  // already initialised, so only a negative result is a failure, and that result is kept for the
  // life of the process.
  static const int ready = sodium_init();
  if (ready < 0) throw unopenable_credential();
}

}  // namespace

bool is_ai_api_key_name(std::string_view name) { return name.starts_with(kAiApiKeyPrefix); }

bool is_valid_credential_slot(std::string_view slot) {
  // The bare prefix "ai-api-key" is itself a valid slot. The limit counts bytes, not characters:
  // 4096 pass, 4097 do not.
  return is_ai_api_key_name(slot) && slot.size() <= kMaxSlotBytes && slot.find('\0') == std::string_view::npos;
}

void record_restored_credential_publication(sql::Connection& conn, std::string_view slot,
                                            const std::optional<nlohmann::json>& source) {
  // Left empty when there is no source, which is what clears an older source in the upsert below.
  std::optional<std::string> source_json;
  if (source) {
    try {
      plugin_data::check_job_source(*source);
    } catch (const CommandError&) {
      throw invalid_publication();
    }
    source_json = events::payload_text(*source);
  }
  if (!is_valid_credential_slot(slot)) throw invalid_publication();
  sql::Statement st = db::prepare_statement(conn, R"(INSERT INTO restored_credential_publications
      (slot, created_at, source_json) VALUES (?1, strftime('%Y-%m-%dT%H:%M:%fZ','now'), ?2)
      ON CONFLICT(slot) DO UPDATE SET source_json = excluded.source_json)");
  db::execute(st, {slot, source_json});
}

bool restored_credential_is_published(sql::Connection& conn, std::string_view slot) {
  return query_credential_publication_exists(conn, slot);
}

void enqueue_current_credentials(sql::Connection& conn, bool only_unpublished) {
  // Taking the write lock before listing keeps another writer from changing the secrets or the
  // queue between the list, the queue check and the insert.
  sql::in_immediate_transaction(conn, [&] {
    for (const std::string& name : list_ai_secret_names(conn, only_unpublished)) {
      // A stored name that no slot can hold (over 4096 bytes, or with a NUL) never roams; it must not
      // keep every other key from roaming, so it is left out, and said so without the name itself.
      if (!is_valid_credential_slot(name)) {
        log::warn(kSecretsTarget, "stored AI API key of a {}-byte name cannot be published; left out",
                  name.size());
        continue;
      }
      // A name already queued keeps its row and its source.
      if (!restored_credential_is_published(conn, name)) record_restored_credential_publication(conn, name, std::nullopt);
    }
  });
}

std::vector<std::string> list_restored_credential_slots(sql::Connection& conn) {
  return list_credential_publication_slots(conn);
}

std::optional<std::string> read_stored_secret(sql::Connection& conn, const std::filesystem::path& data_dir,
                                              std::string_view name) {
  std::string key(kSecretKeyPrefix);
  key += name;
  // A missing row returns before the key file is touched, so an absent secret gives no key file
  // error.
  const auto sealed = query_synced_preference_json(conn, "app_kv", key);
  if (!sealed) return std::nullopt;
  // Checked before the text is decoded and decrypted, to bound the memory those steps take.
  if (sealed->size() > kMaxCredentialBytes) throw unopenable_credential();
  return decrypt_secret_with_key_file(data_dir, *sealed);
}

std::optional<SecretCipher> read_sync_master_key(sql::Connection& conn, const std::filesystem::path& data_dir) {
  auto stored = read_stored_secret(conn, data_dir, kSyncMasterKeyName);
  if (!stored) return std::nullopt;
  const WipedText text{std::move(*stored)};
  auto bytes = base64_decode(text.text);
  // Bytes of the wrong length may still be key material, so they are wiped before the refusal.
  if (!bytes || bytes->size() != kSecretKeyBytes) {
    if (bytes) OPENSSL_cleanse(bytes->data(), bytes->size());
    throw unopenable_credential();
  }
  // The span only points into the decoded bytes, so the cipher has to be built before they are
  // wiped.
  std::optional<SecretCipher> key(std::in_place, std::span<const std::uint8_t, kSecretKeyBytes>(bytes->data(), kSecretKeyBytes));
  OPENSSL_cleanse(bytes->data(), bytes->size());
  return key;
}

std::string seal_roaming_credential(std::span<const std::uint8_t> key, std::string_view name,
                                    std::string_view plaintext) {
  if (key.size() != crypto_aead_xchacha20poly1305_ietf_KEYBYTES || plaintext.size() > kMaxCredentialBytes)
    throw unopenable_credential();
  ensure_sodium();
  std::uint8_t local_key[crypto_aead_xchacha20poly1305_ietf_KEYBYTES];
  // The work is done on a local copy that can be wiped here, leaving the caller's key as it was.
  std::copy(key.begin(), key.end(), local_key);
  // The name is authenticated but not stored in the envelope. For "ai-api-key-x" the context is
  // "qm-secret:v1:ai-api-key-x", so an envelope copied to another name fails its tag.
  const std::string context = std::string(kEnvelopeContext) + std::string(name);
  constexpr std::size_t kNonce = crypto_aead_xchacha20poly1305_ietf_NPUBBYTES;
  // Version, nonce, ciphertext, tag: a 5-byte text takes 1 + 24 + 5 + 16 = 46 bytes. The call
  // reports 21 of them (ciphertext and tag), which the length check below adds up to 46 again.
  std::vector<std::uint8_t> out(1 + kNonce + plaintext.size() + crypto_aead_xchacha20poly1305_ietf_ABYTES);
  out[0] = kEnvelopeVersion;
  // A nonce must not repeat under one key, so each sealing draws a new one, written straight to
  // its place after the version byte.
  random_bytes(std::span(out).subspan(1, kNonce));
  unsigned long long sealed_len = 0;
  const auto text = as_bytes(plaintext);
  const auto ad = as_bytes(context);
  const int rc = crypto_aead_xchacha20poly1305_ietf_encrypt(out.data() + 1 + kNonce, &sealed_len, text.data(),
                                                            text.size(), ad.data(), ad.size(), nullptr,
                                                            out.data() + 1, local_key);
  // Wiped before the result is looked at, so the failure path leaves no key copy either.
  sodium_memzero(local_key, sizeof local_key);
  if (rc != 0 || sealed_len + 1 + kNonce != out.size()) throw unopenable_credential();
  return base64_encode(out);
}

std::string open_roaming_credential(std::span<const std::uint8_t> key, std::string_view name,
                                    std::string_view envelope) {
  constexpr std::size_t kNonce = crypto_aead_xchacha20poly1305_ietf_NPUBBYTES;
  constexpr std::size_t kTag = crypto_aead_xchacha20poly1305_ietf_ABYTES;
  if (envelope.size() > kMaxCredentialBytes) throw unopenable_credential();
  std::optional<std::vector<std::uint8_t>> sealed = base64_decode(envelope);
  // The order matters: the size is tested before the first byte is read, and the 41-byte minimum
  // keeps the subtraction that sizes the plaintext from wrapping. Exactly 41 bytes is an empty
  // text.
  if (!sealed || sealed->size() < 1 + kNonce + kTag || (*sealed)[0] != kEnvelopeVersion) throw unopenable_credential();
  if (key.size() != crypto_aead_xchacha20poly1305_ietf_KEYBYTES) throw unopenable_credential();
  ensure_sodium();
  std::uint8_t local_key[crypto_aead_xchacha20poly1305_ietf_KEYBYTES];
  std::copy(key.begin(), key.end(), local_key);
  const std::string context = std::string(kEnvelopeContext) + std::string(name);
  const auto ad = as_bytes(context);
  std::vector<std::uint8_t> plain(sealed->size() - 1 - kNonce - kTag);
  unsigned long long plain_len = 0;
  const int rc = crypto_aead_xchacha20poly1305_ietf_decrypt(plain.data(), &plain_len, nullptr, sealed->data() + 1 + kNonce,
                                                            sealed->size() - 1 - kNonce, ad.data(), ad.size(),
                                                            sealed->data() + 1, local_key);
  sodium_memzero(local_key, sizeof local_key);
  const auto wipe = [&] { sodium_memzero(plain.data(), plain.size()); };
  if (rc != 0 || plain_len != plain.size()) {
    wipe();
    throw unopenable_credential();
  }
  std::size_t start = 0;
  // The bytes EF BB BF 61 give "a". A second mark would stay in the text.
  if (plain.size() >= 3 && plain[0] == 0xEF && plain[1] == 0xBB && plain[2] == 0xBF) start = 3;
  std::string text(reinterpret_cast<const char*>(plain.data()) + start, plain.size() - start);
  wipe();
  // The plaintext buffer is already wiped here, so only the string copy remains to be cleared on
  // refusal.
  if (!is_valid_utf8(text)) {
    OPENSSL_cleanse(text.data(), text.size());
    throw unopenable_credential();
  }
  return text;
}

CredentialPublication publish_restored_credentials(sql::Connection& conn, const std::filesystem::path& data_dir,
                                                   std::span<const events::EventRow> events) {
  if (events.size() > kMaxEventsPerCall) throw invalid_publication();
  std::vector<std::string> slots;
  std::set<std::string, std::less<>> seen;
  // All events are checked before the transaction opens, and slots[i] stays paired with events[i].
  // A repeated slot is refused here because the loop below would pass over it silently, its row
  // being gone after the first event.
  for (const events::EventRow& event : events) {
    slots.push_back(checked_slot(event));
    if (!seen.insert(slots.back()).second) throw invalid_publication();
  }

  CredentialPublication reply;
  sql::ImmediateTransaction tx(conn);
  // Read once inside the transaction, so every event of the call is sealed under the same master
  // key.
  const auto master_key = read_sync_master_key(conn, data_dir);
  if (!master_key) {
    reply.awaiting_connection = true;
    return reply;  // rolled back: nothing was written
  }
  std::size_t total = 0;
  for (std::size_t i = 0; i < events.size(); ++i) {
    const std::string& slot = slots[i];
    // An event whose slot is not queued is left out without an error, so the reply may hold fewer
    // events than were passed in.
    if (!restored_credential_is_published(conn, slot)) continue;
    events::EventRow event = events[i];
    // Checked inside the loop because earlier events of this call are already in the log by then:
    // each event has to follow the ones before it.
    check_publication_clock(conn, event);
    const auto source = stored_source(conn, slot);
    auto stored = read_stored_secret(conn, data_dir, slot);
    // A secret that is no longer stored becomes an empty text and is published as a null value,
    // just like a stored empty one.
    const WipedText text{stored ? std::move(*stored) : std::string()};
    total += (source ? events::payload_text(*source).size() : 0) + text.text.size();
    // With texts of 10 MiB and 7 MiB the first is appended; the second brings the total to 17 MiB
    // and ends the loop. Its row stays queued for a later call, and what was appended is still
    // committed.
    if (!reply.events.empty() && total > kMaxPublishedBytes) break;

    nlohmann::json value = nullptr;
    if (!text.text.empty()) value = {{"sealed", seal_roaming_credential(master_key->key(), slot, text.text)}};
    // The caller's payload is replaced as a whole; of its members only the checked key text
    // survives.
    event.payload = {{"key", *event.aggregate_id}, {"value", std::move(value)}};
    events::append_and_apply_events(conn, std::span(&event, 1));
    // Deleted in the transaction that appends the event, so a failure cannot lose a queued name or
    // leave a published one waiting.
    sql::Statement remove =
        db::prepare_statement(conn, "DELETE FROM restored_credential_publications WHERE slot=?1");
    db::execute(remove, {slot});
    // The id is read here because the next line moves the event away.
    if (source) reply.sources.emplace(event.id, *source);
    reply.events.push_back(std::move(event));
  }
  tx.commit();
  return reply;
}

}  // namespace qm::secrets
