// The shared statements over `atomic_receipts`, the receipts of journaled atomic commits (one row per
// owner and id, never updated): the stored row for the receipt read, the hash and result for a replay,
// and an owner's receipt storage for its quota.
//
// They run in the query frame on the caller's connection while the caller holds the database lock; texts
// are bound as text. Failures are the frame's CommandErrors (map_db_error).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/sqlite.h"

namespace qm::atomic {

inline constexpr std::string_view kAtomicReceiptRowSql =
    "SELECT metadata_json,receipt_json,revisions_json FROM atomic_receipts WHERE owner=?1 AND id=?2";

struct AtomicReceiptRow {
  std::string metadata_json;
  std::string receipt_json;
  std::string revisions_json;
  friend bool operator==(const AtomicReceiptRow&, const AtomicReceiptRow&) = default;
};

struct AtomicReceiptHash {
  std::string request_hash;
  std::string receipt_json;
  friend bool operator==(const AtomicReceiptHash&, const AtomicReceiptHash&) = default;
};

// The statement of kAtomicReceiptRowSql, prepared by the caller; absent when no receipt is stored.
std::optional<AtomicReceiptRow> query_atomic_receipt_row(sql::Statement& st, std::string_view owner,
                                                         std::string_view id);

// The request hash and stored result of (owner, id); absent when no receipt is stored.
std::optional<AtomicReceiptHash> query_atomic_receipt_hash(sql::Connection& conn, std::string_view owner,
                                                           std::string_view id);

// The owner's stored metadata and receipt texts, summed in bytes (length of the texts cast to BLOB), so
// that the quota, which is compared with a request's byte size, counts bytes throughout.
std::int64_t query_atomic_receipts_size(sql::Connection& conn, std::string_view owner);

}  // namespace qm::atomic