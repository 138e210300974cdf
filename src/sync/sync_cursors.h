// Pull cursors: how far this device has read each feed of the relay, one row of `sync_cursors` per feed
// name, pairing the relay's own position text with an optional stamp. The web application keeps its
// cursors under any names; the engine itself reads and writes two: "events" (the pull position of the
// relay's event feed, a decimal sequence number) and "events-backfill" (the highest sequence number the
// backfill has appended).
//
// Store functions on the connection the caller holds (the `Db` lock), inside whatever transaction it has
// open; database errors are thrown through map_db_error.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/sqlite.h"
#include "events/event_row.h"
#include "json/record.h"

namespace qm::sync {

inline constexpr std::string_view kEventsFeed = "events";
inline constexpr std::string_view kEventsBackfillFeed = "events-backfill";

// The pull cursor of one feed.
struct SyncCursor {
  std::string feed_name;
  std::optional<std::string> remote_cursor;
  std::optional<events::Hlc> hlc;
  friend bool operator==(const SyncCursor&, const SyncCursor&) = default;
};

constexpr auto describe_record(json::RecordTag<SyncCursor>) {
  using namespace qm::json;
  return record<SyncCursor>("SyncCursor", Unknown::ignore,
                            member("feedName", &SyncCursor::feed_name),
                            member("remoteCursor", &SyncCursor::remote_cursor),
                            member("hlc", &SyncCursor::hlc));
}

// `get_sync_cursor`: the cursor of `feed`, none when the feed has no row. The stamp is none when
// hlc_wall_ms is NULL; otherwise hlc_counter must be an integer and a NULL hlc_device reads as "".
std::optional<SyncCursor> get_sync_cursor(sql::Connection& conn, std::string_view feed);

// `set_sync_cursor`: replaces the whole cursor of its feed (a none remote cursor or stamp writes NULL),
// with updated_at now. Nothing is compared with the stored cursor.
void set_sync_cursor(sql::Connection& conn, const SyncCursor& cursor);

// The remote cursor of `feed` read as a signed decimal number (parse_decimal_i64); none for a missing
// row, a NULL or empty text, or any other text.
std::optional<std::int64_t> cursor_sequence(sql::Connection& conn, std::string_view feed);

// `events_pull_seq`: cursor_sequence of the "events" feed.
std::optional<std::int64_t> events_pull_seq(sql::Connection& conn);

}  // namespace qm::sync
