// Two indexes for the look-ups of a chapter digest's inspect and commit into the events of one book,
// created by open_database after the other indexes of the open, through db::DomainSql (the library
// installs the step; the database cannot include it).
#pragma once

#include <string_view>

#include "core/sqlite.h"

namespace qm::library {

// Without these indexes each look-up below reads every event of the book, and a long book gathers
// thousands of digest events, so a commit cost more the more chapters had been digested:
//  - the newest import, classification, merge or removal event of a book (the classification
//    revision): a partial index of just those events, which keeps them in insertion order per book.
//    The planner takes it only for a look-up whose WHERE repeats this IN list word for word;
//  - whether an event of the book is stamped at or after a new event's stamp: the aggregate's events
//    in stamp order, so only the events from that stamp on are read (none, for a new event).
// Steps of the open after the migrations, like kEventAggregateIndexSql and for the same reasons: the
// schema version does not move, and a database that has them already is left as it is.
inline constexpr std::string_view kBookLifecycleEventIndexSql =
    "CREATE INDEX IF NOT EXISTS ix_domain_events_book_lifecycle ON domain_events (aggregate_type, aggregate_id) "
    "WHERE type IN ('book.imported','book.narrativityClassified','book.merged','book.removed')";
inline constexpr std::string_view kEventAggregateStampIndexSql =
    "CREATE INDEX IF NOT EXISTS ix_domain_events_aggregate_hlc ON domain_events (aggregate_type, aggregate_id, "
    "hlc_wall_ms, hlc_counter, hlc_device)";
void ensure_book_event_indexes(sql::Connection& conn);

}  // namespace qm::library