/*
 * Replaces the reading-time tables from an import, and records as events the time in them that the
 * log cannot account for. Genesis loads the tables as a baseline, obtains the log's own amounts
 * from a replay that is rolled back, and subtracts the two per book, by day and by hour. The
 * remainder is spread over day-and-hour cells, and each cell becomes one event. The stamp in
 * local_device links the two entry points: genesis does nothing while it is set, and an import
 * clears it.
 */
#include "reading/reading_time_genesis.h"

#include <nlohmann/json.hpp>

#include <algorithm>

#include "core/log.h"
#include "core/transaction.h"
#include "core/uuid.h"
#include "db/local_device.h"
#include "db/query.h"
#include "events/event_log.h"
#include "events/event_queries.h"
#include "events/event_row.h"
#include "events/projector.h"

namespace qm::reading {

namespace {

using events::EventRow;
using db::Row;
// The allocation forms products of two 64-bit amounts.
using Wide = __int128;

// Subtracts per key and keeps the baseline's order. With a baseline of 500 and 200 explained, 300
// stays; with 600 explained the key is dropped, so a surplus on one day does not offset another. A
// null explained means the log gave nothing for the book.
template <class Key>
std::vector<std::pair<Key, std::int64_t>> residual(const std::vector<std::pair<Key, std::int64_t>>& baseline,
                                                   const std::vector<std::pair<Key, std::int64_t>>* explained) {
  std::vector<std::pair<Key, std::int64_t>> out;
  for (const auto& [key, ms] : baseline) {
    std::int64_t known = 0;
    if (explained != nullptr) {
      const auto it = std::find_if(explained->begin(), explained->end(), [&](const auto& e) { return e.first == key; });
      if (it != explained->end()) known = it->second;
    }
    // Both sides hold positive rows only, so the difference cannot overflow.
    if (ms - known > 0) out.emplace_back(key, ms - known);
  }
  return out;
}

// The pointer refers into the map, so the map has to outlive it; null stands for a missing key.
template <class Map>
const typename Map::mapped_type* find_in(const Map& map, const std::string& key) {
  const auto it = map.find(key);
  return it == map.end() ? nullptr : &it->second;
}

std::optional<std::string> genesis_stamp(sql::Connection& conn) {
  auto st = db::prepare_statement(conn, "SELECT reading_time_genesis_at FROM local_device WHERE id = 1");
  auto stamp = db::query_row_optional(st, {}, [](const Row& r) { return r.optional_text(0); });
  // The outer optional is the row and the inner one the column, so a missing row and a NULL stamp
  // both read as not yet done.
  return stamp ? *stamp : std::nullopt;
}

// The explained maps: every reading event of the log replayed onto emptied tables, then rolled back.
ReadingTimeMaps explained_by_log(sql::Connection& conn) {
  return sql::in_rolled_back_transaction(conn, [&] {
    // Amounts left in the tables would be counted as explained by the log.
    for (std::string_view table : {"reading_time_totals", "reading_time_daily", "reading_time_hourly"})
      conn.exec("DELETE FROM " + std::string(table));
    auto st = db::prepare_statement(conn,
                                         "SELECT * FROM domain_events "
                                         "WHERE type IN ('book.timeRecorded', 'book.sessionRecorded') "
                                         "ORDER BY hlc_wall_ms, hlc_counter, hlc_device");
    for (const EventRow& event : db::query_rows(st, {}, events::domain_event_from_row))
      events::apply_domain_event(conn, event);
    // Has to run inside the transaction, since the replayed amounts vanish with the rollback.
    return load_reading_time_maps(conn);
  });
}

// The instants of a book's n events: the first gets the start, the last the end, the others the middle.
struct CellTimes {
  std::int64_t start;
  std::int64_t end;
  std::int64_t mid;
};
CellTimes cell_times(const std::pair<std::optional<std::int64_t>, std::optional<std::int64_t>>* totals) {
  const std::optional<std::int64_t> first = totals ? totals->first : std::nullopt;
  const std::optional<std::int64_t> last = totals ? totals->second : std::nullopt;
  // A missing start counts as 0 and a missing end falls back to the start: an end of 900 alone
  // gives start 0, end 900 and mid 0.
  CellTimes t{first.value_or(0), last ? *last : first.value_or(0), first.value_or(0)};
  // Going through Wide keeps the subtraction from overflowing; 1000 and 2001 give 1500.
  if (first && last) t.mid = static_cast<std::int64_t>(Wide{*first} + (Wide{*last} - Wide{*first}) / 2);
  return t;
}

EventRow genesis_event(const std::string& book_id, const ReadingTimeCell& cell, std::int64_t at,
                       std::int64_t counter, const std::string& device_id) {
  EventRow e;
  e.id = new_uuid_v4();
  e.type = "book.timeRecorded";
  // The stamp's wall time is raised to at least 1 while atEpochMs keeps the raw instant, so a book
  // without times gets wall 1 and atEpochMs 0.
  e.hlc = events::Hlc{std::max<std::int64_t>(at, 1), counter, device_id};
  e.created_at = events::format_epoch_ms_utc(e.hlc.wall_ms);
  e.aggregate_type = "book";
  e.aggregate_id = book_id;
  e.origin = "system";
  e.payload = {{"atEpochMs", at},
               {"bookId", book_id},
               {"localDay", cell.local_day},
               {"localHour", cell.local_hour},
               {"ms", cell.ms}};
  return e;
}

}  // namespace

ReadingTimeMaps load_reading_time_maps(sql::Connection& conn) {
  ReadingTimeMaps maps;
  {
    // A book without a positive day gets no entry in daily, and genesis, which iterates over
    // daily, passes it by. The totals below are not filtered.
    auto st = db::prepare_statement(
        conn, "SELECT book_id, local_day, ms FROM reading_time_daily WHERE ms > 0 ORDER BY local_day");
    for (auto& row : db::query_rows(st, {}, reading::map_reading_time_daily_row))
      maps.daily[row.book_id].emplace_back(std::move(row.local_day), row.ms);
  }
  {
    auto st = db::prepare_statement(
        conn, "SELECT book_id, local_hour, ms FROM reading_time_hourly WHERE ms > 0 ORDER BY local_hour");
    for (auto& row : db::query_rows(st, {}, reading::map_reading_time_hourly_row))
      maps.hourly[row.book_id].emplace_back(row.local_hour, row.ms);
  }
  {
    auto st = db::prepare_statement(conn, "SELECT book_id, first_started_at, last_read_at FROM reading_time_totals");
    const auto rows = db::query_rows(st, {}, [](const Row& r) {
      return std::pair{r.text(0), std::pair{r.optional_integer(1), r.optional_integer(2)}};
    });
    maps.totals.insert(rows.begin(), rows.end());
  }
  return maps;
}

DayAmounts daily_reading_residual(const DayAmounts& baseline, const DayAmounts* explained) {
  return residual(baseline, explained);
}

HourAmounts hourly_reading_residual(const HourAmounts& baseline, const HourAmounts* explained) {
  return residual(baseline, explained);
}

// Works in integers, in three passes, so that each day keeps its exact sum. Take days A=10 and B=5
// with hours 9 and 10 at 1 ms each: the shares are 1*15/2=7 apiece. Pass one gives A 4+4 and B
// 2+2, leaving A short by 2, B by 1, and each hour with 1 spare. Pass two hands both spares to A,
// making 5+5. Pass three puts B's last 1 ms on hour 10, the later of the equal shares, making 2+3.
std::vector<ReadingTimeCell> allocate_reading_remainder(const DayAmounts& days, const HourAmounts& hours) {
  Wide total = 0;  // S
  for (const auto& d : days) total += d.second;
  std::vector<std::int64_t> hour_of;
  std::vector<Wide> hour_ms;
  if (hours.empty()) {
    hour_of.push_back(0);
    hour_ms.push_back(total);
  }
  for (const auto& [hour, ms] : hours) {
    hour_of.push_back(hour);
    hour_ms.push_back(ms);
  }
  Wide hour_total = 0;  // Z
  for (Wide ms : hour_ms) hour_total += ms;
  if (hour_total <= 0) return {};

  const std::size_t nd = days.size();
  const std::size_t nh = hour_ms.size();
  std::vector<Wide> share(nh);
  // Scales the hours to the days' total, because the two remainders can differ in sum. Division
  // rounds down, so the shares add up to at most that total.
  for (std::size_t h = 0; h < nh; ++h) share[h] = hour_ms[h] * total / hour_total;

  // Proportional cells first, then what each day still lacks from the hours' spare share, then the
  // rounding leftover on the hour with the largest share (the last of equals).
  std::vector<std::vector<Wide>> cell(nd, std::vector<Wide>(nh));
  std::vector<Wide> rest(nd);
  std::vector<Wide> spare = share;
  // Keeps the division defined when the days sum to 0.
  const Wide divisor = std::max<Wide>(total, 1);
  for (std::size_t d = 0; d < nd; ++d) {
    rest[d] = days[d].second;
    for (std::size_t h = 0; h < nh; ++h) {
      cell[d][h] = share[h] * days[d].second / divisor;
      rest[d] -= cell[d][h];
      spare[h] -= cell[d][h];
    }
  }
  // Earlier days draw on the spare first, so the result depends on the order of days and hours.
  for (std::size_t d = 0; d < nd; ++d) {
    for (std::size_t h = 0; h < nh && rest[d] != 0; ++h) {
      const Wide t = std::min(spare[h], rest[d]);
      if (t <= 0) continue;
      cell[d][h] += t;
      rest[d] -= t;
      spare[h] -= t;
    }
  }
  std::size_t largest = 0;
  for (std::size_t h = 0; h < nh; ++h)
    if (share[h] >= share[largest]) largest = h;
  for (std::size_t d = 0; d < nd; ++d)
    if (rest[d] > 0) cell[d][largest] += rest[d];

  std::vector<ReadingTimeCell> cells;
  for (std::size_t d = 0; d < nd; ++d)
    for (std::size_t h = 0; h < nh; ++h)
      if (cell[d][h] >= 1) cells.push_back({days[d].first, hour_of[h], static_cast<std::int64_t>(cell[d][h])});
  return cells;
}

void import_reading_time(sql::Connection& conn, const ReadingTimeWire& wire) {
  sql::in_deferred_transaction(conn, [&] {
    conn.exec("DELETE FROM reading_time_totals; DELETE FROM reading_time_daily; DELETE FROM reading_time_hourly;");
    // A negative amount in the wire is stored as 0: the sums never go below nothing read.
    {
      auto st = db::prepare_statement(conn,
                                      "INSERT INTO reading_time_totals (book_id, total_ms, first_started_at, "
                                      "last_read_at) VALUES (?1,MAX(0,?2),?3,?4)");
      for (const auto& r : wire.totals) db::execute(st, {r.book_id, r.total_ms, r.first_started_at, r.last_read_at});
    }
    {
      auto st = db::prepare_statement(conn, "INSERT INTO reading_time_daily (book_id, local_day, ms) VALUES (?1,?2,MAX(0,?3))");
      for (const auto& r : wire.daily) db::execute(st, {r.book_id, r.local_day, r.ms});
    }
    {
      auto st =
          db::prepare_statement(conn, "INSERT INTO reading_time_hourly (book_id, local_hour, ms) VALUES (?1,?2,MAX(0,?3))");
      for (const auto& r : wire.hourly) db::execute(st, {r.book_id, r.local_hour, r.ms});
    }
    // Cleared together with the new rows, so the next genesis measures the imported amounts
    // instead of returning 0.
    conn.exec("UPDATE local_device SET reading_time_genesis_at = NULL WHERE id = 1");
  });
}

std::uint64_t record_reading_time_genesis(sql::Connection& conn) {
  const std::string device_id = db::ensure_local_device(conn);
  if (genesis_stamp(conn)) return 0;

  std::uint64_t accepted = 0;
  const ReadingTimeMaps baseline = load_reading_time_maps(conn);
  if (!baseline.daily.empty()) {
    const ReadingTimeMaps explained = explained_by_log(conn);
    std::vector<EventRow> built;
    // Runs on across all books, so events that share an instant still get distinct stamps.
    std::int64_t counter = 0;
    for (const auto& [book_id, days] : baseline.daily) {  // ascending byte order of the book id
      const DayAmounts day_rest = daily_reading_residual(days, find_in(explained.daily, book_id));
      if (day_rest.empty()) continue;
      const HourAmounts* hours = find_in(baseline.hourly, book_id);
      // An empty hourly remainder sends the book's day amounts to hour 0.
      const HourAmounts hour_rest = hours ? hourly_reading_residual(*hours, find_in(explained.hourly, book_id)) : HourAmounts{};
      const std::vector<ReadingTimeCell> cells = allocate_reading_remainder(day_rest, hour_rest);
      const CellTimes times = cell_times(find_in(baseline.totals, book_id));
      for (std::size_t i = 0; i < cells.size(); ++i) {
        // One cell takes the start, two take start and end, and the middle instant appears from
        // three cells on.
        const std::int64_t at = i == 0 ? times.start : (i + 1 == cells.size() ? times.end : times.mid);
        built.push_back(genesis_event(book_id, cells[i], at, ++counter, device_id));
      }
    }
    if (!built.empty()) {
      accepted = sql::in_deferred_transaction(conn, [&] {
        std::uint64_t appended = 0;
        for (const EventRow& event : built) {
          // A refused event is logged and left out of the count, and the loop goes on with the
          // rest.
          if (events::insert_domain_event(conn, event, /*remote=*/false, std::nullopt)) {
            ++appended;
          } else {
            log::warn(kReadingTimeTarget,
                      "reading time genesis: event {} of book {} was not appended: its id or stamp is already in "
                      "the log",
                      event.id, *event.aggregate_id);
          }
        }
        return appended;
      });
    }
  }
  // Set even when no event was built. It is written after the append, and if a run stops in
  // between, the next one finds the appended events in the replay and counts them as explained.
  conn.exec("UPDATE local_device SET reading_time_genesis_at = strftime('%Y-%m-%dT%H:%M:%fZ','now') WHERE id = 1");
  return accepted;
}

}  // namespace qm::reading
