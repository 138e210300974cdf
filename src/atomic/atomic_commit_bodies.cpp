/*
 * Runs each operation inside one `db.with` call, which supplies the connection. Identities and
 * revision lists are passed on unchecked, so their bounds must be tested before these bodies run.
 */
#include "atomic/atomic_commit_bodies.h"

#include "db/db.h"

namespace qm::storage {

AtomicCommitResult atomic_commit_blocking(Db& db, const AtomicCommitInput& input) {
  return db.with([&](sql::Connection& conn) { return run_atomic_commit(conn, input); });
}

std::optional<AtomicReceipt> atomic_receipt_get_blocking(Db& db, const std::string& owner, const std::string& id) {
  return db.with([&](sql::Connection& conn) { return read_atomic_receipt(conn, owner, id); });
}

std::vector<std::string> atomic_aggregate_revisions_blocking(Db& db, const std::vector<AggregateReference>& aggregates) {
  return db.with([&](sql::Connection& conn) { return read_aggregate_revisions(conn, aggregates); });
}

}  // namespace qm::storage
