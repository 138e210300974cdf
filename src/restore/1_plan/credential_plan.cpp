/*
 * Compares the credentials of a staged backup with those of the live database, name by name, and
 * reports only flags and states, never secret text. plan_backup_credentials drives it: it checks
 * the target and the stage, reads each side's master key, merges the names of both databases into
 * one catalog, then reads and compares the local and roaming value of each name. Both checks run
 * again before the rows are returned. Decrypted text is held in WipedSecret, which clears its
 * buffer when it is moved from or destroyed.
 */
#include "restore/1_plan/credential_plan.h"

#include <openssl/crypto.h>

#include <nlohmann/json.hpp>

#include <set>

#include "core/command_error.h"
#include "db/query.h"
#include "json/decode_error.h"
#include "json/value.h"
#include "restore/base/target_checks.h"
#include "secrets/credential_publications.h"
#include "secrets/secret_queries.h"

namespace qm::restore {

namespace {

constexpr std::size_t kMaxStoredCredentialBytes = 64 * 1024 * 1024;
// Counts bytes of the name after the source's prefix has been cut off.
constexpr std::size_t kMaxCredentialNameBytes = 4096;
constexpr std::string_view kSyncIdentityPrefix = "sync.";

// The value_json of a credential row, bounded as every credential text is.
std::optional<std::string> read_kv_json(sql::Connection& conn, std::string_view table, std::string_view key) {
  std::optional<std::string> text = secrets::query_synced_preference_json(conn, table, key);
  // Tested before any parsing, so an oversized text never reaches the JSON parser; exactly
  // 67,108,864 bytes still pass.
  if (text && text->size() > kMaxStoredCredentialBytes) throw unopenable_backup_credential_error();
  return text;
}

// A query that lists credential names. Its statement must take the prefix length as ?1 and the
// prefix as ?2, and give the prefixed name in column 0.
struct CatalogSource {
  std::string_view sql;
  std::string_view prefix;
  bool local;  // app_kv: sync identities are left out, any name family is accepted
};

// The three sources of one database, in catalog order. Each statement is a literal; the prefix is bound.
constexpr CatalogSource kCatalogSources[] = {
    {"SELECT key FROM app_kv WHERE substr(key,1,?1)=?2 ORDER BY key", "quire-mark-secret:", true},
    {"SELECT key FROM synced_preferences WHERE substr(key,1,?1)=?2 ORDER BY key", "secret:", false},
    {"SELECT slot FROM restored_credential_publications WHERE substr(slot,1,?1)=?2 ORDER BY slot", "", false},
};

// Adds to the caller's set and byte count instead of starting afresh, so that the limits hold for
// both databases together.
void read_catalog_of(sql::Connection& conn, std::set<std::string, std::less<>>& names, std::size_t& total_bytes,
                     const backup::Checkpoint& checkpoint) {
  for (const CatalogSource& source : kCatalogSources) {
    // Through the statement cache: the catalog is read at planning and again at apply.
    sql::CachedStatement st = db::prepare_cached_statement(conn, source.sql);
    // SQL substr counts characters of a text while size() counts bytes; the two agree because the
    // prefixes are plain ASCII, and a new prefix must be so too.
    st->bind(1, static_cast<std::int64_t>(source.prefix.size()));
    st->bind(2, source.prefix);
    while (st->step()) {
      backup::pass_checkpoint(checkpoint);
      const std::string_view value = st->column_text(0);
      if (!value.starts_with(source.prefix)) throw CommandError::backup_incomplete("invalid credential prefix");
      std::string name(value.substr(source.prefix.size()));
      // A local row "quire-mark-secret:sync.x" gives "sync.x" and is passed over, while
      // "secret:sync.x" among the roaming rows fails the whole reading.
      if (name.starts_with(kSyncIdentityPrefix)) {
        if (source.local) continue;
        throw CommandError::backup_incomplete("sync identities cannot be roaming credentials");
      }
      if (name.empty() || name.size() > kMaxCredentialNameBytes || name.find('\0') != std::string::npos)
        throw CommandError::backup_incomplete("invalid credential slot");
      if (!source.local && !secrets::is_ai_api_key_name(name))
        throw CommandError::backup_incomplete("unsupported roaming credential contract");
      // Taken before the name is moved into the set. A 10-byte name found in several sources adds
      // 10 bytes once, as the later inserts report that it is already there.
      const std::size_t size = name.size();
      if (names.insert(std::move(name)).second) total_bytes += size;
      if (names.size() > kMaxCredentialCatalogNames || total_bytes > kMaxCredentialCatalogBytes)
        throw CommandError::backup_incomplete("credential catalog exceeds limit");
    }
  }
}

// Whether the local secret equals the roaming value, an absent secret equalling a deleted credential;
// none while the roaming state says nothing of the value.
std::optional<bool> local_matches_roaming(const std::optional<WipedSecret>& local, const RoamingCredential& roaming) {
  if (roaming.state == RoamingValueState::deleted) return !local.has_value();
  if (roaming.state != RoamingValueState::value) return std::nullopt;
  // read_roaming_credential fills the plaintext whenever it answers `value`, so it can be
  // dereferenced here. A missing local secret beside a roaming value is a mismatch, not an
  // unknown.
  return local.has_value() && local->text == roaming.plaintext->text;
}

std::optional<WipedSecret> read_local_secret(sql::Connection& conn, const std::filesystem::path& dir,
                                             std::string_view name) {
  std::optional<std::string> text = secrets::read_stored_secret(conn, dir, name);
  if (!text) return std::nullopt;
  std::optional<WipedSecret> secret(std::in_place, std::move(*text));
  return secret;
}

// The span points into the cipher, so the cipher must outlive every use of it. Without a master
// key the answer is empty, and sealed credentials then read as locked.
std::optional<std::span<const std::uint8_t>> key_of(const std::optional<secrets::SecretCipher>& cipher) {
  if (!cipher) return std::nullopt;
  return std::span<const std::uint8_t>(cipher->key());
}

// The whole buffer of a text, its unused part and a moved-from short text's local bytes included.
void wipe_text(std::string& text) { OPENSSL_cleanse(text.data(), text.capacity()); }
}  // namespace

CommandError unopenable_backup_credential_error() {
  return CommandError::secrets_unavailable("backup credential cannot be opened with its owning key");
}

// Moving a long string hands over its heap buffer, but a short one is copied out of the string
// object and may leave its characters behind, so the source is wiped as well.
WipedSecret::WipedSecret(std::string&& t) : text(std::move(t)) { wipe_text(t); }
WipedSecret::WipedSecret(WipedSecret&& other) noexcept : text(std::move(other.text)) { wipe_text(other.text); }
WipedSecret::~WipedSecret() { wipe_text(text); }

// These words go into the comparison's JSON, so changing one changes what its readers see. The
// switch has no default, which lets a compiler warn when a new state is not handled.
std::string_view roaming_value_state_name(RoamingValueState state) {
  switch (state) {
    case RoamingValueState::absent: return "absent";
    case RoamingValueState::value: return "value";
    case RoamingValueState::deleted: return "deleted";
    case RoamingValueState::locked: return "locked";
  }
  return "absent";
}

// The stored JSON decides the state: null is deleted, and an object with a string under "sealed"
// is a value if the key opens it and locked if not. Any other shape, such as {"sealed":5} or a
// bare string, is an error.
RoamingCredential read_roaming_credential(sql::Connection& conn, std::optional<std::span<const std::uint8_t>> key,
                                          std::string_view name) {
  const std::string row_key = "secret:" + std::string(name);
  const std::optional<std::string> text = read_kv_json(conn, "synced_preferences", row_key);
  if (!text) return {};
  nlohmann::json value;
  try {
    value = json::parse_json(*text);
  } catch (const json::DecodeError&) {
    throw CommandError::backup_incomplete("invalid roaming credential JSON");
  }
  if (value.is_null()) return {RoamingValueState::deleted, std::nullopt};
  const auto sealed = value.is_object() ? value.find("sealed") : value.end();
  if (!value.is_object() || sealed == value.end() || !sealed->is_string())
    throw CommandError::backup_incomplete("invalid roaming credential envelope");
  // Comes after the shape checks, so a malformed envelope is an error even on a side that has no
  // key.
  if (!key) return {RoamingValueState::locked, std::nullopt};
  try {
    return {RoamingValueState::value,
            WipedSecret(secrets::open_roaming_credential(*key, name, sealed->get_ref<const std::string&>()))};
  } catch (const CommandError&) {
    // A credential the side's key does not open is shown as locked, not as a failure of the plan.
    return {RoamingValueState::locked, std::nullopt};
  }
}

// The set merges names found on both sides and sorts them, so the same names give the same order
// on every reading.
std::vector<std::string> read_backup_credential_catalog(sql::Connection& source, sql::Connection& target,
                                                        const backup::Checkpoint& checkpoint) {
  std::set<std::string, std::less<>> names;
  std::size_t total_bytes = 0;
  read_catalog_of(source, names, total_bytes, checkpoint);
  read_catalog_of(target, names, total_bytes, checkpoint);
  return {names.begin(), names.end()};
}

// An unset comparison is written as null, which keeps "cannot tell" apart from false: a locked
// source credential gives sourceRoaming "locked" and sourceLocalMatchesRoaming null.
nlohmann::json credential_slot_comparison_json(const CredentialSlotComparison& c) {
  const auto optional_bool = [](const std::optional<bool>& v) { return v ? nlohmann::json(*v) : nlohmann::json(); };
  nlohmann::json out = nlohmann::json::object();
  out["slot"] = c.slot;
  out["sourceLocal"] = c.source_local;
  out["targetLocal"] = c.target_local;
  out["sourcePendingPublication"] = c.source_pending_publication;
  out["targetPendingPublication"] = c.target_pending_publication;
  out["localEqual"] = optional_bool(c.local_equal);
  out["sourceRoaming"] = roaming_value_state_name(c.source_roaming);
  out["targetRoaming"] = roaming_value_state_name(c.target_roaming);
  out["sourceLocalMatchesRoaming"] = optional_bool(c.source_local_matches_roaming);
  out["targetLocalMatchesRoaming"] = optional_bool(c.target_local_matches_roaming);
  return out;
}

std::vector<CredentialSlotComparison> plan_backup_credentials(PlannedRestore& planned, sql::Connection& live,
                                                              const std::filesystem::path& data_dir,
                                                              const backup::BundledProgramSource& shipped,
                                                              const backup::Checkpoint& checkpoint) {
  check_restore_target_unchanged(planned, live, data_dir, shipped, checkpoint);
  verify_staged_backup_members(planned, checkpoint);
  sql::Connection& source = planned.opened.source;
  const std::filesystem::path& stage_dir = planned.opened.stage.directory();
  // The ciphers wipe their keys when they go.
  const std::optional<secrets::SecretCipher> source_master = secrets::read_sync_master_key(source, stage_dir);
  const std::optional<secrets::SecretCipher> target_master = secrets::read_sync_master_key(live, data_dir);
  const std::vector<std::string> catalog = read_backup_credential_catalog(source, live, checkpoint);

  std::vector<CredentialSlotComparison> out;
  out.reserve(catalog.size());
  for (const std::string& name : catalog) {
    backup::pass_checkpoint(checkpoint);
    // Declared inside the loop, so the plaintext of one name is wiped before the next name is
    // read.
    const std::optional<WipedSecret> source_local = read_local_secret(source, stage_dir, name);
    const std::optional<WipedSecret> target_local = read_local_secret(live, data_dir, name);
    const RoamingCredential source_roaming = read_roaming_credential(source, key_of(source_master), name);
    const RoamingCredential target_roaming = read_roaming_credential(live, key_of(target_master), name);
    CredentialSlotComparison c;
    c.slot = name;
    c.source_local = source_local.has_value();
    c.target_local = target_local.has_value();
    c.source_pending_publication = secrets::restored_credential_is_published(source, name);
    c.target_pending_publication = secrets::restored_credential_is_published(live, name);
    // Left unset when either side has no local secret; the two presence flags tell which one is
    // missing.
    if (source_local && target_local) c.local_equal = source_local->text == target_local->text;
    c.source_roaming = source_roaming.state;
    c.target_roaming = target_roaming.state;
    // With no local secret, a deleted roaming credential counts as a match (true), a roaming value
    // as a mismatch (false), and an absent or locked one leaves the answer unset.
    c.source_local_matches_roaming = local_matches_roaming(source_local, source_roaming);
    c.target_local_matches_roaming = local_matches_roaming(target_local, target_roaming);
    out.push_back(std::move(c));
  }
  // Repeats both opening checks after the last read, so the rows are returned only if target and
  // stage passed before and after the comparison; a failure here discards them all.
  check_restore_target_unchanged(planned, live, data_dir, shipped, checkpoint);
  verify_staged_backup_members(planned, checkpoint);
  return out;
}

}  // namespace qm::restore
