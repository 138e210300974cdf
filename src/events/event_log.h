// The event log's write path and its plain reads: `insert_domain_event`, the one way an event enters
// `domain_events`; batches (`append_and_apply_events` inside a caller's transaction, `commit_events_tx`
// and `append_events_tx` in transactions of their own); and the reads behind the event reading commands.
// A batch is stored and applied in list order; an event already in the log (same id, or a stamp another
// event holds) is skipped and counts nowhere.
//
// Every function runs on the thread that holds the connection (a store function holding the `Db` lock);
// none starts a thread. Failures are thrown as CommandError; the functions that take "the caller's
// transaction" leave their statements in it and the caller rolls back.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/sqlite.h"
#include "events/event_row.h"
#include "json/record.h"

namespace qm::events {

// The log target of the event log's own records.
inline constexpr std::string_view kEventsTarget = "quire_mark_desktop_lib::storage::events";

// The outcome of an applying batch: events newly stored, and how many of those the projector applied
// (one per event, not per changed row).
struct CommitReport {
  std::uint64_t appended = 0;
  std::uint64_t applied = 0;
  friend bool operator==(const CommitReport&, const CommitReport&) = default;
};

constexpr auto describe_record(json::RecordTag<CommitReport>) {
  using namespace qm::json;
  return record<CommitReport>("CommitReport", Unknown::ignore,
                              member("appended", &CommitReport::appended),
                              member("applied", &CommitReport::applied));
}

// ---- the annotation source seam -----------------------------------------------------------------------
// A newly stored "highlight.created" or "note.created" event whose payload carries a range must still
// match its stored book before it is projected. That check belongs to the annotations module, which sits
// above the event log; it installs it once at start-up, before any command runs. Until one is installed
// every event passes. The check throws CommandError to refuse an event.
using AnnotationSourceCheck = void (*)(sql::Connection& conn, const EventRow& event);
void install_annotation_source_check(AnnotationSourceCheck check);
// Runs the installed check (or passes).
void check_annotation_source(sql::Connection& conn, const EventRow& event);

// ---- writing ----------------------------------------------------------------------------------------

// The stored form of a payload: compact JSON, object members in ascending bytewise key order at every
// level, numbers by the engine's number rule.
std::string payload_text(const nlohmann::json& payload);

// Stores one event in the caller's transaction (it opens none). `remote` is true for an event received
// from the relay; `remote_seq` is the relay's sequence number when known. Returns true when the row was
// newly stored, false when the id or the stamp was already taken (an existing row is never changed; a
// stamp taken by another id is logged as a warning with both ids, since that event is dropped). A newly
// stored local event enters the push outbox ('pending'); a given remote_seq marks the event 'synced'
// with that number whether or not it was new.
// A wall time the log cannot hold (db::wall_outside_the_log: before the year 0000, or from the year 10000
// on) is never stored: a remote event there is left out with a warning naming it (false, and no push
// state), a local one is refused ("internal"). So is an event that breaks a rule of event_rules.h (a
// version other than 1, a clock value outside 0 to 2^53 - 1, a blank or oversized identity text), then
// one its domain refuses (event_admission_refusal: its own error, unchanged), then one whose payload is no
// object: a local one is refused ("internal" "event <id> not stored: <the rule's text>", or the domain's
// error), a remote one left out with a warning, its id and device escaped and bounded (item_text). An
// event whose id the log already holds is not judged again: it is the duplicate that is skipped, as an
// earlier build may have stored it. A row the log refuses for any other reason is an error
// naming the event, never a quiet false. A newly stored local event drops every projection checkpoint
// stamped after it, which it is no part of (their snapshot files at once, in the data folder of the
// connection's database), through the installed checkpoint services, and marks the projections stale
// when it dropped one while a backfill is open; a remote event's batch drops them itself.
bool insert_domain_event(sql::Connection& conn, const EventRow& event, bool remote,
                         std::optional<std::int64_t> remote_seq);

// Stores the events in list order in the caller's transaction; each newly stored one passes the
// annotation source check and is applied by the projector. The first error ends the batch, leaving what
// it wrote in the transaction for the caller to roll back.
CommitReport append_and_apply_events(sql::Connection& conn, std::span<const EventRow> events);
// append_and_apply_events of one event that must be both stored and applied; otherwise "internal" with
// `incomplete` as its text.
void append_and_apply_event(sql::Connection& conn, const EventRow& event, std::string_view incomplete);

// append_and_apply_events in a transaction of its own ("BEGIN DEFERRED" … "COMMIT"; "ROLLBACK" after
// any error while a transaction is open): all or nothing.
CommitReport commit_events_tx(sql::Connection& conn, std::span<const EventRow> events);

// Only stores the events (no source check, no projection), in a transaction of its own.
void append_events_tx(sql::Connection& conn, std::span<const EventRow> events);

// ---- reading ----------------------------------------------------------------------------------------

// Every event stamped strictly after `after` (the whole log without it), in stamp order. No paging.
std::vector<EventRow> read_events_since(sql::Connection& conn, const std::optional<Hlc>& after);

// The distinct aggregate ids of events of the given types (in the order SQLite yields them); when a type
// is exactly "memory.promoted", followed by every distinct memory id of the onboarding receipts (an id
// found by both parts is listed twice). An empty list answers at once without SQL.
std::vector<std::string> list_event_aggregate_ids(sql::Connection& conn, std::span<const std::string> types);

}  // namespace qm::events
