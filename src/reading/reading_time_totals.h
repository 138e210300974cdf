// The reading-time tables as rows: `ReadingTimeWire` {totals, daily, hourly}, the whole content of
// reading_time_totals, reading_time_daily and reading_time_hourly (or one book's share of it), which the
// load and the scope answer and the import takes back, so that a load followed by an import restores the
// tables row for row. The tables themselves are projections that the projector fills from reading events.
//
// Both reads run on the connection held under the `Db` lock; load_reading_time runs in the caller's
// transaction, reading_time_scope_tx in one of its own. Failures are thrown as CommandError.
#pragma once

#include <optional>
#include <string_view>
#include <vector>

#include "core/sqlite.h"
#include "json/record.h"
#include "reading/reading_queries.h"

namespace qm::reading {

struct ReadingTimeWire {
  std::vector<reading::ReadingTimeTotalRow> totals;
  std::vector<reading::ReadingTimeDailyRow> daily;
  std::vector<reading::ReadingTimeHourlyRow> hourly;
};

constexpr auto describe_record(json::RecordTag<ReadingTimeWire>) {
  using namespace qm::json;
  return record<ReadingTimeWire>("ReadingTimeWire", Unknown::ignore, member("totals", &ReadingTimeWire::totals),
                                 member("daily", &ReadingTimeWire::daily),
                                 member("hourly", &ReadingTimeWire::hourly));
}

// A book id the reading-time reads accept: something besides Unicode white space, and at most 256
// UTF-16 code units (the web application's measure).
bool is_valid_reading_book_id(std::string_view book_id);

// Every row of the three tables, or of one book, sorted by book id and then by day or hour.
ReadingTimeWire load_reading_time(sql::Connection& conn, std::optional<std::string_view> book_id);

// The checked read of one book's history (or all books' without an id), in one transaction: the id is
// checked first ("reading/invalid-time-query" "Invalid reading history book", nothing read), then the
// projections must be current ("reading/stats-stale" "Reading history is recovering") and the book must
// exist, aliases not followed ("library/book-not-found" "Unknown reading history book").
ReadingTimeWire reading_time_scope_tx(sql::Connection& conn, std::optional<std::string_view> book_id);

}  // namespace qm::reading
