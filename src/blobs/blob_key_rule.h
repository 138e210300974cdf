// The rule of the names a blob key may give its file, asked by every writer before the file's first byte:
// the file system must hold the name with its staging suffix, the backup archive must take the member
// path "blobs/<file name>" (core/member_path_rule.h, the archive's own rule), and no live key nor a key
// being stored may have a file name that differs from this one only in the case of ASCII letters (a file
// system that folds case would make the two one file, and the backup refuses such a pair for good).
//
// The letter-case lookup is a search on the key's own index, never a scan: its cost follows the key's
// letters, not the number of blob rows, and it keeps no state, so it is right after anything that wrote
// the rows (a restore, a checkpoint restore, a merge, a delete). Functions taking a connection need the
// caller's exclusive use of it, as the blob store's do; the claims are safe from any thread.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "blobs/blob_key.h"
#include "core/member_path_rule.h"
#include "core/sqlite.h"

namespace qm::blobs {

// Longest file name of a blob: its staging name (the name and ".tmp") must fit in the file system's 255.
inline constexpr std::size_t kMaxBlobFileNameBytes = kMaxArchiveMemberComponentBytes - kStagingSuffix.size();

// Refuses a key whose file may not be written, before anything is: "Invalid managed blob path for <key>"
// for a file name that is "", ".", ".." or a temporary name (is_storable_blob_file_name), then what
// refuse_unportable_blob_key refuses. "internal". Pure.
void refuse_unstorable_blob_key(std::string_view key);
// "Blob key <key> is refused: its file name of <n> bytes is longer than the 251 bytes a blob file name may
// have" past the file system's bound, and "Blob key <key> is refused: its file blobs/<name> is a
// non-portable archive member path" (or the rule's other message) for a file the backup archive refuses
// as a member. "internal". Pure.
void refuse_unportable_blob_key(std::string_view key);

// The live key other than `key` (a row with deleted_at NULL and storage_uri not NULL) whose file name
// equals `key`'s apart from the case of ASCII letters, the first in key order; nothing when there is none.
// File names are ASCII and spell every byte that is not a letter alike in every key, so this compares
// the keys with their ASCII letters folded. The files are not asked: a file system that folds case
// would answer for both names. Rows without a local file never count.
std::optional<std::string> query_blob_key_case_twin(sql::Connection& conn, std::string_view key);

// What every writer of a blob file asks before the file's first byte is written: refuse_unstorable_blob_key,
// then "internal" "Blob key <key> differs only in letter case from stored blob key <other>" when the key
// has a live case twin, or "... from blob key <other>, which is being stored" when another store holds a
// claim on such a key, and "Blob key <key> is being stored" when it holds a claim on the key itself (its
// staging file is the claimer's). Writing the same key again is no twin and, unclaimed, still replaces
// its blob.
void admit_blob_key(sql::Connection& conn, std::string_view key);

// A store's hold on its key's file name from its admission to its registration, for a store that writes
// the file without holding the connection: while it lasts, admit_blob_key on the same connection refuses
// the key and every key one letter case apart, so that of two such stores at once one is refused before
// it writes and the other is whole. The claimer does not admit its key again. Released when it ends (a
// copy that failed releases it on its way out).
class BlobKeyClaim {
 public:
  BlobKeyClaim(BlobKeyClaim&& other) noexcept;
  BlobKeyClaim& operator=(BlobKeyClaim&&) = delete;
  BlobKeyClaim(const BlobKeyClaim&) = delete;
  BlobKeyClaim& operator=(const BlobKeyClaim&) = delete;
  ~BlobKeyClaim();

 private:
  friend BlobKeyClaim claim_blob_key(sql::Connection& conn, std::string_view key);
  BlobKeyClaim(const sql::Connection* conn, std::string key) : conn_(conn), key_(std::move(key)) {}

  const sql::Connection* conn_;  // null once moved from
  std::string key_;
};

// admit_blob_key, and the claim of the key's file name when it is admitted. Call it holding the connection.
BlobKeyClaim claim_blob_key(sql::Connection& conn, std::string_view key);

// Whether a store on the connection holds a claim on `key`'s file name or on one a letter case apart (its
// file may be landing there); whether it holds any claim at all.
bool blob_file_name_claimed(const sql::Connection& conn, std::string_view key);
bool any_blob_key_claimed(const sql::Connection& conn);

}  // namespace qm::blobs
