/*
 * Compares the live database, managed files and staged backup members with what the plan recorded,
 * and reads credential names and values out of the two databases. The comparisons throw at the
 * first difference. Credential names from several tables are merged into one sorted set under
 * common limits, while a single credential is read as JSON and its sealed text decrypted with a
 * supplied key. An envelope that cannot be opened is reported as a state, whereas malformed stored
 * data throws.
 */
#include "restore/restore_checks.h"

#include <sodium.h>

#include <openssl/crypto.h>

#include <nlohmann/json.hpp>

#include <array>
#include <string>
#include <vector>

#include "backup/backup_members.h"
#include "backup/file_inventory.h"
#include "backup/opened_backup.h"
#include "backup/target_digest.h"
#include "core/base64.h"
#include "core/command_error.h"
#include "secrets/secret_queries.h"

namespace qm::restore {

namespace {

constexpr std::size_t kMaxCatalogNames = 100'000;
// Counts the bytes of distinct names without their table prefix, summed over both databases.
constexpr std::size_t kMaxCatalogBytes = 16 * 1024 * 1024;
constexpr std::size_t kMaxCredentialNameBytes = 4096;
// Tested on the base64 text before decoding, so an oversized envelope is turned away without
// allocating its decoded form.
constexpr std::size_t kMaxEnvelopeText = 64 * 1024 * 1024;
constexpr std::string_view kRoamingContext = "qm-secret:v1:";

// `local` selects the rules for names: a local source skips "sync." names and accepts other slots,
// while a non-local one rejects "sync." names and requires the "ai-api-key" start.
struct CatalogSource {
  std::string_view table;
  std::string_view column;
  std::string_view prefix;
  bool local;
};

constexpr std::array kCatalogSources = {
    CatalogSource{"app_kv", "key", "quire-mark-secret:", true},
    CatalogSource{"synced_preferences", "key", "secret:", false},
    CatalogSource{"restored_credential_publications", "slot", "", false},
};

void read_catalog_side(sql::Connection& conn, std::set<std::string>& names, std::size_t& total_bytes,
                       const backup::Checkpoint& checkpoint) {
  for (const CatalogSource& source : kCatalogSources) {
    // Table and column names come from the constant list above and can be joined into the SQL; the
    // prefix is bound. Comparing with substr gives no character a wildcard meaning: "secret:"
    // binds 7, and "secret:ai-api-key" yields the name "ai-api-key".
    const std::string sql = "SELECT " + std::string(source.column) + " FROM " + std::string(source.table) +
                            " WHERE substr(" + std::string(source.column) + ",1,?1)=?2 ORDER BY " +
                            std::string(source.column);
    sql::Statement stmt = conn.prepare(sql);
    stmt.bind(1, static_cast<std::int64_t>(source.prefix.size())).bind(2, source.prefix);
    while (stmt.step()) {
      backup::pass_checkpoint(checkpoint);
      const std::string_view value = stmt.column_text(0);
      if (!value.starts_with(source.prefix)) throw CommandError::backup_incomplete("invalid credential prefix");
      const std::string_view name = value.substr(source.prefix.size());
      if (name.size() >= 5 && name.starts_with("sync.")) {
        if (source.local) continue;
        throw CommandError::backup_incomplete("sync identities cannot be roaming credentials");
      }
      if (name.empty() || name.size() > kMaxCredentialNameBytes || name.find('\0') != std::string_view::npos)
        throw CommandError::backup_incomplete("invalid credential slot");
      if (!source.local && !name.starts_with("ai-api-key"))
        throw CommandError::backup_incomplete("unsupported roaming credential contract");
      // A name seen before, in another table or in the other database, is counted once:
      // "ai-api-key" on both sides adds 10 bytes, not 20.
      if (names.emplace(name).second) total_bytes += name.size();
      // Tested after the insert, so exactly 100,000 names pass and the next new one throws.
      if (names.size() > kMaxCatalogNames || total_bytes > kMaxCatalogBytes)
        throw CommandError::backup_incomplete("credential catalog exceeds limit");
    }
  }
}

// The plaintext of a roaming envelope, or nothing when it does not open with `key`.
std::optional<std::string> open_roaming_envelope(const secrets::SecretCipher& key, std::string_view name,
                                                 std::string_view envelope) {
  if (envelope.size() > kMaxEnvelopeText) return std::nullopt;
  auto bytes = base64_decode(envelope);
  constexpr std::size_t kNonce = crypto_aead_xchacha20poly1305_ietf_NPUBBYTES;
  constexpr std::size_t kTag = crypto_aead_xchacha20poly1305_ietf_ABYTES;
  // The decoded layout is one byte that must be 1, a 24-byte nonce, then the ciphertext with its
  // 16-byte tag. The shortest accepted envelope is thus 41 bytes, with an empty plaintext. This
  // test also keeps the size subtractions below from wrapping.
  if (!bytes || bytes->size() < 1 + kNonce + kTag || (*bytes)[0] != 1) return std::nullopt;
  // sodium_init returns 1 when the library is already initialised, so only a negative result is a
  // failure.
  if (sodium_init() < 0) return std::nullopt;
  // The name is authenticated as associated data, so an envelope copied to another credential's
  // row does not open there.
  const std::string context = std::string(kRoamingContext) + std::string(name);
  // A 60-byte envelope leaves 60 - 1 - 24 - 16 = 19 bytes of plaintext; the decrypt call gets 35,
  // as its input includes the tag.
  std::vector<std::uint8_t> plain(bytes->size() - 1 - kNonce - kTag);
  unsigned long long plain_len = 0;
  const int rc = crypto_aead_xchacha20poly1305_ietf_decrypt(
      plain.data(), &plain_len, nullptr, bytes->data() + 1 + kNonce, bytes->size() - 1 - kNonce, 
      reinterpret_cast<const unsigned char*>(context.data()), context.size(), bytes->data() + 1, key.key().data());
  if (rc != 0) {
    OPENSSL_cleanse(plain.data(), plain.size());
    return std::nullopt;
  }
  std::size_t start = 0;
  // Drops a leading UTF-8 byte order mark, so it does not become part of the credential.
  if (plain_len >= 3 && plain[0] == 0xEF && plain[1] == 0xBB && plain[2] == 0xBF) start = 3;
  std::string text(reinterpret_cast<const char*>(plain.data()) + start, plain_len - start);
  // Wipes the working buffer in a way the optimiser does not remove; the returned string is then
  // the remaining copy made here.
  OPENSSL_cleanse(plain.data(), plain.size());
  return text;
}

}  // namespace

void check_restore_target_unchanged(const PlannedRestore& planned, sql::Connection& live,
                                    const std::filesystem::path& data_dir, const backup::Checkpoint& checkpoint) {
  // An empty checkpoint becomes one that does nothing, so the calls below can invoke it without a
  // test.
  const backup::Checkpoint pass = checkpoint ? checkpoint : backup::Checkpoint([] {});
  if (backup::digest_target_database(live, pass) != planned.plan_revision)
    throw CommandError::backup_changed("target database changed after event merge planning");
  if (backup::walk_backup_file_inventory(live, data_dir, planned.shipped_programs, pass) != planned.inventory)
    throw CommandError::backup_changed("target managed files changed after restore planning");
}

void verify_staged_backup_members(const PlannedRestore& planned, const backup::Checkpoint& checkpoint) {
  for (const backup::CapturedFile& member : planned.opened.members) {
    if (member.path == backup::kBackupDatabaseMember) continue;
    backup::verify_backup_member(planned.opened.stage.directory(), member, checkpoint ? checkpoint : backup::Checkpoint([] {}));
  }
}

std::set<std::string> read_backup_credential_catalog(sql::Connection& source, sql::Connection& target,
                                                     const backup::Checkpoint& checkpoint) {
  // The set and the byte total are shared by both reads, so the limits apply to the two databases
  // together.
  std::set<std::string> names;
  std::size_t total_bytes = 0;
  read_catalog_side(source, names, total_bytes, checkpoint);
  read_catalog_side(target, names, total_bytes, checkpoint);
  return names;
}

RoamingCredential read_roaming_credential(sql::Connection& conn, const std::optional<secrets::SecretCipher>& key,
                                          std::string_view name) {
  const auto text = secrets::query_synced_preference_json(conn, "synced_preferences", "secret:" + std::string(name));
  if (!text) return {};
  // Parsing with exceptions turned off gives a discarded value on bad JSON, which is then reported
  // as this module's own error.
  nlohmann::json value = nlohmann::json::parse(*text, nullptr, false);
  if (value.is_discarded()) throw CommandError::backup_incomplete("invalid roaming credential JSON");
  if (value.is_null()) return {RoamingCredentialState::deleted, std::nullopt};
  const auto sealed = value.is_object() ? value.find("sealed") : value.end();
  if (!value.is_object() || sealed == value.end() || !sealed->is_string())
    throw CommandError::backup_incomplete("invalid roaming credential envelope");
  // The shape is checked before the key, so a malformed envelope is refused even when there is no
  // key.
  if (!key) return {RoamingCredentialState::locked, std::nullopt};
  // A wrong key, a wrong name, altered bytes and invalid base64 all end as locked; the caller
  // cannot tell them apart.
  auto opened = open_roaming_envelope(*key, name, sealed->get_ref<const std::string&>());
  if (!opened) return {RoamingCredentialState::locked, std::nullopt};
  return {RoamingCredentialState::value, std::move(opened)};
}

}  // namespace qm::restore
