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

// The claims of the stores whose files are being written, by connection and ASCII-folded key: one at
// most for a file name, since a claim is refused while another holds the name.
struct KeyClaims {
  std::mutex mu;
  std::map<std::pair<const sql::Connection*, std::string>, std::string> keys;
};

KeyClaims& key_claims() {
  static KeyClaims claims;
  return claims;
}

// The claimed key of the connection whose file name is `key`'s or differs from it only in letter case, if
// any: the key itself too, since its claimer is writing the staging file that a second store of the key
// would replace.
std::optional<std::string> claimed_case_twin(const sql::Connection& conn, std::string_view key) {
  KeyClaims& claims = key_claims();
  const std::lock_guard hold(claims.mu);
  const auto found = claims.keys.find({&conn, ascii_lower(key)});
  if (found == claims.keys.end()) return std::nullopt;
  return found->second;
}

// The keys one letter case from a key K, K among them: its "variants", which share every byte of K that
// is not an ASCII letter and have at each letter its upper- or its lower-case form. In byte order the
// upper-case form comes first.
class KeyVariants {
 public:
  explicit KeyVariants(std::string_view key) : key_(key) {}

  std::size_t size() const { return key_.size(); }
  bool is_letter(std::size_t i) const { return is_ascii_alpha(key_[i]); }
  char upper(std::size_t i) const { return is_letter(i) ? static_cast<char>(ascii_lower(key_[i]) - 'a' + 'A') : key_[i]; }
  char lower(std::size_t i) const { return ascii_lower(key_[i]); }
  bool allows(std::size_t i, char c) const { return c == upper(i) || c == lower(i); }

  // The first position at which `text` leaves the variants: where it ends, or holds another byte than a
  // variant could; the key's length when every byte of `text` up to it is a variant's.
  std::size_t departure(std::string_view text) const {
    std::size_t i = 0;
    while (i < key_.size() && i < text.size() && allows(i, text[i])) ++i;
    return i;
  }
  // `prefix` (a variant's first bytes) followed by the smallest variant ending: upper case at every letter.
  std::string smallest_from(std::string prefix) const {
    for (std::size_t i = prefix.size(); i < key_.size(); ++i) prefix.push_back(upper(i));
    return prefix;
  }
  // The smallest variant above every variant that begins with `text`'s first `end` bytes (a variant's
  // bytes): the last of those letters that is upper case turned lower, the rest smallest. None past the
  // last variant.
  std::optional<std::string> next_after(std::string_view text, std::size_t end) const {
    for (std::size_t e = end; e-- > 0;) {
      if (is_letter(e) && text[e] == upper(e)) {
        std::string next(text.substr(0, e));
        next.push_back(lower(e));
        return smallest_from(std::move(next));
      }
    }
    return std::nullopt;
  }

 private:
  std::string_view key_;
};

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
  // The variants are visited in byte order by seeks in the key's index, never by a scan: each seek finds
  // the first stored key at or above the smallest variant not yet ruled out, and where that key leaves
  // the variants tells the smallest one that could still come after it. A handful of seeks for a key
  // whose neighbours share a few first bytes, whatever the number of rows.
  const KeyVariants variants(key);
  sql::CachedStatement first_at_or_above =
      db::prepare_cached_statement(conn, "SELECT key FROM blob_objects WHERE key >= ?1 ORDER BY key LIMIT 1");
  sql::CachedStatement live = db::prepare_cached_statement(
      conn, "SELECT 1 FROM blob_objects WHERE key = ?1 AND deleted_at IS NULL AND storage_uri IS NOT NULL");
  std::optional<std::string> candidate = variants.smallest_from({});
  while (candidate) {
    // Read as bytes: a neighbour an earlier build stored with a key that is not UTF-8 is only passed by.
    const std::optional<std::string> found = db::query_row_optional(
        *first_at_or_above, {*candidate}, [](const db::Row& r) { return std::string(r.statement().column_text(0)); });
    if (!found) return std::nullopt;
    const std::string& at = *found;
    const std::size_t d = variants.departure(at);
    if (d == variants.size()) {
      // A variant, or a longer key that begins with one: the variant itself is next when it is no other key.
      if (at.size() == d && at != key && db::query_row_optional(*live, {at}, [](const db::Row&) { return true; })) {
        return at;
      }
      candidate = variants.next_after(at, d);
    } else if (d == at.size() || static_cast<unsigned char>(at[d]) < static_cast<unsigned char>(variants.upper(d))) {
      // Ends, or falls below every variant, where it leaves them: the smallest variant that begins alike.
      candidate = variants.smallest_from(at.substr(0, d));
    } else if (variants.is_letter(d) &&
               static_cast<unsigned char>(at[d]) < static_cast<unsigned char>(variants.lower(d))) {
      candidate = variants.smallest_from(at.substr(0, d) + variants.lower(d));
    } else {
      candidate = variants.next_after(at, d);
    }
  }
  return std::nullopt;
}

void admit_blob_key(sql::Connection& conn, std::string_view key) {
  refuse_unstorable_blob_key(key);
  if (const std::optional<std::string> other = query_blob_key_case_twin(conn, key)) {
    throw internal_error(fmt::format("Blob key {} differs only in letter case from stored blob key {}", key, *other));
  }
  if (const std::optional<std::string> other = claimed_case_twin(conn, key)) {
    if (*other == key) throw internal_error(fmt::format("Blob key {} is being stored", key));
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
  const auto found = claims.keys.find({conn_, ascii_lower(key_)});
  if (found != claims.keys.end() && found->second == key_) claims.keys.erase(found);
}

bool blob_file_name_claimed(const sql::Connection& conn, std::string_view key) {
  return claimed_case_twin(conn, key).has_value();
}

bool any_blob_key_claimed(const sql::Connection& conn) {
  KeyClaims& claims = key_claims();
  const std::lock_guard hold(claims.mu);
  const auto first = claims.keys.lower_bound({&conn, std::string()});
  return first != claims.keys.end() && first->first.first == &conn;
}

BlobKeyClaim claim_blob_key(sql::Connection& conn, std::string_view key) {
  admit_blob_key(conn, key);
  // The claim is whole before its entry is made, so that nothing can throw between the entry and the
  // object that removes it; should the entry fail, the claim finds none to remove.
  BlobKeyClaim claim(&conn, std::string(key));
  KeyClaims& claims = key_claims();
  {
    const std::lock_guard hold(claims.mu);
    claims.keys.emplace(std::pair{&conn, ascii_lower(key)}, std::string(key));
  }
  return claim;
}

}  // namespace qm::blobs
