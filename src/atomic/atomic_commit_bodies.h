// The storage side of the atomic commit commands: `atomic_commit`, `atomic_receipt_get` and
// `atomic_aggregate_revisions`. The command wrappers (src/commands/atomic_commands.h) decode and bound the
// arguments and run these bodies on the blocking pool through the storage executor.
//
// Each body runs on a pool thread and locks `Db` for its whole work.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "atomic/atomic_commit.h"
#include "atomic/atomic_commit_records.h"

namespace qm::storage {

class Db;

AtomicCommitResult atomic_commit_blocking(Db& db, const AtomicCommitInput& input);
// Null (absent) when no receipt is stored.
std::optional<AtomicReceipt> atomic_receipt_get_blocking(Db& db, const std::string& owner, const std::string& id);
std::vector<std::string> atomic_aggregate_revisions_blocking(Db& db, const std::vector<AggregateReference>& aggregates);

}  // namespace qm::storage
