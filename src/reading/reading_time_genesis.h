// Reading time the log does not explain: the import that replaces the three reading-time tables, and the
// genesis that turns the time they hold beyond what the log's reading events give into "book.timeRecorded"
// events (origin "system"), so that a rebuild of the projections from the log keeps it and sync carries
// it to other devices. Genesis runs once per device between imports (the stamp
// local_device.reading_time_genesis_at); it measures the explained time by replaying every reading event
// in a transaction it rolls back, spreads each book's unexplained remainder over the days and hours where
// the tables hold it, and appends the events without applying them (the tables already hold that time).
//
// Every function runs on the connection held under the `Db` lock. Failures are thrown as CommandError.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "core/sqlite.h"
#include "reading/reading_time_totals.h"

namespace qm::reading {

// The log target of genesis' warnings.
inline constexpr std::string_view kReadingTimeTarget = "quire_mark_desktop_lib::storage::reading_time";

using DayAmounts = std::vector<std::pair<std::string, std::int64_t>>;    // (local day, ms)
using HourAmounts = std::vector<std::pair<std::int64_t, std::int64_t>>;  // (local hour, ms)

// The positive rows of the tables, by book id: days in ascending order, hours in ascending order (so
// that remainders land on the same hours every time), and every book's (first start, last end).
struct ReadingTimeMaps {
  std::map<std::string, DayAmounts> daily;
  std::map<std::string, HourAmounts> hourly;
  std::map<std::string, std::pair<std::optional<std::int64_t>, std::optional<std::int64_t>>> totals;
};
ReadingTimeMaps load_reading_time_maps(sql::Connection& conn);

// For each baseline pair in order, its ms less the explained ms of the same day (or hour), kept when the
// remainder is above 0.
DayAmounts daily_reading_residual(const DayAmounts& baseline, const DayAmounts* explained);
HourAmounts hourly_reading_residual(const HourAmounts& baseline, const HourAmounts* explained);

// One cell of a book's remainder.
struct ReadingTimeCell {
  std::string local_day;
  std::int64_t local_hour = 0;
  std::int64_t ms = 0;
  friend bool operator==(const ReadingTimeCell&, const ReadingTimeCell&) = default;
};
// Spreads a book's daily remainder over its hourly remainder (all of it on hour 0 without one) in
// proportion, so that each day's cells add up to that day's remainder; cells of at least 1 ms, days in
// order and hours in their list order. Empty when the hours carry nothing.
std::vector<ReadingTimeCell> allocate_reading_remainder(const DayAmounts& days, const HourAmounts& hours);

// Replaces the three tables with the wire's rows (a negative amount stored as 0) and clears the genesis
// stamp, in one transaction. A repeated key fails with SQLite's constraint error ("db/error") and changes
// nothing.
void import_reading_time(sql::Connection& conn, const ReadingTimeWire& wire);

// Genesis; answers how many of the events it built the log accepted (an event whose id or stamp the log
// already holds is not counted, and is named in a warning). 0 at once while the stamp is set.
std::uint64_t record_reading_time_genesis(sql::Connection& conn);

}  // namespace qm::reading
