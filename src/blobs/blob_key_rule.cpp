#include "blobs/blob_key_rule.h"

#include <map>
#include <mutex>
#include <utility>

#include <fmt/format.h>

#include "core/ascii.h"
#include "core/command_error.h"
#include "db/query.h"

namespace qm::blobs {

namespace {

// The claims of the stores whose files are being written, by connection and ASCII-folded key.
struct KeyClaims {
  std::mutex mu;
  std::multimap<std::pair<const sql::Connection*, std::string>, std::string> keys;
};

KeyClaims& key_claims() {
  static KeyClaims claims;
  return claims;
}

// A claimed key of the connection that differs from `key` only in letter case, if any.
std::optional<std::string> claimed_case_twin(const sql::Connection& conn, std::string_view key) {
  KeyClaims& claims = key_claims();
  const std::lock_guard hold(claims.mu);
  const auto [first, last] = claims.keys.equal_range({&conn, ascii_lower(key)});
  for (auto it = first; it != last; ++it) {
    if (it->second != key) return it->second;
  }
  return std::nullopt;
}

// The one key past every key that begins with `prefix`, whose last byte is an ASCII letter: that byte
// one higher.
std::string past_prefix(std::string prefix) {
  ++prefix.back();
  return prefix;
}

}  // namespace

void refuse_unstorable_blob_key(std::string_view key) {
  if (!is_storable_blob_file_name(percent_encode_blob_key(key))) throw invalid_managed_blob_path(key);
  refuse_unportable_blob_key(key);
}

void refuse_unportable_blob_key(std::string_view key) {
  const std::string file_name = percent_encode_blob_key(key);
  if (file_name.size() > kMaxBlobFileNameBytes) {
    throw internal_error(fmt::format(
        "Blob key {} is refused: its file name of {} bytes is longer than the {} bytes a blob file name may have",
        key, file_name.size(), kMaxBlobFileNameBytes));
  }
  const std::string member = blob_storage_uri(file_name);
  if (const std::optional<std::string_view> fault = archive_member_path_fault(member, true)) {
    throw internal_error(fmt::format("Blob key {} is refused: its file {} is a {}", key, member, *fault));
  }
}

std::optional<std::string> query_blob_key_case_twin(sql::Connection& conn, std::string_view key) {
  // The keys of the same folded form share every byte that is not a letter and have one of two bytes at
  // each letter. They are sought prefix by prefix in the key's index, in byte order (upper case first),
  // and a prefix that no key begins with ends its branch: about two range probes a letter, whatever the
  // number of rows.
  sql::CachedStatement any_with_prefix =
      db::prepare_cached_statement(conn, "SELECT 1 FROM blob_objects WHERE key >= ?1 AND key < ?2 LIMIT 1");
  sql::CachedStatement live = db::prepare_cached_statement(
      conn, "SELECT 1 FROM blob_objects WHERE key = ?1 AND deleted_at IS NULL AND storage_uri IS NOT NULL");
  const auto one = [](const db::Row&) { return true; };
  std::string prefix;
  const auto search = [&](const auto& self, std::size_t at) -> std::optional<std::string> {
    const std::size_t kept = prefix.size();
    std::size_t letter = at;
    while (letter < key.size() && !is_ascii_alpha(key[letter])) ++letter;
    prefix.append(key.substr(at, letter - at));
    std::optional<std::string> found;
    if (letter == key.size()) {
      if (prefix != key && db::query_row_optional(*live, {prefix}, one)) found = prefix;
    } else {
      const char lower = ascii_lower(key[letter]);
      for (const char c : {static_cast<char>(lower - 'a' + 'A'), lower}) {
        prefix.push_back(c);
        if (db::query_row_optional(*any_with_prefix, {prefix, past_prefix(prefix)}, one)) found = self(self, letter + 1);
        prefix.pop_back();
        if (found) break;
      }
    }
    prefix.resize(kept);
    return found;
  };
  return search(search, 0);
}

void admit_blob_key(sql::Connection& conn, std::string_view key) {
  refuse_unstorable_blob_key(key);
  if (const std::optional<std::string> other = query_blob_key_case_twin(conn, key)) {
    throw internal_error(fmt::format("Blob key {} differs only in letter case from stored blob key {}", key, *other));
  }
  if (const std::optional<std::string> other = claimed_case_twin(conn, key)) {
    throw internal_error(
        fmt::format("Blob key {} differs only in letter case from blob key {}, which is being stored", key, *other));
  }
}

BlobKeyClaim::BlobKeyClaim(BlobKeyClaim&& other) noexcept
    : conn_(std::exchange(other.conn_, nullptr)), key_(std::move(other.key_)) {}

BlobKeyClaim::~BlobKeyClaim() {
  if (conn_ == nullptr) return;
  KeyClaims& claims = key_claims();
  const std::lock_guard hold(claims.mu);
  const auto [first, last] = claims.keys.equal_range({conn_, ascii_lower(key_)});
  for (auto it = first; it != last; ++it) {
    if (it->second == key_) {
      claims.keys.erase(it);
      return;
    }
  }
}

BlobKeyClaim claim_blob_key(sql::Connection& conn, std::string_view key) {
  admit_blob_key(conn, key);
  KeyClaims& claims = key_claims();
  const std::lock_guard hold(claims.mu);
  claims.keys.emplace(std::pair{&conn, ascii_lower(key)}, std::string(key));
  return BlobKeyClaim(&conn, std::string(key));
}

}  // namespace qm::blobs
