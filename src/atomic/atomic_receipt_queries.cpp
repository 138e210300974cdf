#include "atomic/atomic_receipt_queries.h"

#include "db/query.h"

namespace qm::atomic {

std::optional<AtomicReceiptRow> query_atomic_receipt_row(sql::Statement& st, std::string_view owner,
                                                         std::string_view id) {
  return db::query_row_optional(st, {owner, id}, [](const db::Row& r) {
    return AtomicReceiptRow{r.text(0), r.text(1), r.text(2)};
  });
}

std::optional<AtomicReceiptHash> query_atomic_receipt_hash(sql::Connection& conn, std::string_view owner,
                                                           std::string_view id) {
  sql::CachedStatement st = db::prepare_cached_statement(
      conn, "SELECT request_hash, receipt_json FROM atomic_receipts WHERE owner=?1 AND id=?2");
  return db::query_row_optional(*st, {owner, id}, [](const db::Row& r) { return AtomicReceiptHash{r.text(0), r.text(1)}; });
}

std::int64_t query_atomic_receipts_size(sql::Connection& conn, std::string_view owner) {
  // Counted in bytes, not in SQLite's characters of length(text): the quota adds the request's byte size,
  // and a receipt of non-ASCII text must not pass the byte quota by counting fewer characters.
  sql::Statement st = db::prepare_statement(
      conn,
      "SELECT COALESCE(sum(length(CAST(metadata_json AS BLOB))+length(CAST(receipt_json AS BLOB))),0) "
      "FROM atomic_receipts WHERE owner=?1");
  return db::query_row(st, {owner}, [](const db::Row& r) { return r.integer(0); });
}

}  // namespace qm::atomic