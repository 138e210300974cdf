// The push states of domain events (`event_sync_state`, one row per event that takes part in sync):
// "pending" until pushed, "failed" after a failed push, "synced" once the relay confirmed it under a
// sequence number, "unverified" after an account change until the web application has checked it. The
// outbox page, the marking of outcomes, the verification after an adoption and the outbox counts (which
// also count the blobs of blob_push_states.h under the same participation rule).
//
// Store functions on the connection the caller holds (the `Db` lock); database errors are thrown through
// map_db_error. Ids without a row and rows in another state are no errors: only what matches changes.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "core/sqlite.h"
#include "events/event_row.h"
#include "json/record.h"

namespace qm::sync {

// An event id and the relay's sequence number for it (a signed 64-bit integer, stored as decimal text).
using EventSeqPair = std::pair<std::string, std::int64_t>;

// `list_outbox_events`: the pending and failed events, oldest stamp first, at most `limit` (0 none, a
// negative limit all). A stored payload that is not JSON arrives as null.
std::vector<events::EventRow> list_outbox_events(sql::Connection& conn, std::int64_t limit);

// `mark_events_pushed`: each named event becomes "synced" with its number, in the given order (the later
// of two pairs for one id stays), in one transaction.
void mark_events_pushed(sql::Connection& conn, std::span<const EventSeqPair> assigned);

// `mark_events_push_failed`: each named event becomes "failed" with `error`; its remote id and push time
// stay. One transaction.
void mark_events_push_failed(sql::Connection& conn, std::span<const std::string> event_ids, std::string_view error);

// `list_unverified_events`: ids of the unverified events, oldest update first, at most `limit`.
std::vector<std::string> list_unverified_events(sql::Connection& conn, std::int64_t limit);

// `resolve_event_push_states`: unverified events named in `known` become "synced" with their number, then
// unverified events named in `missing` become "pending"; one transaction.
void resolve_event_push_states(sql::Connection& conn, std::span<const EventSeqPair> known,
                               std::span<const std::string> missing);

// Every unverified event back to "pending" in one statement; the number of rows changed.
std::int64_t assume_events_missing(sql::Connection& conn);

// The reply of sync_outbox_counts.
struct OutboxCounts {
  std::int64_t events = 0;             // events in the outbox
  std::int64_t blobs = 0;              // participating blobs in the outbox
  std::int64_t unverified_events = 0;
  std::int64_t unverified_blobs = 0;   // participating unverified blobs
  friend bool operator==(const OutboxCounts&, const OutboxCounts&) = default;
};

constexpr auto describe_record(json::RecordTag<OutboxCounts>) {
  using namespace qm::json;
  return record<OutboxCounts>("OutboxCounts", Unknown::ignore,
                              member("events", &OutboxCounts::events),
                              member("blobs", &OutboxCounts::blobs),
                              member("unverifiedEvents", &OutboxCounts::unverified_events),
                              member("unverifiedBlobs", &OutboxCounts::unverified_blobs));
}

// `count_sync_outbox`: the four counts, under the caller's one lock hold.
OutboxCounts count_sync_outbox(sql::Connection& conn);

}  // namespace qm::sync
