// Row policies: the rule under which the restore review offers a compared row and the apply treats it.
// Most rows take their table's policy from a fixed catalogue of exact table names; the rows of the two
// preference tables take one from their key. The row scan stores the policy's name in row_matches; the
// review, choices, check and apply parse it back. A table without a policy (one a newer schema added,
// or "sqlite_stat3") makes the planning refuse the database rather than guess.
//
// Pure functions of their arguments; safe on any thread. RowPolicy and row_policy_name live with the
// plan records (restore/base/plan_side_databases.h).
#pragma once

#include <span>
#include <string_view>

#include "restore/base/plan_side_databases.h"

namespace qm::restore {

// The name's policy, compared whole, byte for byte and case-sensitively. Throws "internal" "unknown
// backup row policy" for anything else (a side database this program did not write).
RowPolicy parse_row_policy(std::string_view name);

// One table of the catalogue and its policy.
struct TablePolicy {
  std::string_view table;
  RowPolicy policy;
};
// The whole catalogue: every table the schema and the open create, each once.
std::span<const TablePolicy> table_policies();

// The policy of a table by its exact name. Throws "backup/incomplete" "backup table has no merge policy:
// " followed by the name for a table outside the catalogue.
RowPolicy table_row_policy(std::string_view table);

// The policy of one row of "app_kv" or "synced_preferences" by its key (prefixes compared byte for byte
// at the start of the key). Never fails; the row scan asks it only for these two tables.
RowPolicy preference_row_policy(std::string_view table, std::string_view key);

}  // namespace qm::restore
