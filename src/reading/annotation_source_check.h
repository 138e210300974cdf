// The check of a newly recorded local creation event's source against the library as it is now: the
// book still exists (a merged book as the book that absorbed it, where the projector stores the
// annotation) and the content version the source names is the one the library holds ("sha256:" and the
// live book file's digest, or any "virtual:sha256:" text for a virtual book). The event log runs
// it, once installed at start-up, for each event it newly stores and applies; the structure of the
// source is checked by parse_annotation_source when the event is applied right after.
// Runs inside the caller's transaction, under its `Db` lock; reads only.
#pragma once

#include "core/sqlite.h"
#include "events/event_row.h"

namespace qm::reading {

// Passes every event but "note.created" and "highlight.created" with a non-null payload "range".
// Refusals: "annotations/invalid-input" "Invalid annotation source range" (bookId or contentVersion not
// text, a virtual book's version without its prefix), "library/book-not-found" "Annotation source book
// was removed", "reader/stale-location" "Annotation source changed before commit"; database errors.
void check_annotation_source(sql::Connection& conn, const events::EventRow& event);

}  // namespace qm::reading
