/*
 * Looks up one merged book id per call and returns the stored keep_id as it stands, without
 * looking that id up in turn.
 */
#include "events/projection_queries.h"

#include "storage/query.h"

namespace qm::events {

using storage::Row;

std::optional<std::string> query_book_alias_target(sql::Connection& conn, std::string_view merged_id) {
  auto st = storage::prepare_statement(conn, "SELECT keep_id FROM book_aliases WHERE merged_id = ?1");
  return storage::query_row_optional(st, {merged_id}, [](const Row& r) { return r.text(0); });
}

}  // namespace qm::events
