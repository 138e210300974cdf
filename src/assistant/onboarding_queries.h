// The read of one onboarding receipt, bound to its SQL. Runs on the caller's connection, under the `Db`
// lock the caller holds and inside whatever transaction it has open; writes nothing. Failures are the
// mapped database errors.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "core/sqlite.h"

namespace qm::assistant {

// The stored columns of one receipt; memory_ids_json is parsed by the caller.
struct OnboardingReceiptRow {
  std::string request_hash;
  std::string revision;
  std::string memory_ids_json;
};

// The receipt of (owner, submission id), or absent when none is stored.
std::optional<OnboardingReceiptRow> query_onboarding_receipt_row(sql::Connection& conn, std::string_view owner,
                                                                 std::string_view submission_id);

}  // namespace qm::assistant
