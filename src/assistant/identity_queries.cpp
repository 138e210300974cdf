/*
 * Binds each statement the identity work log needs to the caller's connection, over a pages table
 * keyed by page_index and two single-row tables addressed as id=1. Both page reads go through one
 * helper, so a retry is compared with exactly the text that a read would return.
 */
#include "assistant/identity_queries.h"

#include "db/query.h"

namespace qm::assistant {

namespace {

constexpr std::string_view kWorkPageSql = "SELECT json FROM identity_consolidation_pages WHERE page_index=?1";

std::string stored_work_page(sql::Connection& conn, std::int64_t page_index) {
  sql::Statement st = db::prepare_statement(conn, kWorkPageSql);
  return db::query_row(st, {page_index}, [](const db::Row& r) { return r.text(0); });
}

}  // namespace

std::optional<std::string> query_identity_checkpoint_revision(sql::Connection& conn) {
  sql::Statement st = db::prepare_statement(conn, "SELECT revision FROM identity_consolidation_checkpoint WHERE id=1");
  return db::query_row_optional(st, {}, [](const db::Row& r) { return r.text(0); });
}

std::string query_identity_work_page(sql::Connection& conn, std::int64_t page_index) {
  return stored_work_page(conn, page_index);
}

std::string query_identity_work_page_for_append(sql::Connection& conn, std::int64_t page_index) {
  return stored_work_page(conn, page_index);
}

// Without a work row this changes nothing and returns 0, so the row has to be written first; an
// append that starts a new log does so earlier in the same transaction.
int update_identity_work_page_count(sql::Connection& conn, std::int64_t page_count) {
  sql::Statement st = db::prepare_statement(conn, "UPDATE identity_consolidation_work SET page_count=?1 WHERE id=1");
  return db::execute(st, {page_count});
}

}  // namespace qm::assistant
