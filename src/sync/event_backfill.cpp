/*
 * Takes in batches of remote events that fill the gap in the log below a frontier, and closes the
 * gap once the cursor reaches it. The open state is derived on each call from the log-complete
 * flag, the stored frontier and the backfill cursor, so nothing is held in memory between batches.
 * Both the batch path and the settle path end in the same closing step inside a transaction, and
 * collected blob files are removed only after that transaction returns.
 */
#include "sync/event_backfill.h"

#include <algorithm>
#include <string>

#include "blobs/blob_file_removals.h"
#include "core/command_error.h"
#include "core/log.h"
#include "core/transaction.h"
#include "db/query.h"
#include "events/event_log.h"
#include "events/projection_replay.h"
#include "events/log_completeness.h"
#include "events/projection_state.h"
#include "sync/backfill_state.h"
#include "sync/checkpoint_errors.h"
#include "sync/sync_cursors.h"

namespace qm::sync {

std::optional<BackfillStatus> backfill_status(sql::Connection& conn) {
  if (events::log_complete(conn)) return std::nullopt;
  const std::optional<std::int64_t> frontier = backfill_frontier(conn);
  if (!frontier) return std::nullopt;
  // A missing or unreadable cursor starts at 0: with frontier 500 and no cursor row the result is
  // {500, 0, false}, while frontier 0 is complete at once and needs no batch.
  const std::int64_t cursor = cursor_sequence(conn, kEventsBackfillFeed).value_or(0);
  return BackfillStatus{*frontier, cursor, cursor >= *frontier};
}

namespace {

// Marks the log complete, drops the frontier and catches stale projections up; true when it replayed.
bool close_backfill(sql::Connection& conn, const std::filesystem::path& data_dir, blobs::BlobFileRemovals& removals) {
  set_log_complete(conn, true);
  set_backfill_frontier(conn, std::nullopt);
  if (!events::projections_stale(conn)) return false;
  // The stale flag is cleared only after a catch-up that reports true. On false it stays set, so
  // the projections still count as stale although the backfill itself is closed.
  if (!events::catch_up_projections(conn, data_dir, removals)) return false;
  events::set_projections_stale(conn, false);
  return true;
}

// The id of the event holding `stamp`, if any.
std::optional<std::string> event_at_stamp(sql::Connection& conn, const events::Hlc& stamp) {
  sql::CachedStatement st = db::prepare_cached_statement(
      conn, "SELECT id FROM domain_events WHERE hlc_wall_ms = ?1 AND hlc_counter = ?2 AND hlc_device = ?3");
  return db::query_row_optional(*st, {stamp.wall_ms, stamp.counter, stamp.device_id},
                                     [](const db::Row& r) { return r.text(0); });
}

}  // namespace

BackfillReport backfill_events(sql::Connection& conn, const std::filesystem::path& data_dir,
                               std::span<const events::EventRow> events, std::span<const std::int64_t> seqs) {
  // Checked before anything is read or written, because the loop indexes both spans with the same
  // i.
  if (events.size() != seqs.size()) throw internal_error("backfill: events and seqs differ in length");
  const std::optional<BackfillStatus> status = backfill_status(conn);
  if (!status) throw checkpoint_precondition_error("no backfill is open on this device");
  const std::int64_t frontier = status->frontier_seq;

  blobs::BlobFileRemovals removals;
  const BackfillReport report = sql::in_deferred_transaction(conn, [&] {
    BackfillReport r;
    r.cursor = status->cursor;
    for (std::size_t i = 0; i < events.size(); ++i) {
      const events::EventRow& event = events[i];
      if (seqs[i] > frontier)
        throw checkpoint_precondition_error(
            "backfill received seq " + std::to_string(seqs[i]) + " past the frontier " + std::to_string(frontier));
      // An event that loses its stamp to another is not stored, so a push state for it would refer to
      // nothing; it is left out instead of failing every retry of the batch.
      if (const std::optional<std::string> holder = event_at_stamp(conn, event.hlc); holder && *holder != event.id) {
        log::warn(kCheckpointsTarget, "backfill event {} skipped: its stamp ({}, {}, {}) is already held by event {}",
                  event.id, event.hlc.wall_ms, event.hlc.counter, event.hlc.device_id, *holder);
      } else if (events::insert_domain_event(conn, event, /*remote=*/true, seqs[i])) {
        ++r.appended;
      }
      // A skipped event moves the cursor too, otherwise a batch ending in one could never reach
      // the frontier. Order within the batch does not matter: from cursor 90, numbers 95 and 93
      // leave 95.
      r.cursor = std::max(r.cursor, seqs[i]);
    }
    set_sync_cursor(conn, SyncCursor{std::string(kEventsBackfillFeed), std::to_string(r.cursor), std::nullopt});
    r.complete = r.cursor >= frontier;
    if (r.complete) r.replayed = close_backfill(conn, data_dir, removals);
    return r;
  });
  // Reached only when the transaction did not throw, so a rollback never leaves restored rows
  // pointing at files already removed.
  removals.remove_files();
  return report;
}

std::optional<BackfillStatus> settle_backfill(sql::Connection& conn, const std::filesystem::path& data_dir) {
  const std::optional<BackfillStatus> status = backfill_status(conn);
  if (!status || !status->complete) return status;
  blobs::BlobFileRemovals removals;
  sql::in_deferred_transaction(conn, [&] { close_backfill(conn, data_dir, removals); });
  removals.remove_files();
  // This status was read before closing; the next call finds the log complete and answers none.
  return status;
}

}  // namespace qm::sync
