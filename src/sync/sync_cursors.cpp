/*
 * Stores and reads one cursor row per feed, with the position kept as text. Numeric feeds go
 * through cursor_sequence, which turns that text back into a number; the other two functions pass
 * it through uninterpreted.
 */
#include "sync/sync_cursors.h"

#include "core/decimal_text.h"
#include "db/query.h"

namespace qm::sync {

std::optional<SyncCursor> get_sync_cursor(sql::Connection& conn, std::string_view feed) {
  sql::Statement st = db::prepare_statement(
      conn, "SELECT remote_cursor, hlc_wall_ms, hlc_counter, hlc_device FROM sync_cursors WHERE feed_name = ?1");
  return db::query_row_optional(st, {feed}, [&](const db::Row& r) {
    SyncCursor c{std::string(feed), r.optional_text(0), std::nullopt};
    // The wall time alone decides whether a stamp exists; the counter and device are read only
    // when it is set.
    if (const std::optional<std::int64_t> wall = r.optional_integer(1)) {
      c.hlc = events::Hlc{*wall, r.integer(2), r.optional_text(3).value_or("")};
    }
    return c;
  });
}

void set_sync_cursor(sql::Connection& conn, const SyncCursor& cursor) {
  sql::Statement st = db::prepare_statement(
      conn,
      "INSERT INTO sync_cursors (feed_name, remote_cursor, hlc_wall_ms, hlc_counter, hlc_device, updated_at)\n"
      "VALUES (?1, ?2, ?3, ?4, ?5, strftime('%Y-%m-%dT%H:%M:%fZ','now'))\n"
      "ON CONFLICT(feed_name) DO UPDATE SET remote_cursor = excluded.remote_cursor,\n"
      "  hlc_wall_ms = excluded.hlc_wall_ms, hlc_counter = excluded.hlc_counter,\n"
      "  hlc_device = excluded.hlc_device, updated_at = excluded.updated_at");
  // Points into the caller's cursor, which outlives the statement run below. Without a stamp all
  // three columns are written as NULL, so a stamp stored earlier is erased, not kept.
  const events::Hlc* hlc = cursor.hlc ? &*cursor.hlc : nullptr;
  db::execute(st, {cursor.feed_name, cursor.remote_cursor,
                        hlc ? db::Param(hlc->wall_ms) : db::Param(nullptr),
                        hlc ? db::Param(hlc->counter) : db::Param(nullptr),
                        hlc ? db::Param(hlc->device_id) : db::Param(nullptr)});
}

std::optional<std::int64_t> cursor_sequence(sql::Connection& conn, std::string_view feed) {
  sql::Statement st = db::prepare_statement(conn, "SELECT remote_cursor FROM sync_cursors WHERE feed_name = ?1");
  const auto text = db::query_row_optional(st, {feed}, [](const db::Row& r) { return r.optional_text(0); });
  // The outer optional is empty when the feed has no row, the inner one when the column is NULL;
  // both must be tested before the text is parsed.
  if (!text || !*text) return std::nullopt;
  return parse_decimal_i64(**text);
}

std::optional<std::int64_t> events_pull_seq(sql::Connection& conn) { return cursor_sequence(conn, kEventsFeed); }

}  // namespace qm::sync
