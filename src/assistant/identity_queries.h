// The reads and the one write of the identity work log and of the consolidation checkpoint that the
// work log, the consolidation snapshot and the consolidation commit share, each bound to its SQL.
//
// Every query runs on the caller's connection, under the `Db` lock the caller holds and inside the
// transaction it has open. Failures are the mapped database errors.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "core/sqlite.h"

namespace qm::assistant {

// The revision of the last complete consolidation, absent without the checkpoint row.
std::optional<std::string> query_identity_checkpoint_revision(sql::Connection& conn);

// The stored text of a live page; a missing page is the no-row error (the callers only ask for indexes
// inside the stored range). The read serves the work read, the _for_append form the retry comparison of
// an append.
std::string query_identity_work_page(sql::Connection& conn, std::int64_t page_index);
std::string query_identity_work_page_for_append(sql::Connection& conn, std::int64_t page_index);

// Sets page_count of the work row, right after the page below it was inserted; the changed row count.
int update_identity_work_page_count(sql::Connection& conn, std::int64_t page_count);

}  // namespace qm::assistant
