/*
 * Runs the feed's prepared statements and builds records from their columns by position, so the
 * indexes here have to follow the select lists of the matching SQL constants.
 */
#include "plugin_data/capability_change_queries.h"

namespace qm::plugin_data {

using db::Row;

std::string query_capability_change_epoch(sql::Statement& st) {
  return db::query_row(st, {}, [](const Row& r) { return r.text(0); });
}

std::string query_new_cursor_token(sql::Statement& st) {
  return db::query_row(st, {}, [](const Row& r) { return r.text(0); });
}

std::optional<ChangeCursorRow> query_capability_change_cursor(sql::Statement& st, std::string_view token,
                                                              std::string_view owner) {
  return db::query_row_optional(st, {token, owner}, [](const Row& r) {
    return ChangeCursorRow{r.text(0), r.integer(1), r.text(2)};
  });
}

CapabilityChangeBounds query_capability_change_seq_range(sql::Statement& st) {
  // An aggregate without GROUP BY yields a row even from an empty table: a journal emptied after
  // position 40 gives {0, 40}.
  return db::query_row(st, {}, [](const Row& r) { return CapabilityChangeBounds{r.integer(0), r.integer(1)}; });
}

std::int64_t query_capability_change_last_seq(sql::Statement& st) {
  return db::query_row(st, {}, [](const Row& r) { return r.integer(0); });
}

CapabilityChangeBounds read_capability_change_bounds(sql::Connection& conn) {
  sql::Statement st = db::prepare_statement(conn, kCapabilityChangeSeqRangeSql);
  return query_capability_change_seq_range(st);
}

CapabilityChangeRow map_capability_change_row(const Row& row) {
  // Column 0 is the feed position and stays beside the change; columns 4 to 7 may be NULL and then
  // become empty optionals.
  return {row.integer(0),
          {row.text(1), row.text(2), row.text(3), row.optional_text(4), row.optional_text(5), row.optional_text(6),
           row.optional_text(7)}};
}

}  // namespace qm::plugin_data
