#include "events/log_completeness.h"

#include "db/query.h"

namespace qm::events {

bool query_log_complete(sql::Statement& st) {
  // A device without a profile row never started a backfill: its log is all there is.
  return db::query_row_optional(st, {}, [](const db::Row& r) { return r.integer(0) != 0; }).value_or(true);
}

bool log_complete(sql::Connection& conn) {
  sql::Statement st = db::prepare_statement(conn, kLogCompleteSql);
  return query_log_complete(st);
}

}  // namespace qm::events
