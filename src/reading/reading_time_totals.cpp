/*
 * Reads the three reading-time tables into one ReadingTimeWire. `reading_time_scope_tx` checks the
 * request and opens the transaction, then calls `load_reading_time`, which checks nothing itself.
 * The load runs three separate queries, so it depends on the surrounding transaction for their
 * rows to agree.
 */
#include "reading/reading_time_totals.h"

#include "core/command_error.h"
#include "core/transaction.h"
#include "core/utf8.h"
#include "db/query.h"
#include "events/projection_state.h"
#include "library/library_queries.h"

namespace qm::reading {

namespace {

constexpr std::size_t kMaxBookIdUnits = 256;

// Binds the optional id as the statement's only parameter; `map` turns each row into the element
// type of the result.
template <class Map>
auto rows_of(sql::Connection& conn, std::string_view sql, std::optional<std::string_view> book_id, Map map) {
  auto st = db::prepare_statement(conn, sql);
  return db::query_rows(st, {book_id}, map);
}

}  // namespace

bool is_valid_reading_book_id(std::string_view book_id) {
  // A character outside the Basic Multilingual Plane counts as two units, so 128 such characters
  // fit and 129 do not.
  return !trim_unicode_white_space(book_id).empty() && utf16_length(book_id) <= kMaxBookIdUnits;
}

ReadingTimeWire load_reading_time(sql::Connection& conn, std::optional<std::string_view> book_id) {
  ReadingTimeWire wire;
  wire.totals = rows_of(conn, reading::kReadingTimeTotalsSql, book_id, reading::map_reading_time_total_row);
  wire.daily = rows_of(conn, reading::kReadingTimeDailySql, book_id, reading::map_reading_time_daily_row);
  wire.hourly = rows_of(conn, reading::kReadingTimeHourlySql, book_id, reading::map_reading_time_hourly_row);
  return wire;
}

ReadingTimeWire reading_time_scope_tx(sql::Connection& conn, std::optional<std::string_view> book_id) {
  if (book_id && !is_valid_reading_book_id(*book_id))
    throw CommandError::reading_invalid_time_query("Invalid reading history book");
  return sql::in_deferred_transaction(conn, [&] {
    if (events::projections_stale(conn)) throw CommandError::reading_stats_stale("Reading history is recovering");
    if (book_id && !library::query_book_exists_for_reading(conn, *book_id))
      throw CommandError::library_book_not_found("Unknown reading history book");
    return load_reading_time(conn, book_id);
  });
}

}  // namespace qm::reading
