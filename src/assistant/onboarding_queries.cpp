/*
 * Looks up one receipt with a single cached SELECT and copies its columns into a row that owns its
 * text.
 */
#include "assistant/onboarding_queries.h"

#include "db/query.h"

namespace qm::assistant {

std::optional<OnboardingReceiptRow> query_onboarding_receipt_row(sql::Connection& conn, std::string_view owner,
                                                                 std::string_view submission_id) {
  sql::CachedStatement st = db::prepare_cached_statement(
      conn, "SELECT request_hash,revision,memory_ids_json FROM onboarding_receipts WHERE owner=?1 AND submission_id=?2");
  // Columns are read by position, so the SELECT list and these indexes must change together.
  return db::query_row_optional(*st, {owner, submission_id}, [](const db::Row& r) {
    return OnboardingReceiptRow{r.text(0), r.text(1), r.text(2)};
  });
}

}  // namespace qm::assistant
