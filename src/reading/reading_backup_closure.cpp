/*
 * Matches prepared closure events to the pending buckets and commits them with payloads built from
 * the stored sessions. The close keys the closures by bucket, bounds the table, reads it into a
 * map ordered by the same key type and compares the two key sets. It then walks the closures in
 * stamp order: clock check, payload, flush. Identity and stamp come from the caller, the amounts
 * from the table, so a stale payload does not reach the log.
 */
#include "reading/reading_backup_closure.h"

#include <algorithm>
#include <map>
#include <optional>
#include <utility>

#include "core/command_error.h"
#include "core/time.h"
#include "core/transaction.h"
#include "db/query.h"
#include "events/local_event_guard.h"
#include "events/projector_payload.h"
#include "json/number_format.h"
#include "reading/reading_queries.h"

namespace qm::reading {

namespace {

using events::EventRow;

constexpr std::size_t kMaxClosures = 100'000;
constexpr std::size_t kMaxPendingRows = 100'000;
constexpr std::int64_t kMaxPendingBytes = 64 * 1024 * 1024;
constexpr std::size_t kMaxBookIdBytes = 4096;
constexpr std::size_t kLocalDayBytes = 10;

CommandError invalid_closure() { return CommandError::backup_incomplete("invalid reading closure for backup"); }
CommandError catalogue_changed() {
  return CommandError::backup_changed("pending reading catalog or event clock changed");
}

ReadingBucketKey key_of(const PendingReadingSession& s) { return {s.book_id, s.local_day, s.local_hour}; }

// The table is measured by the lengths alone before any row is read in full.
void check_pending_table_bounds(sql::Connection& conn) {
  // CAST AS BLOB makes length() count bytes; on text it would count characters. The LIMIT is one
  // above kMaxPendingRows, so 100,000 rows pass and one more reveals an oversized table; the two
  // numbers have to change together.
  auto st = db::prepare_statement(
      conn,
      "SELECT length(CAST(book_id AS BLOB))+length(CAST(local_day AS BLOB))+coalesce(length(CAST(progress_json AS "
      "BLOB)),0) FROM reading_sessions_pending LIMIT 100001");
  std::size_t rows = 0;
  std::int64_t bytes = 0;
  for (std::int64_t length : db::query_rows(st, {}, [](const db::Row& r) { return r.integer(0); })) {
    bytes += length;
    if (++rows > kMaxPendingRows || bytes > kMaxPendingBytes) throw invalid_closure();
  }
}

// The buckets that hold something to close, by key.
std::map<ReadingBucketKey, PendingReadingSession> pending_catalogue(sql::Connection& conn) {
  std::map<ReadingBucketKey, PendingReadingSession> catalogue;
  for (PendingReadingSession& s : read_pending_reading_sessions(conn)) {
    // Such a row needs no closure and is left to the DELETE at the end of the close. That DELETE
    // matches ms=0, so a negative ms without progress would stay behind and fail the final
    // emptiness check.
    if (s.ms <= 0 && s.progress.is_null()) continue;
    // The key copies its strings, so it has to be built before the session is moved into the map.
    ReadingBucketKey key = key_of(s);
    catalogue.emplace(std::move(key), std::move(s));
  }
  return catalogue;
}

}  // namespace

void ensure_no_pending_reading_sessions(sql::Connection& conn) {
  if (reading::query_has_pending_reading_sessions_for_backup(conn))
    throw CommandError::backup_incomplete("close pending reading sessions before backup capture or merge planning");
}

ReadingBucketKey validate_reading_closure(const EventRow& closure) {
  if (closure.type != "book.sessionRecorded" || closure.origin != "system" || closure.aggregate_type != "book")
    throw invalid_closure();
  const nlohmann::json* book_id = events::payload_member(closure.payload, "bookId");
  const nlohmann::json* local_day = events::payload_member(closure.payload, "localDay");
  const std::optional<std::int64_t> local_hour = events::payload_i64(closure.payload, "localHour");
  if (book_id == nullptr || !book_id->is_string() || local_day == nullptr || !local_day->is_string() ||
      !local_hour)
    throw invalid_closure();
  const auto& book = book_id->get_ref<const std::string&>();
  const auto& day = local_day->get_ref<const std::string&>();
  // The day is checked for length alone; whether the key names a real bucket is settled later
  // against the table.
  if (book.empty() || book.size() > kMaxBookIdBytes || closure.aggregate_id != book ||
      day.size() != kLocalDayBytes || *local_hour < 0 || *local_hour >= kHoursPerDay)
    throw invalid_closure();
  return {book, day, *local_hour};
}

nlohmann::json reading_closure_payload(const PendingReadingSession& s) {
  if (s.ms < 0 || s.ms >= json::kExactIntegerBound || s.last_at < s.started_at ||
      !(s.progress.is_null() || s.progress.is_object()))
    throw invalid_closure();
  nlohmann::json payload = {{"bookId", s.book_id},     {"endedAt", s.last_at}, {"localDay", s.local_day},
                            {"localHour", s.local_hour}, {"ms", s.ms},          {"startedAt", s.started_at}};
  if (s.progress.is_object()) {
    nlohmann::json progress = s.progress;
    // Overwrites an observedAt already inside the stored progress; without a position_at, a
    // last_at of 900 gives 900.
    progress["observedAt"] = s.position_at.value_or(s.last_at);
    payload["progress"] = std::move(progress);
  }
  return payload;
}

std::vector<EventRow> close_pending_reading_sessions_for_backup(sql::Connection& conn,
                                                                std::vector<EventRow> closures) {
  if (closures.size() > kMaxClosures) throw invalid_closure();
  std::map<ReadingBucketKey, std::size_t> by_key;
  // Two closures for one bucket fail here, before the transaction opens. The map holds indexes
  // into closures, so that vector must not be reordered afterwards.
  for (std::size_t i = 0; i < closures.size(); ++i)
    if (!by_key.emplace(validate_reading_closure(closures[i]), i).second) throw invalid_closure();

  return sql::in_immediate_transaction(conn, [&] {
    check_pending_table_bounds(conn);
    std::map<ReadingBucketKey, PendingReadingSession> catalogue = pending_catalogue(conn);
    // Both maps sort by the same key, so comparing them pairwise compares the sets: a bucket
    // without a closure fails, and so does a closure without a bucket. An empty catalogue skips
    // the test; the loop then passes over the closures and the result is empty, so repeating a
    // finished close succeeds.
    if (!catalogue.empty() &&
        !std::ranges::equal(catalogue, by_key, [](const auto& a, const auto& b) { return a.first == b.first; }))
      throw catalogue_changed();

    // Clock order; closures with equal stamps keep their bucket order.
    std::vector<std::pair<const ReadingBucketKey*, std::size_t>> order;
    order.reserve(by_key.size());
    for (const auto& [key, index] : by_key) order.emplace_back(&key, index);
    std::ranges::stable_sort(order, {}, [&](const auto& entry) -> const events::Hlc& { return closures[entry.second].hlc; });

    std::vector<EventRow> committed;
    committed.reserve(order.size());
    // Each flush runs before the next clock check, so a closure is checked against a log that
    // already holds those ordered before it.
    for (const auto& [key, index] : order) {
      const auto row = catalogue.find(*key);
      if (row == catalogue.end()) continue;
      const PendingReadingSession session = std::move(row->second);
      catalogue.erase(row);
      EventRow& closure = closures[index];
      try {
        events::check_local_decision_clock(conn, closure);
      } catch (CommandError& e) {
        throw reading::pending_reading_sessions_error(std::move(e));
      }
      closure.payload = reading_closure_payload(session);
      reading_session_flush(conn, std::span<const EventRow>(&closure, 1));
      committed.push_back(std::move(closure));
    }
    // What is left holds nothing to close: no time and no usable progress.
    conn.exec(
        "DELETE FROM reading_sessions_pending WHERE ms=0 AND (progress_json IS NULL OR progress_json='null' OR "
        "json_valid(progress_json) = 0)");
    // Throwing here undoes the flushes too, so a row that survived both its flush and the DELETE
    // cancels the whole close.
    ensure_no_pending_reading_sessions(conn);
    return committed;
  });
}

}  // namespace qm::reading
