// The atomic commit: one "BEGIN IMMEDIATE" transaction that appends domain events (applied to the
// projections), writes app_kv settings and applies plugin document batches, all guarded by optimistic
// preconditions, and that either happens whole or not at all. A request with a journal identity stores
// its applied outcome as a receipt in `atomic_receipts`, so that the same request sent again is answered
// from the receipt instead of committing twice. Beside it: the aggregate revisions that guards compare
// with, and the read of a stored receipt.
//
// Every function runs on the connection it is given while the caller holds the `Db` lock for the whole
// call; the connection must not be inside a transaction. Failures are CommandErrors ("transaction/…" for
// the request's own refusals, map_db_error for SQLite, "internal" for JSON); a conflict is a result.
#pragma once

#include <nlohmann/json.hpp>

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/sqlite.h"
#include "json/record.h"
#include "atomic/atomic_commit_records.h"

namespace qm::atomic {

// Limits of one request, all inclusive.
inline constexpr std::size_t kMaxTransactionBytes = 8 * 1024 * 1024;       // written request; payload bytes
inline constexpr std::size_t kMaxTransactionOperations = 100;               // events + settings + changes
inline constexpr std::size_t kMaxReceiptStorageBytes = 64 * 1024 * 1024;    // per journal owner
inline constexpr std::size_t kMaxJournalIdBytes = 128;
inline constexpr std::size_t kMaxJournalOwnerBytes = 512;
inline constexpr std::size_t kMaxAggregateTypeBytes = 64;
inline constexpr std::size_t kMaxAggregateIdBytes = 1024;
inline constexpr std::size_t kMaxSettingKeyBytes = 256;
inline constexpr std::size_t kMaxRevisionQueryAggregates = 100;

// The revision of one aggregate of the event log: SHA-256 fed, for each of its event ids in id order,
// the id's byte length as 8 bytes little-endian and then its bytes; 64 lower-case hex digits. An
// aggregate without events has the digest of empty input. Writes nothing.
std::string check_aggregate_guard_revision(sql::Connection& conn, std::string_view aggregate_type,
                                           std::string_view aggregate_id);

// The whole commit: checks the request before any database access, then in one "BEGIN IMMEDIATE"
// transaction replays or refuses a journaled request, checks stale projections, guards, event ids and
// setting expectations, appends the events, writes the settings and document batches, stores the receipt
// and commits. Every outcome but an applied commit is rolled back; conflicts store nothing.
AtomicCommitResult run_atomic_commit(sql::Connection& conn, const AtomicCommitInput& input);
// The same operation under the name the database core's services give it.
inline AtomicCommitResult parse_atomic_commit_request(sql::Connection& conn, const AtomicCommitInput& input) {
  return run_atomic_commit(conn, input);
}

// ---- receipts and revisions -------------------------------------------------------------------------------

// The reply of atomic_receipt_get: the requested id and the three stored texts parsed back into values.
struct AtomicReceipt {
  std::string id;
  nlohmann::json metadata;
  nlohmann::json receipt;
  nlohmann::json revisions;
};

constexpr auto describe_record(json::RecordTag<AtomicReceipt>) {
  using namespace qm::json;
  return record<AtomicReceipt>("AtomicReceipt", Unknown::ignore,
                               member("id", &AtomicReceipt::id),
                               member("metadata", &AtomicReceipt::metadata),
                               member("receipt", &AtomicReceipt::receipt),
                               member("revisions", &AtomicReceipt::revisions));
}

// "transaction/invalid-operation" "Invalid transaction identity" unless the owner is 1 to 512 bytes and
// the id 1 to 128 bytes.
void check_transaction_identity(std::string_view owner, std::string_view id);

// "transaction/invalid-operation" "Invalid aggregate revision query" unless there are at most 100 pairs,
// each type 1 to 64 bytes and each id 1 to 1024 bytes (an empty list passes).
using AggregateReference = std::pair<std::string, std::string>;  // (aggregate type, aggregate id)
void check_aggregate_revision_query(const std::vector<AggregateReference>& aggregates);

// The stored receipt of (owner, id), absent when there is none; a stored text that is not JSON is
// "internal" with the parser's message.
std::optional<AtomicReceipt> read_atomic_receipt(sql::Connection& conn, const std::string& owner,
                                                 const std::string& id);

// The revision of every pair in order, read in one "BEGIN DEFERRED" transaction that is always rolled
// back (it only gives the revisions one snapshot of the log).
std::vector<std::string> read_aggregate_revisions(sql::Connection& conn, const std::vector<AggregateReference>& aggregates);

}  // namespace qm::atomic